// The H.264 encoder behind the platform's compression session and asset writer: libx264
// through libavcodec, configured from the few settings those two expose.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/Core/AVHandles.h"
#include "Platform/Core/AnnexB.h"  // splitAnnexB for the encoder's output

namespace platform {

enum class H264Profile { High, Main };

struct H264EncoderConfig {
    int width = 0;
    int height = 0;
    AVPixelFormat pixelFormat = AV_PIX_FMT_YUV420P;
    AVRational timeBase{1, 30};
    AVRational frameRate{30, 1};  // what rate control expects
    int keyFrameInterval = 0;     // longest distance between key frames, in frames; 0: encoder default
    int64_t averageBitRate = 0;   // bit/s; 0: constant quality
    H264Profile profile = H264Profile::High;
    const char* level = nullptr;  // e.g. "4.1"; null: chosen from size and rate
    bool allowFrameReordering = false;
    bool realTime = true;  // one packet out for every picture in, without look-ahead
    bool cabac = true;
};

// Opens libx264 with the parameter sets kept out of the stream (in the context's extradata).
// 0 or a negative FFmpeg error.
[[nodiscard]] int openH264Encoder(const H264EncoderConfig& config, AVCodecContextPtr& encoder);

}  // namespace platform
