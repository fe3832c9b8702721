// What wakes the receiver's watchers: a count that moves on whenever a mirror stream is set up,
// gets its codec data, ends or goes, and when the session ends. Shared by the handle and its
// stream servers, so a server that outlives the handle still tells whoever waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

struct AirEvents {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t count = 0;
    bool woken = false;  // air_events_wake: the waiter returns to look at its own flags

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
};
