// Dispatch queues in the shape the media kit and the app expect: one main queue whose runner
// the host program chooses, elastic global queues, labelled serial queues, semaphores and
// delayed work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <atomic>
#include <string>

namespace platform {

using Task = std::function<void()>;

class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;
    virtual void async(Task task) = 0;
};

// The main queue. Work posted here runs on the thread that pumps it: by default a loop that a
// program or a test drives with runOnce()/runUntil(); an application may install its own runner
// (the Qt app hands tasks to its event loop).
class MainQueue {
public:
    using Runner = std::function<void(Task)>;

    static void post(Task task);
    static DispatchQueue& queue();

    // Replaces the default loop; an empty runner restores it.
    static void setRunner(Runner runner);

    // Marks the calling thread as the main thread (the first pumping thread otherwise).
    static void adoptCurrentThread();
    static bool isMainThread();

    // Default loop: runs the tasks that are due, waiting at most `wait` for the first one.
    // Returns the number of tasks run.
    static int runOnce(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // Pumps until `done` holds (checked after every task) or the time-out passes.
    [[nodiscard]] static bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
};

enum class QueuePriority { Default, High };

// A shared pool per priority. A task that blocks never keeps another task waiting: when no
// worker is idle a new one is started, and idle workers retire after a while.
DispatchQueue& globalQueue(QueuePriority priority = QueuePriority::Default);

// Runs its tasks one after another, in order, on one thread of its own.
class SerialQueue final : public DispatchQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs what is queued, then ends its thread.
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Task task) override;
    // Runs the task on the queue and waits for it; from the queue's own thread it runs at once.
    void sync(const Task& task);
    [[nodiscard]] bool isCurrent() const;
    const std::string& label() const { return label_; }

private:
    struct State;
    std::string label_;
    std::shared_ptr<State> state_;
};

class Semaphore {
public:
    explicit Semaphore(long value = 0) : value_(value) {}
    void signal();
    void wait();
    // False when the time ran out before a signal.
    [[nodiscard]] bool waitFor(std::chrono::nanoseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    long value_;
};

// Cancels delayed work that has not started yet.
class AfterHandle {
public:
    void cancel() { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }

private:
    std::atomic<bool> cancelled_{false};
};

// Runs `task` on `queue` once `seconds` have passed.
std::shared_ptr<AfterHandle> after(double seconds, DispatchQueue& queue, Task task);

}  // namespace platform
