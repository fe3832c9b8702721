/*
 * Drives one platform H.264 compression session for a fixed size and bit rate. Pictures enter
 * through encodeVideoData under mutex_, and the session reports each compressed sample to onOutput
 * inside its own calls. onOutput sends the parameter sets once, then each frame rewritten with
 * start codes, to a weakly held delegate. Encoding failures rebuild the session, and after
 * kFailuresBeforeGivingUp failures in a row the encoder stops encoding for good.
 * getPixelBufferPool shares that failure count.
 */
#include "RVHardwareVideoEncoder.h"

#include "LumacapKit/VideoEncoder/AnnexB.h"
#include "Platform/Core/KitLog.h"

namespace {

constexpr int kMaxKeyFrameInterval = 30;
constexpr double kMaxKeyFrameIntervalDuration = 1.0;  // seconds
constexpr double kExpectedFrameRate = 30.0;
constexpr int32_t kTimeScale = 30;  // pictures are stamped frameCount / 30 s

constexpr const char* kUseEncoderText = "USE VideoToolbox";
constexpr const char* kCreateFailedText = "H264: Unable to create a VT session";
constexpr const char* kNoPoolText = "Could not get pixel buffer pool.\n";
constexpr const char* kGaveUpText = "H264: encoding failed %d times in a row, giving up";

}  // namespace

RVHardwareVideoEncoder::RVHardwareVideoEncoder(int32_t width, int32_t height, int32_t bitrate)
    : width_(width), height_(height), currentVideoBitRate_(bitrate)
{
    platform::logPlain("%s", kUseEncoderText);
    // Taken because resetCompressionSession expects mutex_ held, as the session's output calls do.
    std::lock_guard lock(mutex_);
    resetCompressionSession();
}

RVHardwareVideoEncoder::~RVHardwareVideoEncoder()
{
    std::lock_guard lock(mutex_);
    if (compressionSession_) {
        (void)compressionSession_->completeFrames();
        compressionSession_->invalidate();
        compressionSession_.reset();
    }
}

void RVHardwareVideoEncoder::resetCompressionSession()
{
    // The old session is drained and dropped first; if creating the new one fails,
    // compressionSession_ stays null and every later picture counts as a failure.
    if (compressionSession_) {
        (void)compressionSession_->completeFrames();
        compressionSession_->invalidate();
        compressionSession_.reset();
    }

    auto session = platform::H264CompressionSession::create(
        width_, height_, [this](int status, const platform::CompressedSample* sample) { onOutput(status, sample); });
    if (!session) {
        RV_LOGI("-[RVHardwareVideoEncoder resetCompressionSession]", "%s", kCreateFailedText);
        return;
    }
    // As on the platform, the results of these are not looked at: a refused setting leaves
    // the encoder's default.
    (void)session->setMaxKeyFrameInterval(kMaxKeyFrameInterval);
    (void)session->setMaxKeyFrameIntervalDuration(kMaxKeyFrameIntervalDuration);
    (void)session->setExpectedFrameRate(kExpectedFrameRate);
    (void)session->setAverageBitRate(currentVideoBitRate_);
    (void)session->setRealTime(true);
    (void)session->setProfileLevel(platform::H264ProfileLevel::HighAutoLevel);
    (void)session->setAllowFrameReordering(false);
    (void)session->setEntropyMode(platform::H264EntropyMode::CABAC);
    (void)session->setScalingMode(platform::ScalingMode::Trim);
    (void)session->prepareToEncodeFrames();
    compressionSession_ = std::move(session);
}

std::shared_ptr<platform::PixelBufferPool> RVHardwareVideoEncoder::getPixelBufferPool()
{
    // One rebuild is tried per call. A missing pool counts toward giving up, but giving up here
    // does not tell the delegate, unlike giving up in encodeVideoData.
    std::lock_guard lock(mutex_);
    if (compressionSession_) {
        if (auto pool = compressionSession_->pixelBufferPool())
            return pool;
    }
    if (gaveUp_)
        return nullptr;
    platform::logPlain("%s", kNoPoolText);
    resetCompressionSession();
    auto pool = compressionSession_ ? compressionSession_->pixelBufferPool() : nullptr;
    // Example: three calls in a row with no pool set gaveUp_, after which every call answers null
    // without rebuilding.
    if (!pool && ++failuresInRow_ >= kFailuresBeforeGivingUp)
        gaveUp_ = true;
    return pool;
}

void RVHardwareVideoEncoder::encodeVideoData(platform::PixelBufferRef pixelBuffer, uint64_t timeStamp)
{
    bool justGaveUp = false;
    {
        std::lock_guard lock(mutex_);
        // Counted before encoding, whether the picture succeeds, fails or is skipped after giving
        // up.
        frameCount_ += 1;
        if (!gaveUp_) {
            // Pictures 30, 60, 90 and so on are forced to be key frames, on top of the session's
            // own key-frame limits.
            const bool forceKeyFrame = frameCount_ % kForcedKeyFrameInterval == 0;
            // A missing session, left by a failed rebuild, counts as a failure like any nonzero
            // status.
            const int status = compressionSession_ ? compressionSession_->encodeFrame(
                                   pixelBuffer, {frameCount_, kTimeScale}, {1, kTimeScale}, forceKeyFrame,
                                   static_cast<int64_t>(timeStamp))
                                                   : AVERROR(EINVAL);
            if (status == 0) {
                failuresInRow_ = 0;
            } else if (++failuresInRow_ >= kFailuresBeforeGivingUp) {
                gaveUp_ = true;
                justGaveUp = true;
                RV_LOGE("-[RVHardwareVideoEncoder encodeVideoData:timeStamp:]", kGaveUpText, failuresInRow_);
            } else {
                resetCompressionSession();  // the picture is lost; the count goes on
            }
        }
    }
    pixelBuffer.reset();
    // The delegate is told outside mutex_, so it may call back into the encoder without
    // deadlocking on the non-recursive mutex.
    if (justGaveUp) {
        if (auto client = delegate())
            client->videoEncoderDidFail(this);
    }
}

void RVHardwareVideoEncoder::stopEncoder()
{
    // Flushes pending frames to the delegate but keeps the session for more pictures.
    std::lock_guard lock(mutex_);
    if (compressionSession_)
        (void)compressionSession_->completeFrames();
}

void RVHardwareVideoEncoder::setDelegate(std::weak_ptr<RVVideoEncodingDelegate> delegate)
{
    // delegateMutex_ is kept apart from mutex_ because onOutput looks up the delegate while mutex_
    // is held.
    std::lock_guard lock(delegateMutex_);
    h264Delegate_ = std::move(delegate);
}

std::weak_ptr<RVVideoEncodingDelegate> RVHardwareVideoEncoder::h264Delegate() const
{
    std::lock_guard lock(delegateMutex_);
    return h264Delegate_;
}

std::shared_ptr<RVVideoEncodingDelegate> RVHardwareVideoEncoder::delegate() const
{
    std::lock_guard lock(delegateMutex_);
    return h264Delegate_.lock();
}

// Runs inside the session's calls, with mutex_ held by the caller of those.
void RVHardwareVideoEncoder::onOutput(int status, const platform::CompressedSample* sample)
{
    // Failed or empty outputs are dropped silently and do not count toward giving up.
    if (!sample || status != 0)
        return;
    // Parameter sets are taken once, from the first key frame whose format description yields both
    // sets, and go out before that key frame's data. Delegate methods called from here run with
    // mutex_ held, so they must not call encodeVideoData, stopEncoder or getPixelBufferPool.
    if (sample->keyFrame && sps_.empty() && sample->formatDescription) {
        std::span<const uint8_t> sps, pps;
        if (sample->formatDescription->parameterSetAtIndex(0, sps) == 0
            && sample->formatDescription->parameterSetAtIndex(1, pps) == 0) {
            sps_.assign(sps.begin(), sps.end());
            pps_.assign(pps.begin(), pps.end());
            if (auto client = delegate())
                client->videoEncoderParam(this, sps_, pps_);
        }
    }
    const std::vector<uint8_t> frame = annexBFromLengthPrefixed(sample->data);
    if (frame.empty())
        return;  // the muxer reads the first unit's header of every frame it gets
    // The sample's frameRefcon goes back to the delegate as the frame's time stamp.
    if (auto client = delegate())
        client->videoEncoderFrame(this, frame, sample->keyFrame, static_cast<uint64_t>(sample->frameRefcon));
}
