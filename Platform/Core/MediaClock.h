#pragma once

namespace platform {

// Seconds on the monotonic clock; every time stamp of the media kit is taken from here.
double currentMediaTime();

}  // namespace platform
