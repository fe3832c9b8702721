// Rational media times and the uncompressed samples that carry a picture with its timing.
#pragma once

#include <cstdint>

#include "Platform/Core/PixelBuffer.h"

namespace platform {

// value / timescale seconds; a timescale of 0 marks an invalid time.
struct SampleTime {
    int64_t value = 0;
    int32_t timescale = 0;

    bool valid() const { return timescale > 0; }
    double seconds() const { return valid() ? static_cast<double>(value) / timescale : 0.0; }
};

struct SampleBuffer {
    PixelBufferRef imageBuffer;
    SampleTime presentationTime;
    SampleTime duration;
    bool dataReady = true;
};

}  // namespace platform
