// Re-encodes planar 4:2:0 pictures to H.264 for live broadcasts: High profile, CABAC, no frame
// reordering, a key frame at least every 30 pictures and every second, real time. Hands back
// the parameter sets once and then every frame with start codes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "LumacapKit/VideoEncoder/RVVideoEncoding.h"
#include "Platform/Core/CompressionSession.h"

class RVHardwareVideoEncoder final : public RVVideoEncoding {
public:
    // initWithVideoEncode:height:bitrate:
    RVHardwareVideoEncoder(int32_t width, int32_t height, int32_t bitrate);
    ~RVHardwareVideoEncoder() override;
    RVHardwareVideoEncoder(const RVHardwareVideoEncoder&) = delete;
    RVHardwareVideoEncoder& operator=(const RVHardwareVideoEncoder&) = delete;

    void encodeVideoData(platform::PixelBufferRef pixelBuffer, uint64_t timeStamp) override;
    void stopEncoder() override;
    std::shared_ptr<platform::PixelBufferPool> getPixelBufferPool() override;
    void setDelegate(std::weak_ptr<RVVideoEncodingDelegate> delegate) override;

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int64_t currentVideoBitRate() const { return currentVideoBitRate_; }
    std::weak_ptr<RVVideoEncodingDelegate> h264Delegate() const;

    // Every 30th picture is sent as a key frame.
    static constexpr int64_t kForcedKeyFrameInterval = 30;
    // Failed pictures in a row after which the encoder gives up.
    static constexpr int kFailuresBeforeGivingUp = 3;

private:
    void resetCompressionSession();
    void onOutput(int status, const platform::CompressedSample* sample);
    std::shared_ptr<RVVideoEncodingDelegate> delegate() const;

    const int32_t width_;
    const int32_t height_;
    const int64_t currentVideoBitRate_;

    std::mutex mutex_;  // the session and the counters; held while the session delivers
    std::unique_ptr<platform::H264CompressionSession> compressionSession_;
    int64_t frameCount_ = 0;
    int failuresInRow_ = 0;
    bool gaveUp_ = false;
    std::vector<uint8_t> sps_;
    std::vector<uint8_t> pps_;

    mutable std::mutex delegateMutex_;
    std::weak_ptr<RVVideoEncodingDelegate> h264Delegate_;
};
