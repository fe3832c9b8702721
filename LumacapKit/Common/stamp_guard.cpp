#include "LumacapKit/Common/stamp_guard.h"

#include <algorithm>
#include <cstdlib>

namespace {

// How far ahead of its last a stamp may be, beyond the time that passed since, and still count
// as in step; and how many strays in a row that agree with one another mean a moved clock.
constexpr int64_t kSlackUs = 5000000;
constexpr int kStraysForAMovedClock = 3;
// A sender's clock may gain or lose up to a thousandth of the time that passed on the host's: a
// crystal drifts far less, so a long stream never strays for drift alone.
constexpr int64_t kDriftDivisor = 1000;

}  // namespace

int64_t StampGuard::latest(int64_t host_us) const
{
    if (lead_ == kAnyLead)
        return kAnyLead;
    const int64_t passed = host_us - first_host_;
    return first_ + passed + passed / kDriftDivisor + lead_;
}

int64_t StampGuard::earliest(int64_t host_us, int64_t pause_us) const
{
    if (lag_ == kAnyLag)
        return std::numeric_limits<int64_t>::min();
    const int64_t passed = host_us - first_host_;
    return first_ + passed - passed / kDriftDivisor - lag_ - pause_us;
}

void StampGuard::settle(int64_t stamp, int64_t host_us)
{
    last_ = stamp;
    last_host_ = host_us;
    // Back within the lag: whatever the network held back has come.
    if (stamp >= earliest(host_us, 0))
        pause_ = 0;
}

StampGuard::Verdict StampGuard::judge(int64_t& stamp, int64_t host_us)
{
    stamp += shift_;
    if (!seen_) {
        seen_ = true;
        first_ = last_ = stamp;
        first_host_ = last_host_ = host_us;
        return Verdict::take;
    }
    const int64_t step = stamp - last_;
    const int64_t passed = host_us - last_host_;
    // Pictures a stalled network held back come late, together, stamped when they were sent:
    // the stream may lag by the longest pause until it has caught up again.
    pause_ = std::max(pause_, passed);
    const int64_t latest_stamp = latest(host_us);
    const int64_t earliest_stamp = earliest(host_us, pause_);
    // Behind the last, or on it, it cannot be written after it: a stray too, however near.
    if (step > 0 && step <= passed + kSlackUs && stamp <= latest_stamp && stamp >= earliest_stamp) {
        strays_ = 0;
        last_step_ = step;
        settle(stamp, host_us);
        return Verdict::take;
    }
    const bool agrees = strays_ > 0 && std::llabs(stamp - stray_ - (host_us - stray_host_)) <= kSlackUs;
    strays_ = agrees ? strays_ + 1 : 1;
    stray_ = stamp;
    stray_host_ = host_us;
    // Where the stray goes: one step on, or as far as the time that passed when no step is known
    // yet (a stream of strays then still lasts as long as it was sent); never outside the stamps
    // the stream may have, never onto the last.
    const bool moved = strays_ >= kStraysForAMovedClock;
    const int64_t step_on = moved ? std::max(passed, last_step_) : (last_step_ > 0 ? last_step_ : passed);
    const int64_t put = std::max(last_ + 1, std::min(std::max(last_ + step_on, earliest_stamp), latest_stamp));
    if (!moved) {
        distance_ = step;
        stamp = put;
        settle(stamp, host_us);
        return Verdict::clamped;
    }
    distance_ = stamp - put;
    shift_ -= distance_;
    stamp = put;
    strays_ = 0;
    settle(stamp, host_us);
    return Verdict::followed;
}
