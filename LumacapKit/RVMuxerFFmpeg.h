// The muxer object over the procedural muxer: builds the tracks from the recorder's values,
// writes sound and video with µs time stamps, and turns the muxer's events into the
// notifications the session screen observes.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <sys/types.h>

#include "LumacapKit/RVMuxer.h"

extern "C" {
#include <libavformat/avio.h>
}

struct AVPacket;
struct Muxer;

// Posted once for a live output when it is created; the object is the muxer's session text.
inline constexpr const char* kBroadcastSessionNotification = "kBroadcastSessionNotification";
// Posted, without object, for every packet the muxer cannot write. Observers run on a worker
// of the default global queue, never on the muxer's writing thread, so they may stop the run.
inline constexpr const char* kBroadcastErrorNotification = "kBroadcastErrorNotification";

// A file an output created, by device and inode: its name may be given to another file meanwhile.
struct RVOutputFile {
    dev_t device = 0;
    ino_t inode = 0;
};

class RVMuxerFFmpeg final : public RVMuxer {
    struct Key {};

public:
    // `headers` is the header block (empty when none); only a live output receives it.
    // Null when the muxer cannot be created, with the negative FFmpeg error in `*error` when given.
    // `opening` (may be null) is asked while the output opens: true ends the open at once.
    // `outputFd`: the file of a file output, made beforehand with muxer_create_file; it is written
    // through (a copy of) this descriptor and its name is not opened. -1: the output makes it.
    [[nodiscard]] static std::shared_ptr<RVMuxerFFmpeg> muxerWithType(
        int32_t type, int32_t format, const std::string& outURL, std::string_view headers = {}, int* error = nullptr,
        const AVIOInterruptCB* opening = nullptr, int outputFd = -1);

    explicit RVMuxerFFmpeg(Key);
    ~RVMuxerFFmpeg() override;

    [[nodiscard]] int32_t audioBufferSize() override;
    // An output of the live kind, whose viewers wait for each frame; false once stopped.
    [[nodiscard]] bool isLive() const;

    // Audio source 1 is the mirrored sound; anything else is the microphone, amplified tenfold
    // when `captured` (sound generated in its place comes at its final level).
    [[nodiscard]] bool addAudioTrackWithDescription(uint32_t channels, double sampleRate, uint32_t audioSource,
                                                    bool captured = true);
    // SPS and PPS are raw NAL units without start code or length.
    [[nodiscard]] bool addVideoTrackWithVideoParams(int32_t width, int32_t height, int32_t transcode,
                                                    int32_t averageBitRate, std::span<const uint8_t> sps,
                                                    std::span<const uint8_t> pps);
    // Size, SPS and PPS from an avcC configuration record.
    [[nodiscard]] bool addVideoTrackWithVideoParams(std::span<const uint8_t> avcC, int32_t transcode,
                                                    int32_t averageBitRate);

    // 16-bit interleaved PCM; true when the muxer took all of it.
    [[nodiscard]] bool writeAudioData(std::span<const uint8_t> data, int64_t pts);
    // The same, stamped with the host's media clock.
    [[nodiscard]] bool writeAudioStreamData(std::span<const uint8_t> data);
    [[nodiscard]] bool writeVideoData(std::span<const std::vector<uint8_t>> nalUnits, int64_t pts) override;
    // One Annex-B access unit beginning with a 4-byte start code; a key frame when its first
    // unit is an IDR slice or an SEI. True whenever the object takes video and has a muxer: a
    // refused frame is logged, not reported.
    [[nodiscard]] bool writeVideoStreamData(std::span<const uint8_t> data, int64_t pts);
    // The same with the key flag its source gave it.
    [[nodiscard]] bool writeVideoStreamData(std::span<const uint8_t> data, int64_t pts, bool keyFrame);

    // Passed-through video without a copy, where the container stores it as the phone sends it:
    // the track described by the stream's avcC record, then each received picture by reference
    // (NAL units behind 4-byte lengths, its key flag) with the codec data of the stream it came
    // in. A track added so takes no writeVideoStreamData.
    [[nodiscard]] bool takesVideoAsReceived() const;
    [[nodiscard]] bool addVideoTrackAsReceived(int32_t width, int32_t height, std::span<const uint8_t> avcC);
    [[nodiscard]] bool writeVideoPacket(const AVPacket& packet, int64_t pts, std::span<const uint8_t> codecData);

    [[nodiscard]] bool start() override;
    bool pause() override;
    // Writes the trailer and closes the output: true when the output was finished; false when
    // its trailer or close failed, and once stopped.
    bool stop() override;

    // Told, on the muxer's writing thread, when a live output's connection is lost and being
    // retried (false, with the FFmpeg error) and when it is back (true, 0).
    void setUploadConnectionHandler(std::function<void(bool connected, int error)> handler);

    // The first FFmpeg error the output met while starting or writing; 0 when none.
    int writeError() const { return writeError_.load(); }
    // The FFmpeg error that kept stop() from finishing the output; 0 when none.
    int finishError() const { return finishError_.load(); }
    // After a stop() that finished the output: the FFmpeg error that left a fragmented movie
    // fragmented (it plays whole, but its end could not be made plain); 0 when none.
    int movieError() const { return movieError_.load(); }
    // After stop(): how many video packets the output took (none may have reached it).
    int64_t picturesWritten() const { return picturesWritten_.load(); }
    // The file the output created when it opened; none when something had the name already
    // (a file made for it beforehand, a pipe) or the output is not a file.
    std::optional<RVOutputFile> createdFile() const { return createdFile_; }
    // Sound or video track set-up: the FFmpeg error of the last add that failed; 0 when none.
    int trackError() const { return trackError_.load(); }

    // The base's forms of these take platform records this object does not use: they are
    // refused with an error line.
    [[nodiscard]] bool addAudioTrackWithDescription(const platform::AudioStreamBasicDescription* description) override;
    [[nodiscard]] bool addVideoTrackWithVideoParams(const std::any& params) override;
    [[nodiscard]] bool writeAudioData(platform::AudioQueueBuffer* buffer, int64_t pts) override;

private:
    struct MuxerRelease {
        void operator()(Muxer* m) const;
    };

    bool addVideoTrack(const char* method, int32_t width, int32_t height, int32_t transcode, int32_t averageBitRate,
                       std::span<const uint8_t> sps, std::span<const uint8_t> pps);
    // Turns the track for a landscape picture, then `add(muxer, rotation)` adds it.
    bool addVideoTrack(const char* method, int32_t width, int32_t height, const std::function<int(Muxer*, int)>& add);
    // What the muxer took; nothing once stopped.
    std::optional<size_t> writeFrame(int32_t index, std::span<const uint8_t> data, int64_t pts, int flag);

    // Writers hold it shared, stop takes the muxer out under it exclusively: a late write
    // finds no muxer instead of a released one.
    mutable std::shared_mutex muxerLock_;
    std::unique_ptr<Muxer, MuxerRelease> muxer_;
    std::atomic<int32_t> video_index{-1};
    std::atomic<int32_t> audio_index{-1};
    std::atomic<int> writeError_{0};
    std::mutex uploadConnectionMutex_;
    std::function<void(bool, int)> uploadConnection_;  // guarded by uploadConnectionMutex_
    std::atomic<int> finishError_{0};
    std::atomic<int> movieError_{0};
    std::atomic<int64_t> picturesWritten_{0};
    std::atomic<int> trackError_{0};
    std::optional<RVOutputFile> createdFile_;  // set at creation

    friend void noteMuxerError(void* opaque, int event, int code, int error);
};
