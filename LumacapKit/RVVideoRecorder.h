// The recorder's video source: takes the mirrored screen from the receiver and hands on H.264
// in start-code form with µs time stamps, plus, once, the picture size and both parameter
// sets. With the receiver's decode flag off the receiver's own packets pass through; with it on
// each decoded picture is copied into a pooled buffer and re-encoded at `bitrate`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "LumacapKit/SourceLoop.h"
#include "Platform/Core/AVHandles.h"
#include "LumacapKit/VideoEncoder/RVVideoEncoding.h"

struct Air;
struct AirPlayServer;
struct AVFrame;
class RVHardwareVideoEncoder;

namespace platform {
class PixelBuffer;
}

// Copies a planar 4:2:0 picture into a planar buffer, bounded by the smaller of the two in rows
// and row bytes (a size change of the mirrored screen never reads past the picture); what the
// picture does not cover is painted black. With privacy on nothing of the picture is copied and
// the whole buffer is black. False when the picture has more planes than the buffer.
[[nodiscard]] bool copyPictureToPixelBuffer(const AVFrame& picture, platform::PixelBuffer& buffer, bool privacy);

// Why the video recorder gave up before its stream ended.
enum class RVVideoRecorderFailure {
    encoder,  // the re-encoder failed
    take,     // the receiver's stream could not be read
};

class RVVideoRecorder final : public RVVideoEncodingDelegate, public std::enable_shared_from_this<RVVideoRecorder> {
    struct Key {};

public:
    // One access unit beginning with 00 00 00 01, its time stamp in µs, and whether it is a key
    // frame (it holds an IDR picture). The answer is not read.
    using DataOutBlock = std::function<int32_t(std::span<const uint8_t> data, int64_t pts, bool keyFrame)>;
    // The picture size and the raw SPS and PPS (no start code). The answer is not read.
    using ParamBlock = std::function<int32_t(int32_t width, int32_t height, std::span<const uint8_t> sps,
                                             std::span<const uint8_t> pps)>;
    // What failed and FFmpeg's negative error for it.
    using ErrorCallback = std::function<void(RVVideoRecorderFailure failure, int error)>;
    // Pass-through without a copy: a received packet as the phone sent it (NAL units behind
    // 4-byte lengths in the receiver's buffer, its key flag and µs time stamp) and the codec data
    // (avcC record) of the stream it came in. The block takes a reference if it keeps it.
    using PacketOutBlock = std::function<int32_t(const AVPacket& packet, std::span<const uint8_t> codecData)>;

    // Bit rates of 0 or less become 1,000,000.
    static std::shared_ptr<RVVideoRecorder> recorderForWidth(int32_t width, int32_t height, int32_t bitrate);
    explicit RVVideoRecorder(Key, int32_t width, int32_t height, int32_t bitrate);
    // Stops the capture loop first. Never release the object from its own callbacks.
    ~RVVideoRecorder() override;
    RVVideoRecorder(const RVVideoRecorder&) = delete;
    RVVideoRecorder& operator=(const RVVideoRecorder&) = delete;

    // Keeps both callbacks and waits for the codec data of the receiver's mirror stream while
    // there is one (or until stop()); that stream is the one recorded, to its end, even once the
    // receiver has let it go. Pass-through: the parameter callback runs here. False when the
    // codec data holds no readable picture size.
    [[nodiscard]] bool recordWithDataOutBlock(DataOutBlock dataBlock, ParamBlock paramBlock);
    // Set before recordWithDataOutBlock: passed-through video then goes here instead of to the
    // data block (which must still be set: the loop runs while it is).
    void setPacketOutBlock(PacketOutBlock block);
    // The stream's codec data (avcC record) once the set-up found it; empty before.
    std::vector<uint8_t> codecData() const;
    // Starts the capture loop; returns once delivery has begun (or stop() was called). False when
    // the stream ended before its first picture: nothing will be delivered.
    bool start();
    // Ends delivery at once, waiting for nothing more to arrive: passed-through video the
    // receiver already holds is delivered first. Returns once the capture loop has ended;
    // encoder output after it is dropped.
    bool stop();

    // Passed-through video is handed on in batches, a wake-up each at most `interval` apart,
    // instead of a wake-up per picture (zero, the default: each as it comes). For outputs that
    // nobody watches while they are written.
    void setBatchInterval(std::chrono::milliseconds interval) { batchInterval_.store(interval); }

    bool privacy() const { return privacy_.load(); }
    void setPrivacy(bool privacy) { privacy_.store(privacy); }
    Air* air() const { return air_.load(); }
    void setAir(Air* air) { air_.store(air); }
    // Set before recordWithDataOutBlock: the mirror stream to record in place of the receiver's
    // current one, which it may have let go already (torn down before the recorder looked).
    void setStream(std::shared_ptr<AirPlayServer> stream);
    // Called (on the capture or encoder thread) when the encoder has given up or the stream
    // could not be read; delivery has then ended.
    void setErrorCallback(ErrorCallback callback);
    // Called once (on the capture thread) when the stream ended before its first picture:
    // nothing will be delivered, nor the encoder's parameters.
    void setNothingCameCallback(std::function<void()> callback);
    // The mirror stream ended: the phone stopped mirroring (or the receiver's session ended).
    bool streamEnded() const;
    std::shared_ptr<RVHardwareVideoEncoder> vtEncoder() const;

    int32_t width() const { return width_.load(); }
    int32_t height() const { return height_.load(); }
    int32_t bitrate() const { return bitrate_; }

    // RVVideoEncodingDelegate
    void videoEncoder(RVVideoEncoding* encoder, const uint8_t* videoData, uint64_t size) override;
    void videoEncoderFrame(RVVideoEncoding* encoder, std::span<const uint8_t> frame, bool keyFrame) override;
    void videoEncoderFrame(RVVideoEncoding* encoder, std::span<const uint8_t> frame, bool keyFrame,
                           uint64_t timeStamp) override;
    void videoEncoderParam(RVVideoEncoding* encoder, std::span<const uint8_t> sps,
                           std::span<const uint8_t> pps) override;
    void videoEncoderDidFail(RVVideoEncoding* encoder) override;

private:
    // The stream ended and no picture was taken from it.
    [[nodiscard]] bool endedWithoutPicture() const;
    bool initEncoder(std::span<const uint8_t> avcC);
    void captureWorkLoop();
    int32_t doCaptureWork();
    // Re-encoding: takes the next picture, waiting up to `timeout`, and hands it to the encoder;
    // answers as doCaptureWork. Capture thread only.
    int32_t encodeNext(AirPlayServer& stream, std::chrono::milliseconds timeout);
    // Takes the next passed-through packet, waiting up to `timeout`, and hands it on: 0, 1 or
    // -1 as the receiver's take, kHeldBack when it held no picture and nothing went on, or
    // FFmpeg's error. Capture thread only.
    int32_t passOn(AirPlayServer& stream, std::chrono::milliseconds timeout);
    static constexpr int32_t kHeldBack = 2;
    // False when `packet` holds no picture: its units are kept for the next one. Otherwise the
    // units kept so far are put in front of it. `record` is the codec data it came with by
    // reference (its units behind lengths), null for start-code form. Capture thread only.
    bool withHeldUnits(AVPacket& packet, const std::shared_ptr<const std::vector<uint8_t>>& record);
    // Hands on, without waiting, what the passed-through stream holds (at a stop, in a batch);
    // false when the video is re-encoded.
    bool deliverQueued();
    // At a stop, hands to the encoder what the re-encoded stream had received by then: pictures
    // the encoder had not caught up with are recorded too.
    void encodeQueued();
    void captureEnd();
    void reportFailure(RVVideoRecorderFailure failure, int error);
    // A picture's time stamp on the media clock (µs): the phone's clock, mapped onto the media
    // clock at the first picture (and again when it stands or goes back), so that arrival jitter
    // never reaches the output; always ahead of the picture before.
    int64_t recordingTime(int64_t phonePts);
    bool stopping() const { return stopping_.load() || captureFrameQuque.stopped(); }
    std::shared_ptr<AirPlayServer> stream() const;
    DataOutBlock dataBlock() const;
    ParamBlock paramBlock() const;

    std::atomic<int32_t> width_;
    std::atomic<int32_t> height_;
    const int32_t bitrate_;
    SourceLoop captureFrameQuque{"lumacap_video_recorder"};
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> privacy_{false};
    std::atomic<std::chrono::milliseconds> batchInterval_{std::chrono::milliseconds::zero()};
    std::atomic<Air*> air_{nullptr};
    std::atomic<bool> streamEnded_{false};
    std::atomic<bool> tookPicture_{false};  // one went on, or to the encoder

    mutable std::mutex mutex_;  // guards what follows; callbacks are copied out and called unlocked
    DataOutBlock videoDataBlk;
    PacketOutBlock packetDataBlk;
    std::vector<uint8_t> codecData_;
    ParamBlock paramDataBlk;
    ErrorCallback errorCallback_;
    std::function<void()> nothingCameCallback_;
    std::shared_ptr<RVHardwareVideoEncoder> vtEncoder_;
    std::shared_ptr<AirPlayServer> stream_;  // the mirror stream being recorded
    std::shared_ptr<AirPlayServer> given_;   // see setStream
    bool sizeChangeLogged_ = false;          // capture thread only
    std::optional<int64_t> clockOffset_;     // capture thread only: media clock minus phone clock
    int64_t lastTime_ = 0;                   // capture thread only
    int64_t lastStep_ = 0;                   // capture thread only
    platform::AVPacketPtr packet_;           // capture thread only: the packet each take fills
    std::vector<uint8_t> held_;              // capture thread only: units without a picture, for the next
    std::shared_ptr<const std::vector<uint8_t>> heldRecord_;  // capture thread only: the codec data they came with
};
