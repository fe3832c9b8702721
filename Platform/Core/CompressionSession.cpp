/*
 * Wraps a libx264 encoder behind one mutex. The session accepts properties until the encoder
 * opens, either in prepareToEncodeFrames or lazily on the first picture. It then feeds pictures in
 * and hands every packet the encoder yields straight to the output callback. Each picture's own
 * timing waits in pending_, keyed by its 90 kHz tick, so a packet gets it back whatever order
 * packets come out in. completeFrames flushes and discards the encoder, and invalidate ends
 * everything.
 */
#include "CompressionSession.h"

#include <algorithm>
#include <cmath>

namespace platform {
namespace {

// Fine enough for any frame rate the callers use; presentation times are rescaled to it.
constexpr AVRational kTimeBase{1, 90000};

// The big-endian length comes first, then the unit: a 300-byte unit is preceded by 00 00 01 2C.
void appendLengthPrefixed(std::vector<uint8_t>& out, std::span<const uint8_t> unit)
{
    const auto length = static_cast<uint32_t>(unit.size());
    const uint8_t prefix[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
    out.insert(out.end(), prefix, prefix + 4);
    out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

int H264FormatDescription::parameterSetAtIndex(size_t index, std::span<const uint8_t>& set) const
{
    if (index >= parameterSets_.size())
        return AVERROR(EINVAL);
    set = parameterSets_[index];
    return 0;
}

std::unique_ptr<H264CompressionSession> H264CompressionSession::create(int width, int height, OutputCallback output,
                                                                       int* status)
{
    int result = 0;
    // Size is checked before the encoder lookup, so a bad size reports EINVAL even where libx264
    // is missing; *status is also written on success, with 0.
    if (width <= 0 || height <= 0)
        result = AVERROR(EINVAL);
    else if (!avcodec_find_encoder_by_name("libx264"))
        result = AVERROR_ENCODER_NOT_FOUND;
    if (status)
        *status = result;
    if (result < 0)
        return nullptr;
    return std::unique_ptr<H264CompressionSession>(new H264CompressionSession(width, height, std::move(output)));
}

H264CompressionSession::H264CompressionSession(int width, int height, OutputCallback output)
    : width_(width),
      height_(height),
      output_(std::move(output)),
      pool_(std::make_shared<PixelBufferPool>(width, height, PixelFormat::YUV420Planar))
{
    config_.width = width;
    config_.height = height;
    config_.pixelFormat = AV_PIX_FMT_YUV420P;
    config_.timeBase = kTimeBase;
}

H264CompressionSession::~H264CompressionSession()
{
    invalidate();
}

int H264CompressionSession::setProperty(const std::function<void()>& apply)
{
    std::lock_guard lock(mutex_);
    // completeFrames resets encoder_, so between it and the next picture properties are accepted
    // again and reach the reopened encoder. apply runs here, under the lock, while the caller's
    // captured arguments are still alive.
    if (invalidated_ || encoder_)
        return AVERROR(EINVAL);
    apply();
    return 0;
}

int H264CompressionSession::setMaxKeyFrameInterval(int frames)
{
    // A negative count is clamped to 0, which openLocked treats as no frame-count limit.
    return setProperty([&] { maxKeyFrameInterval_ = std::max(frames, 0); });
}

int H264CompressionSession::setMaxKeyFrameIntervalDuration(double seconds)
{
    return setProperty([&] { maxKeyFrameIntervalDuration_ = std::max(seconds, 0.0); });
}

int H264CompressionSession::setExpectedFrameRate(double framesPerSecond)
{
    if (!(framesPerSecond > 0))
        return AVERROR(EINVAL);
    return setProperty([&] { expectedFrameRate_ = framesPerSecond; });
}

int H264CompressionSession::setAverageBitRate(int64_t bitsPerSecond)
{
    return setProperty([&] { config_.averageBitRate = std::max<int64_t>(bitsPerSecond, 0); });
}

int H264CompressionSession::setRealTime(bool realTime)
{
    return setProperty([&] { config_.realTime = realTime; });
}

int H264CompressionSession::setProfileLevel(H264ProfileLevel profileLevel)
{
    return setProperty([&] {
        // Only HighAutoLevel selects High, with no level string; Main41 selects Main with level
        // 4.1.
        config_.profile = profileLevel == H264ProfileLevel::HighAutoLevel ? H264Profile::High : H264Profile::Main;
        config_.level = profileLevel == H264ProfileLevel::Main41 ? "4.1" : nullptr;
    });
}

int H264CompressionSession::setAllowFrameReordering(bool allow)
{
    return setProperty([&] { config_.allowFrameReordering = allow; });
}

int H264CompressionSession::setEntropyMode(H264EntropyMode mode)
{
    return setProperty([&] { config_.cabac = mode == H264EntropyMode::CABAC; });
}

int H264CompressionSession::setScalingMode(ScalingMode)
{
    // Nothing is stored, but like the other properties it is refused once the encoder is open.
    return setProperty([] {});
}

int H264CompressionSession::prepareToEncodeFrames()
{
    std::lock_guard lock(mutex_);
    return openLocked();
}

int H264CompressionSession::openLocked()
{
    if (invalidated_)
        return AVERROR(EINVAL);
    if (encoder_)
        return 0;
    const double rate = expectedFrameRate_ > 0 ? expectedFrameRate_ : 30.0;
    // Without an expected rate, 30 fps is assumed; the 1001000 bound leaves room for rates such as
    // 30000/1001.
    config_.frameRate = av_d2q(rate, 1001000);
    // Both limits hold: the shorter of the frame count and the duration at the expected rate.
    int interval = maxKeyFrameInterval_;
    if (maxKeyFrameIntervalDuration_ > 0) {
        // With 60 frames and 1.5 s at 30 fps, floor(45) gives 45 and wins; 0.01 s gives floor(0.3)
        // = 0, raised to 1. With neither limit set, the interval stays 0.
        const int byDuration = std::max(1, static_cast<int>(std::floor(maxKeyFrameIntervalDuration_ * rate)));
        interval = interval > 0 ? std::min(interval, byDuration) : byDuration;
    }
    config_.keyFrameInterval = interval;

    AVCodecContextPtr encoder;
    int ret = openH264Encoder(config_, encoder);
    if (ret < 0)
        return ret;
    std::vector<std::vector<uint8_t>> sets;
    // The encoder's extradata, split at its start codes, becomes the parameter sets in the order
    // they appear.
    for (auto unit : splitAnnexB({encoder->extradata, static_cast<size_t>(encoder->extradata_size)}))
        sets.emplace_back(unit.begin(), unit.end());
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_)
        return AVERROR(ENOMEM);
    // encoder_ is only set once every allocation has succeeded, so a failed open leaves the
    // session closed and the next call tries again.
    formatDescription_ = std::make_shared<const H264FormatDescription>(std::move(sets));
    encoder_ = std::move(encoder);
    pending_.clear();
    // A fresh encoder restarts the increasing-timestamp check.
    lastPts_ = AV_NOPTS_VALUE;
    return 0;
}

std::shared_ptr<PixelBufferPool> H264CompressionSession::pixelBufferPool()
{
    std::lock_guard lock(mutex_);
    return invalidated_ ? nullptr : pool_;
}

int H264CompressionSession::encodeFrame(const PixelBufferRef& picture, SampleTime presentationTime, SampleTime duration,
                                        bool forceKeyFrame, int64_t frameRefcon)
{
    std::lock_guard lock(mutex_);
    if (!picture || !presentationTime.valid() || picture->width() != width_ || picture->height() != height_
        || picture->pixelFormat() != PixelFormat::YUV420Planar)
        return AVERROR(EINVAL);
    int ret = openLocked();
    if (ret < 0)
        return ret;
    // Times are rescaled to 90 kHz ticks: 1 at timescale 30 becomes 3000. A time landing on the
    // last tick or before it is refused.
    const int64_t pts = av_rescale_q(presentationTime.value, AVRational{1, presentationTime.timescale}, kTimeBase);
    if (lastPts_ != AV_NOPTS_VALUE && pts <= lastPts_)
        return AVERROR(EINVAL);

    // A reference of our own carries this frame's timing, so the caller's buffer is left as is.
    ret = av_frame_ref(frame_.get(), picture->frame());
    if (ret < 0)
        return ret;
    frame_->pts = pts;
    frame_->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    ret = avcodec_send_frame(encoder_.get(), frame_.get());
    // avcodec_send_frame keeps its own reference to the picture data, so frame_ can be emptied for
    // the next picture at once.
    av_frame_unref(frame_.get());
    if (ret < 0)
        return ret;
    // Recorded only after the encoder accepted the picture, so a refused picture does not consume
    // its timestamp.
    lastPts_ = pts;
    pending_.push_back({pts, presentationTime, duration, frameRefcon});
    return drainLocked(false);
}

int H264CompressionSession::completeFrames()
{
    std::lock_guard lock(mutex_);
    // With nothing pending there is nothing to flush, and the open encoder is kept.
    if (invalidated_ || !encoder_ || pending_.empty())
        return 0;
    // The encoder only gives up held frames at the end of its stream; a new one opens with
    // the next picture.
    int ret = avcodec_send_frame(encoder_.get(), nullptr);
    if (ret >= 0)
        ret = drainLocked(true);
    pending_.clear();
    encoder_.reset();
    return ret;
}

void H264CompressionSession::invalidate()
{
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    // Resetting pool_ makes pixelBufferPool answer null; buffers handed out earlier stay with
    // their holders' shared_ptrs.
    encoder_.reset();
    pending_.clear();
    pool_.reset();
}

int H264CompressionSession::drainLocked(bool flush)
{
    for (;;) {
        const int ret = avcodec_receive_packet(encoder_.get(), packet_.get());
        // EAGAIN means the encoder wants more input; EOF ends the loop only during a flush.
        if (ret == AVERROR(EAGAIN) || (flush && ret == AVERROR_EOF))
            return 0;
        if (ret < 0) {
            output_(ret, nullptr);
            return 0;  // the picture was taken; only its frame is lost
        }
        deliverLocked(*packet_);
        av_packet_unref(packet_.get());
    }
}

void H264CompressionSession::deliverLocked(const AVPacket& packet)
{
    CompressedSample sample;
    // Packets are matched to pictures by pts, not by position, because with frame reordering they
    // come out in decode order.
    auto match =
        std::find_if(pending_.begin(), pending_.end(), [&](const PendingFrame& f) { return f.pts == packet.pts; });
    if (match != pending_.end()) {
        sample.presentationTime = match->presentationTime;
        sample.duration = match->duration;
        sample.frameRefcon = match->frameRefcon;
        pending_.erase(match);
    } else {
        // Without a match, timing is rebuilt from the packet's ticks: pts 3000 becomes 3000/90000
        // s, and duration and refcon keep their defaults.
        sample.presentationTime = {packet.pts, kTimeBase.den};
    }
    sample.keyFrame = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    sample.formatDescription = formatDescription_;
    sample.data.reserve(static_cast<size_t>(packet.size) + 16);
    for (auto unit : splitAnnexB({packet.data, static_cast<size_t>(packet.size)}))
        appendLengthPrefixed(sample.data, unit);
    output_(0, &sample);
}

}  // namespace platform
