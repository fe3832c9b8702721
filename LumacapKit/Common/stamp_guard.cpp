#include "LumacapKit/Common/stamp_guard.h"

#include <algorithm>
#include <cstdlib>

namespace {

// How far behind its last, or ahead of the time that passed, a stamp may be and still count as
// in step; and how many strays in a row that agree with one another mean a moved clock.
constexpr int64_t kSlackUs = 5000000;
constexpr int kStraysForAMovedClock = 3;

}  // namespace

StampGuard::Verdict StampGuard::judge(int64_t& stamp, int64_t host_us)
{
    stamp += shift_;
    const int64_t step = stamp - last_;
    if (!seen_ || (step >= -kSlackUs && step <= host_us - last_host_ + kSlackUs)) {
        strays_ = 0;
        if (!seen_ || stamp >= last_) {
            if (seen_ && step > 0)
                last_step_ = step;
            last_ = stamp;
            last_host_ = host_us;
        }
        seen_ = true;
        return Verdict::take;
    }
    const bool agrees = strays_ > 0 && std::llabs(stamp - stray_ - (host_us - stray_host_)) <= kSlackUs;
    strays_ = agrees ? strays_ + 1 : 1;
    stray_ = stamp;
    stray_host_ = host_us;
    if (strays_ < kStraysForAMovedClock) {
        distance_ = step;
        stamp = last_ + last_step_;
        last_ = stamp;
        last_host_ = host_us;
        return Verdict::clamped;
    }
    distance_ = stamp - (last_ + std::max(host_us - last_host_, last_step_));
    shift_ -= distance_;
    stamp -= distance_;
    strays_ = 0;
    last_ = stamp;
    last_host_ = host_us;
    return Verdict::followed;
}
