// The platform's H.264 compression session: pictures from its own pool in, one encoded frame
// out per picture through the output callback, in the form the media kit expects: every NAL
// unit behind a 4-byte big-endian length, the parameter sets in the frame's format description.
// Runs libx264 on the caller's thread; the output callback runs there too, before encodeFrame
// returns, and must not call back into the session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Platform/Core/AVHandles.h"
#include "Platform/Core/H264Encoder.h"
#include "Platform/Core/PixelBuffer.h"
#include "Platform/Core/SampleBuffer.h"

namespace platform {

enum class H264ProfileLevel { HighAutoLevel, Main41 };
enum class H264EntropyMode { CAVLC, CABAC };
// How a source picture of another size would be fitted; pictures from the session's own pool
// always have the session's size, so neither mode ever changes a picture.
enum class ScalingMode { Normal, Trim };

// The stream's parameter sets: the SPS at index 0, the PPS at index 1, as raw NAL units.
class H264FormatDescription {
public:
    explicit H264FormatDescription(std::vector<std::vector<uint8_t>> parameterSets)
        : parameterSets_(std::move(parameterSets))
    {}

    size_t parameterSetCount() const { return parameterSets_.size(); }
    // 0 and the set's bytes, or a negative error when there is no set at that index.
    [[nodiscard]] int parameterSetAtIndex(size_t index, std::span<const uint8_t>& set) const;

private:
    std::vector<std::vector<uint8_t>> parameterSets_;
};

struct CompressedSample {
    std::vector<uint8_t> data;  // NAL units, each behind a 4-byte big-endian length
    bool keyFrame = false;      // false when decoding has to start at an earlier frame
    SampleTime presentationTime;
    SampleTime duration;
    int64_t frameRefcon = 0;  // what the caller passed with the picture
    std::shared_ptr<const H264FormatDescription> formatDescription;
};

class H264CompressionSession {
public:
    // status is 0 on success; sample is null when the frame was dropped.
    using OutputCallback = std::function<void(int status, const CompressedSample* sample)>;

    // Null, with *status set, when no H.264 encoder is available or the size is not positive.
    [[nodiscard]] static std::unique_ptr<H264CompressionSession> create(int width, int height, OutputCallback output,
                                                                        int* status = nullptr);
    ~H264CompressionSession();
    H264CompressionSession(const H264CompressionSession&) = delete;
    H264CompressionSession& operator=(const H264CompressionSession&) = delete;

    // Properties take effect when the encoder opens (prepareToEncodeFrames or the first
    // picture); afterwards they are refused. Each answers 0 or a negative error.
    int setMaxKeyFrameInterval(int frames);
    int setMaxKeyFrameIntervalDuration(double seconds);
    int setExpectedFrameRate(double framesPerSecond);
    int setAverageBitRate(int64_t bitsPerSecond);
    int setRealTime(bool realTime);
    int setProfileLevel(H264ProfileLevel profileLevel);
    int setAllowFrameReordering(bool allow);
    int setEntropyMode(H264EntropyMode mode);
    int setScalingMode(ScalingMode mode);

    [[nodiscard]] int prepareToEncodeFrames();

    // Planar 4:2:0 buffers of the session's size; null once the session is invalidated.
    std::shared_ptr<PixelBufferPool> pixelBufferPool();

    // Encodes one picture of the session's size. The frames it yields reach the output
    // callback before this returns. 0, or a negative error when the picture was not taken.
    [[nodiscard]] int encodeFrame(const PixelBufferRef& picture, SampleTime presentationTime, SampleTime duration,
                                  bool forceKeyFrame, int64_t frameRefcon);

    // Delivers every frame still inside the encoder; encoding may go on afterwards.
    int completeFrames();

    // Ends the session: nothing more is encoded or delivered.
    void invalidate();

    int width() const { return width_; }
    int height() const { return height_; }

private:
    H264CompressionSession(int width, int height, OutputCallback output);
    int setProperty(const std::function<void()>& apply);
    int openLocked();
    int drainLocked(bool flush);
    void deliverLocked(const AVPacket& packet);

    struct PendingFrame {
        int64_t pts;
        SampleTime presentationTime;
        SampleTime duration;
        int64_t frameRefcon;
    };

    const int width_;
    const int height_;
    OutputCallback output_;
    std::mutex mutex_;
    bool invalidated_ = false;
    H264EncoderConfig config_;
    int maxKeyFrameInterval_ = 0;
    double maxKeyFrameIntervalDuration_ = 0;
    double expectedFrameRate_ = 0;
    AVCodecContextPtr encoder_;
    AVFramePtr frame_;
    AVPacketPtr packet_;
    std::shared_ptr<const H264FormatDescription> formatDescription_;
    std::shared_ptr<PixelBufferPool> pool_;
    std::vector<PendingFrame> pending_;
    int64_t lastPts_ = AV_NOPTS_VALUE;
};

}  // namespace platform
