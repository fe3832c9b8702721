// Work run on the main queue (the GUI thread) once a time has passed.
#pragma once

#include <functional>
#include <memory>

namespace lumacap {

// Cancels delayed work, or runs it early. Copies share one slot; meant for the main thread.
class DelayHandle {
public:
    // cancel true: the work never runs. cancel false: the work is queued on the main queue now.
    // Either way the deadline then does nothing; the work runs at most once.
    void operator()(bool cancel) const;

    struct Slot;
    explicit DelayHandle(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

private:
    std::shared_ptr<Slot> slot_;
};

// Runs `work` once on the main queue, one turn after `seconds` have passed (measured from this
// call, never earlier), from any thread. Zero or less runs it on the next turns. The delay must
// be finite and its nanoseconds must fit 64 bits (asserted; clamped in release builds).
// Callers may drop the handle.
DelayHandle delay(double seconds, std::function<void()> work);

}  // namespace lumacap
