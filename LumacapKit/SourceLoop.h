// The loop of one of the recorder's sources, on a serial queue of its own. start() runs the loop
// once and waits until the source has begun delivering or stop() was called; stop() ends every
// wait of the source and returns once the loop has returned, so that nothing is delivered after it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Core/Dispatch.h"

class SourceLoop {
public:
    explicit SourceLoop(std::string label);
    // Stops first; the queue's thread is joined. Never destroy it from its own loop.
    ~SourceLoop();
    SourceLoop(const SourceLoop&) = delete;
    SourceLoop& operator=(const SourceLoop&) = delete;

    // Runs `loop` on the queue (the first call only; later ones just wait), then waits until
    // `begun()` holds or stop() is called: at once when the source calls notifyBegun(), else
    // looking every 10 ms. After a stop it returns at once.
    void start(platform::Task loop, const std::function<bool()>& begun);
    // Wakes a start() waiting for the source to begin.
    void notifyBegun();
    // Marks the source stopped and wakes its waits; returns once the loop has returned, at once
    // before any start or when called from the loop itself (the loop ends after its current pass).
    void stop();
    [[nodiscard]] bool stopped() const { return stopped_.load(); }
    // Sleeps for `duration`, less when stop() comes first.
    void pauseFor(std::chrono::microseconds duration);

private:
    platform::SerialQueue queue_;
    std::mutex mutex_;
    std::condition_variable stopCond_;
    std::atomic<bool> stopped_{false};
    std::shared_ptr<platform::Semaphore> loopEnded_;  // signalled by the loop's task when it ends
};
