// What a muxer object offers the recorder: the tracks, the writes, start, pause and stop.
// RVMuxerFFmpeg is the one implementation.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {
struct AudioStreamBasicDescription;
struct AudioQueueBuffer;
}  // namespace platform

// Bits of `muxerType`: the kinds of track the object takes.
inline constexpr int32_t kRVMuxerTypeVideo = 1;
inline constexpr int32_t kRVMuxerTypeAudio = 2;
inline constexpr int32_t kRVMuxerTypeAll = 255;

class RVMuxer {
public:
    virtual ~RVMuxer();
    RVMuxer(const RVMuxer&) = delete;
    RVMuxer& operator=(const RVMuxer&) = delete;

    [[nodiscard]] virtual bool addAudioTrackWithDescription(
        const platform::AudioStreamBasicDescription* description) = 0;
    [[nodiscard]] virtual bool addVideoTrackWithVideoParams(const std::any& params) = 0;
    [[nodiscard]] virtual bool writeAudioData(platform::AudioQueueBuffer* buffer, int64_t pts) = 0;
    // The NAL units of one access unit, each without start code or length.
    [[nodiscard]] virtual bool writeVideoData(std::span<const std::vector<uint8_t>> nalUnits, int64_t pts) = 0;
    [[nodiscard]] virtual bool start() = 0;
    virtual bool pause() = 0;
    virtual bool stop() = 0;

    int32_t muxerType() const { return muxerType_; }
    void setMuxerType(int32_t type) { muxerType_ = type; }
    // Set once, before the object is shared with other threads.
    const std::string& outURL() const { return outURL_; }
    void setOutURL(std::string url) { outURL_ = std::move(url); }
    // Degrees; the recorder sets it before the video track is added.
    int32_t videoRotation() const { return videoRotation_; }
    void setVideoRotation(int32_t rotation) { videoRotation_ = rotation; }
    // Bytes of sound per write.
    [[nodiscard]] virtual int32_t audioBufferSize() = 0;

    // The file-name extension of an output format.
    static const char* formatStringByFormat(int32_t format);
    // Each implementation has its own creation.
    static void muxerWithType(int32_t type) = delete;

protected:
    RVMuxer() = default;
    bool hasType(int32_t bit) const { return (muxerType_ & bit) != 0; }

private:
    std::atomic<int32_t> muxerType_{0};
    std::string outURL_;
    std::atomic<int32_t> videoRotation_{0};
};
