// What wakes the receiver's watchers: a count that moves on whenever a mirror stream is set up,
// gets its codec data, ends or goes, and when the session ends. Shared by the handle and its
// stream servers, so a server that outlives the handle still tells whoever waits.
//
// While a watcher asks for them (air_queue_mirror_streams), it also queues every mirror stream set
// up, in that order, each once: the queue holds the stream until the watcher takes it, so a stream
// that gets its codec data, ends and is let go by the handle before the watcher looks is still
// told.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

struct AirPlayServer;

struct AirEvents {
    // Streams beyond this many wait for nobody: a sender that sets streams up in a loop faster than
    // they are told holds no more than these (each may hold a full video queue).
    static constexpr size_t kMaxQueuedStreams = 4;

    std::mutex mutex;
    std::condition_variable changed;
    uint64_t count = 0;
    bool woken = false;  // air_events_wake: the waiter returns to look at its own flags
    bool queueing = false;
    std::deque<std::shared_ptr<AirPlayServer>> streams;  // set up and not yet taken, oldest first

    // Moves the count on and wakes every waiter.
    void notify()
    {
        {
            std::lock_guard lock(mutex);
            ++count;
        }
        changed.notify_all();
    }
    // Ends the current (or next) wait at once.
    void wake()
    {
        {
            std::lock_guard lock(mutex);
            woken = true;
        }
        changed.notify_all();
    }
    [[nodiscard]] uint64_t current()
    {
        std::lock_guard lock(mutex);
        return count;
    }
    // Waits until the count is no longer `seen` or a wake came; answers the count.
    uint64_t wait(uint64_t seen)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return count != seen || woken; });
        woken = false;
        return count;
    }

    enum class Queued { yes, nobodyAsks, full };
    // Queues a stream just set up, and tells.
    Queued queue(const std::shared_ptr<AirPlayServer>& stream)
    {
        {
            std::lock_guard lock(mutex);
            if (!queueing)
                return Queued::nobodyAsks;
            if (streams.size() >= kMaxQueuedStreams)
                return Queued::full;
            streams.push_back(stream);
            ++count;
        }
        changed.notify_all();
        return Queued::yes;
    }
    // Starts or ends the queueing; ending it hands back the streams nobody took, for the caller
    // to let go outside every lock (a stream's last holder joins its thread).
    [[nodiscard]] std::deque<std::shared_ptr<AirPlayServer>> setQueueing(bool on)
    {
        std::lock_guard lock(mutex);
        queueing = on;
        return on ? std::deque<std::shared_ptr<AirPlayServer>>{} : std::exchange(streams, {});
    }
};
