/*
 * Reads CLOCK_MONOTONIC and converts seconds plus nanoseconds to seconds.
 */
#include "MediaClock.h"

#include <time.h>

namespace platform {

double currentMediaTime()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace platform
