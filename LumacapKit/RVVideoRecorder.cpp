#include "LumacapKit/RVVideoRecorder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "LumacapKit/Common/h264_units.h"
#include "LumacapKit/Receiver/air.h"
#include "LumacapKit/Receiver/airplay.h"
#include "LumacapKit/VideoEncoder/NALUnitParser.h"
#include "LumacapKit/VideoEncoder/RVHardwareVideoEncoder.h"
#include "Platform/Core/AVHandles.h"
#include "Platform/Core/Guarded.h"
#include "Platform/Core/KitLog.h"
#include "Platform/Core/MediaClock.h"
#include "Platform/Core/PixelBuffer.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

using namespace std::chrono_literals;

namespace {

constexpr int32_t kDefaultBitrate = 1000000;

// The longest a wait for the receiver lasts before the loop looks at the receiver again; every
// wait ends at once when what it waits for comes, the stream ends or the recorder stops.
constexpr auto kReceiverWait = 1s;
constexpr auto kUntilStop = 24h;

constexpr int64_t kNominalStepUs = 1000000 / 30;  // after a remap, when no step is known yet

constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kBlackChroma = 128;

constexpr const char* kAllocText = "VIDEO RECORDER ALLOC.";
constexpr const char* kCaptureEndText = "video capture end.";
constexpr const char* kDeallocText = "VIDEO RECORDER DEALLOC!";
constexpr const char* kNoSizeText = "codec data without a readable picture size (%zu bytes)";
constexpr const char* kTakeFailedText = "the mirror stream could not be read: %s (%d)";
constexpr const char* kSizeChangeText = "mirrored picture is %dx%d, the encoder's %dx%d: copied within both";
constexpr const char* kHeldDroppedText = "%zu bytes of units without a picture dropped";
constexpr const char* kMalformedDroppedText = "a malformed packet of %zu bytes without a picture dropped";
// Units without a picture kept for the next one; a phone that sends nothing else loses them.
constexpr size_t kMostHeldBytes = 1024 * 1024;

// Texts of a failed re-encode pass, on FFmpeg's log.
constexpr const char* kBadFormatText = "Error: Cannot convert format %d color_range %d: %d\n";
constexpr const char* kNoPixelBufferText = "Could not create pixel buffer: %d.\n";
constexpr const char* kLockFailedText = "Error: Could not lock base address of CVPixelBuffer: %d.\n";
constexpr const char* kPlaneCountText = "Error: different number of planes in AVFrame and CVPixelBuffer.\n";
constexpr const char* kUnlockFailedText = "Error: Could not unlock CVPixelBuffer base address: %d.\n";
constexpr int kLockFailedStatus = -1;

// A picture from air_get_video_frame: its planes are one av_image_alloc block.
struct ImageFrameDeleter {
    void operator()(AVFrame* frame) const
    {
        av_freep(&frame->data[0]);
        av_frame_free(&frame);
    }
};
using ImageFramePtr = std::unique_ptr<AVFrame, ImageFrameDeleter>;

size_t picturePlaneCount(const AVFrame& picture)
{
    size_t planes = 0;
    while (planes < AV_NUM_DATA_POINTERS && picture.data[planes])
        ++planes;
    return planes;
}

// Rows and visible bytes per row of plane `plane` of a 4:2:0 picture of width × height.
size_t planeRows(size_t plane, int height)
{
    return static_cast<size_t>(plane == 0 ? height : (height + 1) / 2);
}
size_t planeWidth(size_t plane, int width)
{
    return static_cast<size_t>(plane == 0 ? width : (width + 1) / 2);
}

}  // namespace

bool copyPictureToPixelBuffer(const AVFrame& picture, platform::PixelBuffer& buffer, bool privacy)
{
    if (!buffer.isPlanar())
        return true;
    const size_t bufferPlanes = buffer.planeCount();
    const size_t picturePlanes = picturePlaneCount(picture);
    if (picturePlanes > bufferPlanes)
        return false;

    for (size_t plane = 0; plane < bufferPlanes; ++plane) {
        uint8_t* out = buffer.baseAddressOfPlane(plane);
        const size_t outStride = buffer.bytesPerRowOfPlane(plane);
        const size_t outRows = buffer.heightOfPlane(plane);
        const uint8_t black = plane == 0 ? kBlackLuma : kBlackChroma;

        size_t rows = 0, rowBytes = 0;
        if (!privacy && plane < picturePlanes && picture.linesize[plane] > 0 && picture.width > 0
            && picture.height > 0) {
            const size_t inStride = static_cast<size_t>(picture.linesize[plane]);
            rows = std::min(planeRows(plane, picture.height), outRows);
            rowBytes = std::min({planeWidth(plane, picture.width), inStride, outStride});
            const uint8_t* in = picture.data[plane];
            if (inStride == outStride && planeWidth(plane, picture.width) == buffer.widthOfPlane(plane)) {
                std::memcpy(out, in, rows * outStride);  // same layout: one piece
                rowBytes = outStride;
            } else {
                for (size_t row = 0; row < rows; ++row)
                    std::memcpy(out + row * outStride, in + row * inStride, rowBytes);
            }
        }
        // What the picture does not cover is black: the rest of each row, then the rest of the rows.
        if (rowBytes < outStride) {
            for (size_t row = 0; row < rows; ++row)
                std::memset(out + row * outStride + rowBytes, black, outStride - rowBytes);
        }
        std::memset(out + rows * outStride, black, (outRows - rows) * outStride);
    }
    return true;
}

std::shared_ptr<RVVideoRecorder> RVVideoRecorder::recorderForWidth(int32_t width, int32_t height, int32_t bitrate)
{
    RV_LOGI("+[RVVideoRecorder recorderForWidth:Height:Bitrate:]", "%s", kAllocText);
    return std::make_shared<RVVideoRecorder>(Key{}, width, height, bitrate);
}

RVVideoRecorder::RVVideoRecorder(Key, int32_t width, int32_t height, int32_t bitrate)
    : width_(width), height_(height), bitrate_(bitrate > 0 ? bitrate : kDefaultBitrate)
{}

RVVideoRecorder::~RVVideoRecorder()
{
    RV_LOGI("-[RVVideoRecorder dealloc]", "%s", kDeallocText);
    // The loop ends first, then the encoder goes; its last frames find no delegate any more.
    (void)stop();
    std::shared_ptr<RVHardwareVideoEncoder> encoder;
    {
        std::lock_guard lock(mutex_);
        encoder = std::move(vtEncoder_);
    }
    encoder.reset();  // outside the lock: the encoder takes its own
}

bool RVVideoRecorder::streamEnded() const
{
    if (streamEnded_.load())
        return true;
    // A stop may come before the loop has taken the end.
    std::shared_ptr<AirPlayServer> current = stream();
    if (!current)
        return false;
    std::lock_guard lock(current->mutex);
    return current->dataEnded;
}

void RVVideoRecorder::setErrorCallback(ErrorCallback callback)
{
    platform::lockedSet(mutex_, errorCallback_, std::move(callback));
}

void RVVideoRecorder::setNothingCameCallback(std::function<void()> callback)
{
    platform::lockedSet(mutex_, nothingCameCallback_, std::move(callback));
}

std::shared_ptr<RVHardwareVideoEncoder> RVVideoRecorder::vtEncoder() const
{
    return platform::lockedCopy(mutex_, vtEncoder_);
}

RVVideoRecorder::DataOutBlock RVVideoRecorder::dataBlock() const
{
    return platform::lockedCopy(mutex_, videoDataBlk);
}

RVVideoRecorder::ParamBlock RVVideoRecorder::paramBlock() const
{
    return platform::lockedCopy(mutex_, paramDataBlk);
}

std::shared_ptr<AirPlayServer> RVVideoRecorder::stream() const
{
    return platform::lockedCopy(mutex_, stream_);
}

void RVVideoRecorder::setStream(std::shared_ptr<AirPlayServer> stream)
{
    platform::lockedSet(mutex_, given_, std::move(stream));
}

void RVVideoRecorder::setPacketOutBlock(PacketOutBlock block)
{
    platform::lockedSet(mutex_, packetDataBlk, std::move(block));
}

std::vector<uint8_t> RVVideoRecorder::codecData() const
{
    return platform::lockedCopy(mutex_, codecData_);
}

bool RVVideoRecorder::recordWithDataOutBlock(DataOutBlock dataBlock, ParamBlock paramBlock)
{
    {
        std::lock_guard lock(mutex_);
        videoDataBlk = std::move(dataBlock);
        paramDataBlk = std::move(paramBlock);
    }
    Air* air = air_.load();
    std::shared_ptr<AirPlayServer> given;
    {
        std::lock_guard lock(mutex_);
        given = std::move(given_);
    }
    while (!stopping()) {
        std::shared_ptr<AirPlayServer> current = given ? std::exchange(given, nullptr) : air_mirror_stream(air);
        if (!current)
            break;
        platform::lockedSet(mutex_, stream_, current);
        if (stopping())  // stop() may have looked for a stream to wake before it was set
            break;
        if (platform::AVPacketPtr record = airplay_wait_codec_data(*current, kReceiverWait)) {
            const std::vector<uint8_t> avcC(record->data, record->data + record->size);
            return initEncoder(avcC);
        }
        // A stream that ended without codec data gives none; a receiver whose session ended
        // makes no new stream.
        std::lock_guard lock(current->mutex);
        if (current->dataEnded || !air_is_running(air))
            break;
    }
    std::lock_guard lock(mutex_);
    stream_.reset();
    return true;
}

bool RVVideoRecorder::initEncoder(std::span<const uint8_t> avcC)
{
    NALUnitParser parser(avcC);
    if (!parser.valid()) {
        RV_LOGE("-[RVVideoRecorder initEncoder:]", kNoSizeText, avcC.size());
        return false;
    }
    width_ = parser.width();
    height_ = parser.height();
    {
        std::lock_guard lock(mutex_);
        codecData_.assign(avcC.begin(), avcC.end());
    }
    if (air_is_decoding(air_.load()) != 1) {
        if (ParamBlock callback = paramBlock())
            (void)callback(parser.width(), parser.height(), parser.sps(), parser.pps());
        return true;
    }
    started_ = true;
    auto encoder = std::make_shared<RVHardwareVideoEncoder>(parser.width(), parser.height(), bitrate_);
    encoder->setDelegate(weak_from_this());
    std::lock_guard lock(mutex_);
    vtEncoder_ = std::move(encoder);
    return true;
}

bool RVVideoRecorder::endedWithoutPicture() const
{
    return streamEnded_.load() && !tookPicture_.load();
}

bool RVVideoRecorder::start()
{
    // A stream that ended before its first picture never begins: waiting for it would never end.
    captureFrameQuque.start(
        [this] {
            captureWorkLoop();
            captureEnd();
        },
        [this] { return started_.load() || endedWithoutPicture(); });
    return !endedWithoutPicture();
}

bool RVVideoRecorder::stop()
{
    stopping_ = true;
    if (std::shared_ptr<AirPlayServer> current = stream())
        airplay_wake(*current);
    captureFrameQuque.stop();
    std::lock_guard lock(mutex_);
    videoDataBlk = nullptr;
    packetDataBlk = nullptr;
    return true;
}

void RVVideoRecorder::captureWorkLoop()
{
    while (!stopping() && dataBlock()) {
        const int32_t result = doCaptureWork();
        if (result < 0) {
            if (endedWithoutPicture()) {
                std::function<void()> callback;
                {
                    std::lock_guard lock(mutex_);
                    callback = std::exchange(nothingCameCallback_, nullptr);
                }
                if (callback)
                    callback();
            }
            captureFrameQuque.pauseFor(kUntilStop);  // the stream is over: nothing more comes
        } else if (const auto interval = batchInterval_.load(); result == 0 && interval.count() > 0) {
            // The first packet of a batch went on at once; the rest of it follows together.
            if (deliverQueued())
                captureFrameQuque.pauseFor(interval);
        }
    }
    deliverQueued();
    encodeQueued();
}

void RVVideoRecorder::encodeQueued()
{
    std::shared_ptr<AirPlayServer> current = stream();
    if (!current || !current->decodeFlag || !dataBlock())
        return;
    // Counted once: a phone that still mirrors keeps the queue filling behind the stop.
    for (size_t left = airplay_queued_pictures(*current); left > 0; --left)
        if (encodeNext(*current, 0ms) < 0)
            break;
}

bool RVVideoRecorder::deliverQueued()
{
    std::shared_ptr<AirPlayServer> current = stream();
    DataOutBlock callback = dataBlock();
    if (!current || !callback || current->decodeFlag)
        return false;
    int32_t result = 0;
    while ((result = passOn(*current, 0ms)) == 0 || result == kHeldBack) {
    }
    if (result == -1)
        streamEnded_ = true;  // everything the phone sent was taken, here rather than in a pass
    return true;
}

int32_t RVVideoRecorder::passOn(AirPlayServer& current, std::chrono::milliseconds timeout)
{
    if (!packet_)
        packet_.reset(av_packet_alloc());
    if (!packet_)
        return AVERROR(ENOMEM);
    AVPacket* packet = packet_.get();
    const PacketOutBlock byReference = platform::lockedCopy(mutex_, packetDataBlk);
    std::shared_ptr<const std::vector<uint8_t>> codecData;
    const int32_t result = byReference ? airplay_take_received_video_packet(current, packet, timeout, &codecData)
                                       : airplay_take_video_packet(current, packet, timeout);
    if (result != 0)
        return result;
    if (packet->size < 1) {
        av_packet_unref(packet);
        return kHeldBack;
    }
    if (!withHeldUnits(*packet, byReference ? codecData : nullptr)) {
        av_packet_unref(packet);
        return kHeldBack;
    }
    if (byReference)
        (void)byReference(*packet, *codecData);
    else if (DataOutBlock callback = dataBlock())
        (void)callback(std::span<const uint8_t>(packet->data, static_cast<size_t>(packet->size)), packet->pts,
                       (packet->flags & AV_PKT_FLAG_KEY) != 0);
    av_packet_unref(packet);
    return 0;
}

bool RVVideoRecorder::withHeldUnits(AVPacket& packet, const std::shared_ptr<const std::vector<uint8_t>>& record)
{
    const std::span<const uint8_t> bytes(packet.data, static_cast<size_t>(packet.size));
    // A record the receiver's packets come with tells their form: behind lengths, else start codes
    // (those the receiver's filter made, which refuses what does not parse).
    H264FrameKind kind = H264FrameKind::noPicture;
    if (record)
        kind = h264_length_prefixed_kind(bytes);
    else if (h264_annexb_has_slice(bytes))
        kind = H264FrameKind::picture;
    if (heldRecord_ != record)
        held_.clear();  // units of another stream's parameters would mislead the pictures of this one
    if (kind == H264FrameKind::malformed) {
        // Held, its bad length would swallow the picture it went in front of.
        RV_LOGE("-[RVVideoRecorder passOn]", kMalformedDroppedText, bytes.size());
        return false;
    }
    if (kind == H264FrameKind::noPicture) {
        // Parameter sets or SEI alone are no picture: written as one, they would be a sample that
        // shows nothing (and, alone in a file, a movie that plays nothing). They go in front of
        // the next picture instead.
        if (held_.size() + bytes.size() > kMostHeldBytes) {
            RV_LOGE("-[RVVideoRecorder passOn]", kHeldDroppedText, held_.size() + bytes.size());
            held_.clear();
        } else {
            held_.insert(held_.end(), bytes.begin(), bytes.end());
        }
        heldRecord_ = record;
        return false;
    }
    heldRecord_.reset();
    if (held_.empty())
        return true;
    platform::AVPacketPtr joined(av_packet_alloc());
    if (!joined || av_new_packet(joined.get(), static_cast<int>(held_.size() + bytes.size())) < 0
        || av_packet_copy_props(joined.get(), &packet) < 0) {
        held_.clear();
        return true;  // the picture goes on without them
    }
    std::copy(bytes.begin(), bytes.end(), std::copy(held_.begin(), held_.end(), joined->data));
    held_.clear();
    av_packet_unref(&packet);
    av_packet_move_ref(&packet, joined.get());
    return true;
}

void RVVideoRecorder::captureEnd()
{
    RV_LOGI("-[RVVideoRecorder captureEnd]", "%s", kCaptureEndText);
    started_ = false;
}

// One pass: waits for the next packet or picture of the stream. 0 when one was taken, 1 when
// none came in time, -1 when there is no stream or it has ended and everything was taken.
int32_t RVVideoRecorder::doCaptureWork()
{
    std::shared_ptr<AirPlayServer> current = stream();
    if (!current)
        return -1;

    if (!current->decodeFlag) {
        const int32_t result = passOn(*current, kReceiverWait);
        if (result == -1)
            streamEnded_ = true;
        else if (result < 0)
            reportFailure(RVVideoRecorderFailure::take, result);
        if (result != 0)
            return result == 1 || result == kHeldBack ? 1 : -1;
        tookPicture_ = true;
        started_ = true;
        captureFrameQuque.notifyBegun();
        return 0;
    }
    return encodeNext(*current, kReceiverWait);
}

int32_t RVVideoRecorder::encodeNext(AirPlayServer& current, std::chrono::milliseconds timeout)
{
    ImageFramePtr picture(av_frame_alloc());
    if (!picture) {
        reportFailure(RVVideoRecorderFailure::take, AVERROR(ENOMEM));
        return -1;
    }
    const int32_t result = airplay_take_video_frame(current, picture.get(), timeout);
    if (result == -1)
        streamEnded_ = true;
    if (result == -1 || result == AVERROR(ENOMEM)) {
        if (result != -1)
            reportFailure(RVVideoRecorderFailure::take, result);
        return -1;
    }
    if (result != 0 || picture->width < 1)
        return 1;  // none in time, no picture from this packet, or a decoding failure (logged)
    if (picture->format != AV_PIX_FMT_YUV420P) {
        av_log(nullptr, AV_LOG_ERROR, kBadFormatText, picture->format, picture->color_range, AVERROR(EINVAL));
        return 0;
    }
    std::shared_ptr<RVHardwareVideoEncoder> encoder = vtEncoder();
    if (!encoder)
        return 0;  // the stream's codec data never came

    if (!sizeChangeLogged_ && (picture->width != width_.load() || picture->height != height_.load())) {
        sizeChangeLogged_ = true;
        RV_LOGI("-[RVVideoRecorder doCaptureWork]", kSizeChangeText, picture->width, picture->height, width_.load(),
                height_.load());
    }

    std::shared_ptr<platform::PixelBufferPool> pool = encoder->getPixelBufferPool();
    platform::PixelBufferRef buffer = pool ? pool->createPixelBuffer() : nullptr;
    if (!buffer) {
        av_log(nullptr, AV_LOG_ERROR, kNoPixelBufferText, pool ? AVERROR(ENOMEM) : AVERROR(EINVAL));
        return 0;
    }
    if (!buffer->lockBaseAddress())
        av_log(nullptr, AV_LOG_ERROR, kLockFailedText, kLockFailedStatus);
    if (!copyPictureToPixelBuffer(*picture, *buffer, privacy_.load())) {
        (void)buffer->unlockBaseAddress();
        av_log(nullptr, AV_LOG_ERROR, "%s", kPlaneCountText);
        return 0;
    }
    if (!buffer->unlockBaseAddress()) {
        av_log(nullptr, AV_LOG_ERROR, kUnlockFailedText, kLockFailedStatus);
        return 0;
    }
    tookPicture_ = true;
    encoder->encodeVideoData(std::move(buffer), static_cast<uint64_t>(recordingTime(picture->pts)));
    return 0;
}

int64_t RVVideoRecorder::recordingTime(int64_t phonePts)
{
    const auto now = static_cast<int64_t>(platform::currentMediaTime() * 1000000.0);
    int64_t time = now;
    if (phonePts != AV_NOPTS_VALUE) {
        // The receiver's StampGuard has already judged the stamp: a stray ahead, back or on the
        // last was put one step after the picture before, a clock that moved for good was
        // followed. What still goes back here is a new stream starting again from zero, which
        // the encoder cannot take: the phone's clock is then mapped again, so that the picture
        // follows one step after the one before.
        const bool back = clockOffset_ && phonePts + *clockOffset_ <= lastTime_;
        if (!clockOffset_)
            clockOffset_ = now - phonePts;
        else if (back)
            clockOffset_ = lastTime_ + (lastStep_ > 0 ? lastStep_ : kNominalStepUs) - phonePts;
        time = phonePts + *clockOffset_;
    }
    if (time <= lastTime_)
        time = lastTime_ + 1;
    if (lastTime_ > 0)
        lastStep_ = time - lastTime_;
    lastTime_ = time;
    return time;
}

void RVVideoRecorder::videoEncoderParam(RVVideoEncoding*, std::span<const uint8_t> sps, std::span<const uint8_t> pps)
{
    if (ParamBlock callback = paramBlock()) {
        (void)callback(width_.load(), height_.load(), sps, pps);
        started_ = true;
        captureFrameQuque.notifyBegun();
    }
}

void RVVideoRecorder::videoEncoder(RVVideoEncoding* encoder, const uint8_t* videoData, uint64_t size)
{
    const std::span<const uint8_t> frame(videoData, static_cast<size_t>(size));
    bool key = false;
    // Without the encoder's word: a frame with an IDR slice.
    for (size_t at = h264_find_start_code(frame, 0); at + 3 < frame.size(); at = h264_find_start_code(frame, at + 3))
        key = key || h264_nal_type(frame[at + 3]) == H264NalIdrSlice;
    videoEncoderFrame(encoder, frame, key);
}

void RVVideoRecorder::videoEncoderFrame(RVVideoEncoding*, std::span<const uint8_t> frame, bool keyFrame,
                                        uint64_t timeStamp)
{
    // The time the picture was given to the encoder with: the stream's own, on the media clock.
    if (DataOutBlock callback = dataBlock())
        (void)callback(frame, static_cast<int64_t>(timeStamp), keyFrame);
}

void RVVideoRecorder::videoEncoderFrame(RVVideoEncoding*, std::span<const uint8_t> frame, bool keyFrame)
{
    if (DataOutBlock callback = dataBlock()) {
        // The host clock, not the encoder's own timing, stamps re-encoded video.
        const auto pts = static_cast<int64_t>(platform::currentMediaTime() * 1000000.0);
        (void)callback(frame, pts, keyFrame);
    }
}

void RVVideoRecorder::videoEncoderDidFail(RVVideoEncoding*)
{
    reportFailure(RVVideoRecorderFailure::encoder, AVERROR_EXTERNAL);
}

void RVVideoRecorder::reportFailure(RVVideoRecorderFailure failure, int error)
{
    if (failure == RVVideoRecorderFailure::take) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(error, text, sizeof text);
        RV_LOGE("-[RVVideoRecorder doCaptureWork]", kTakeFailedText, text, error);
    }
    const ErrorCallback callback = platform::lockedCopy(mutex_, errorCallback_);
    if (callback)
        callback(failure, error);
}
