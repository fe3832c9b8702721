/*
 * Captures microphone sound as mono 16-bit 44.1 kHz PCM through a platform input queue and hands
 * each filled buffer, zeroed while muted, to the data callback. setupQueueWithBufferSize must come
 * first: it builds the queue with its recycled buffers, registers the interruption observer and,
 * once record permission is granted, configures the audio session. start, stop and pause refuse to
 * act without a queue. Observers hold only weak references, so the recorder has to be owned by a
 * shared_ptr, as the factory does. Interruptions are re-posted as kAudioInterruptNotification,
 * true when one begins and false when it ends.
 */
#include "LumacapKit/RVAudioRecorder.h"

#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "Platform/Core/AudioSession.h"
#include "Platform/Core/KitLog.h"

using platform::AudioSession;

namespace {

constexpr double kMicrophoneSampleRate = 44100.0;

// One channel of 16-bit signed samples with one frame per packet, so a packet count from the queue
// equals a sample count and each sample takes 2 bytes.
platform::AudioStreamBasicDescription microphoneFormat()
{
    platform::AudioStreamBasicDescription format;
    format.mSampleRate = kMicrophoneSampleRate;
    format.mFormatID = platform::kAudioFormatLinearPCM;
    format.mFormatFlags = platform::kAudioFormatFlagIsSignedInteger | platform::kAudioFormatFlagIsPacked;
    format.mBytesPerPacket = 2;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = 2;
    format.mChannelsPerFrame = 1;
    format.mBitsPerChannel = 16;
    format.mReserved = 0;
    return format;
}

}  // namespace

std::shared_ptr<RVAudioRecorder> RVAudioRecorder::recoderWithBlock(DataOutBlock block)
{
    RV_LOGI("+[RVAudioRecorder recoderWithBlock:]", "AUDIO RECORDER ALLOC.");
    return std::make_shared<RVAudioRecorder>(Private{}, std::move(block));
}

RVAudioRecorder::RVAudioRecorder(Private, DataOutBlock block) : dataOutBlk_(std::move(block))
{
    RV_LOGI("-[RVAudioRecorder init]", "AUDIO RECORDER INIT.");
    aqc_.mDataFormat = microphoneFormat();
    // The byte size of each queue buffer until a set-up passes a non-zero size.
    aqc_.frameSize = kDefaultAudioFrameSize;
}

RVAudioRecorder::~RVAudioRecorder()
{
    RV_LOGI("-[RVAudioRecorder dealloc]", "AUDIO RECORDER DEALLOC!");
    if (aqc_.queue) {
        (void)aqc_.queue->stop();
        aqc_.queue.reset();  // disposes: its thread has ended, the callback is not called again
    }
    dataOutBlk_ = nullptr;
    stopObserving();
}

std::shared_ptr<RVAudioRecorderDelegate> RVAudioRecorder::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void RVAudioRecorder::setDelegate(std::weak_ptr<RVAudioRecorderDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

bool RVAudioRecorder::setupQueueWithBufferSize(uint64_t size)
{
    return setupQueueWithBufferSize(size, platform::audioInputSource());
}

bool RVAudioRecorder::setupQueueWithBufferSize(uint64_t size, const platform::AudioInputSource& source)
{
    constexpr const char* method = "-[RVAudioRecorder setupQueueWithBufferSize:]";
    RV_LOGI(method, "AUDIO RECORDER SETUP.");
    if (size > std::numeric_limits<uint32_t>::max()) {
        // Would wrap around in the 32-bit buffer size.
        RV_LOGE(method, "Can't alloc queue buffer, buffer_size = %llu", static_cast<unsigned long long>(size));
        return false;
    }
    // Zero keeps the current size, the default or one from an earlier set-up; 4,096 gives buffers
    // of 4,096 bytes, that is 2,048 samples each.
    if (size != 0)
        aqc_.frameSize = static_cast<uint32_t>(size);

    // A second set-up replaces the first queue.
    if (aqc_.queue) {
        (void)aqc_.queue->stop();
        aqc_.queue.reset();
        aqc_.mBuffers.fill(nullptr);
    }
    // Cleared before newInput is given its address, so what it holds afterwards concerns this
    // attempt only.
    setupError_ = 0;
    aqc_.queue = platform::AudioInputQueue::newInput(
        aqc_.mDataFormat,
        [this](platform::AudioInputQueue& queue, platform::AudioQueueBuffer* buffer, uint32_t packets) {
            handleInputBuffer(queue, buffer, packets);
        },
        &setupError_, source);
    if (!aqc_.queue) {
        RV_LOGE(method, "Can't create audio input!");
        return false;
    }
    // Each buffer is allocated at frameSize and then enqueued; a failure in either step drops the
    // queue and every buffer pointer, and only allocation failures are logged.
    for (auto& buffer : aqc_.mBuffers) {
        bool made = aqc_.queue->allocateBuffer(aqc_.frameSize, &buffer) == 0;
        if (!made)
            RV_LOGE(method, "Can't alloc queue buffer, buffer_size = %u", aqc_.frameSize);
        made = made && aqc_.queue->enqueueBuffer(buffer) == 0;
        if (!made) {
            // No queue that could start without its buffers.
            aqc_.queue.reset();
            aqc_.mBuffers.fill(nullptr);
            return false;
        }
    }

    // weak_from_this is empty unless a shared_ptr owns the object, and then neither the observer
    // nor the permission callback would ever reach it.
    std::weak_ptr<RVAudioRecorder> weak = weak_from_this();
    {
        std::lock_guard lock(mutex_);
        // A token of 0 means no observer, so repeated set-ups register it once; stopObserving sets
        // it back to 0 so a later set-up registers again.
        if (interruptionObserver_ == 0)
            interruptionObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
                platform::kAudioSessionInterruptionNotification, [weak](const platform::Notification& note) {
                    if (auto self = weak.lock())
                        self->audioSessionDidChangeInterruptionType(note);
                });
    }
    // On denial the session is left unconfigured; the set-up returns true either way.
    AudioSession::sharedInstance().requestRecordPermission([weak](bool granted) {
        if (!granted)
            return;
        if (auto self = weak.lock())
            self->setupAudioSession();
    });
    return true;
}

void RVAudioRecorder::setupAudioSession()
{
    std::weak_ptr<RVAudioRecorder> weak = weak_from_this();
    {
        std::lock_guard lock(mutex_);
        // Registered once, as with the interruption observer; stopObserving clears it too.
        if (routeObserver_ == 0)
            routeObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
                platform::kAudioSessionRouteChangeNotification, [weak](const platform::Notification& note) {
                    if (auto self = weak.lock())
                        self->sessionDidRouteChange(note);
                });
    }
    AudioSession& session = AudioSession::sharedInstance();
    std::string error;
    if (!session.setCategory(
            platform::AudioSessionCategory::PlayAndRecord,
            platform::kAudioSessionCategoryOptionMixWithOthers | platform::kAudioSessionCategoryOptionAllowBluetooth,
            &error))
        platform::logPlain("AVAudioSession error setting category:%s", error.c_str());
    if (!session.setMode(platform::AudioSessionMode::VoiceChat, &error))
        platform::logPlain("AVAudioSession error setting mode:%s", error.c_str());

    // Picks the first headset microphone or USB input in the session's order; with neither, the
    // system's choice stands.
    for (const auto& input : session.availableInputs()) {
        if (input.portType == platform::AudioSessionPort::HeadsetMic
            || input.portType == platform::AudioSessionPort::USBAudio) {
            const bool set = session.setPreferredInput(input, &error);
            platform::logPlain("audioSession setPreerenceInput=%d", set ? 1 : 0);
            break;
        }
    }
    // Matches the 44,100 Hz of microphoneFormat. Failures here and above are only logged, and the
    // remaining steps still run.
    const bool rateSet = session.setPreferredSampleRate(kMicrophoneSampleRate, &error);
    platform::logPlain("audioSession setPreferredSampleRate=%d", rateSet ? 1 : 0);
    if (session.setActive(true, 0, &error))
        platform::logPlain("audioSession active");
    else
        platform::logPlain("AVAudioSession error activating: %s", error.c_str());
}

void RVAudioRecorder::handleInputBuffer(platform::AudioInputQueue& queue, platform::AudioQueueBuffer* buffer,
                                        uint32_t packets)
{
    // A buffer with no packets is not handed on, but it still goes back to the queue so the set of
    // buffers stays complete.
    if (packets > 0) {
        if (muted_.load())
            std::memset(buffer->mAudioData, 0, buffer->mAudioDataByteSize);
        processAudioBuffer(buffer->mAudioData, buffer->mAudioDataByteSize, queue);
    }
    (void)queue.enqueueBuffer(buffer);
}

void RVAudioRecorder::processAudioBuffer(uint8_t* bytes, uint32_t size, platform::AudioInputQueue&)
{
    // The bytes point into the queue buffer, which is enqueued again right after this returns, so
    // the callback must copy whatever it keeps.
    if (dataOutBlk_)
        dataOutBlk_(std::span<const uint8_t>(bytes, size));
}

bool RVAudioRecorder::hasQueue(const char* method) const
{
    if (aqc_.queue)
        return true;
    RV_LOGE(method, "AudioQueueRef have not setup!");
    return false;
}

bool RVAudioRecorder::start()
{
    if (!hasQueue("-[RVAudioRecorder start]"))
        return false;
    // A negative result is turned into text with av_strerror for the log.
    if (int error = aqc_.queue->start(); error < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(error, text, sizeof text);
        RV_LOGE("-[RVAudioRecorder start]", "AudioQueueStart failed: %s", text);
        return false;
    }
    return true;
}

bool RVAudioRecorder::stop()
{
    if (!hasQueue("-[RVAudioRecorder stop]"))
        return false;
    (void)aqc_.queue->flush();
    (void)aqc_.queue->stop();
    // After a stop, interruptions are no longer re-posted, and the session is deactivated with the
    // notify-others option.
    stopObserving();
    std::string error;
    if (!AudioSession::sharedInstance().setActive(false, platform::kAudioSessionSetActiveNotifyOthersOnDeactivation,
                                                  &error))
        platform::logPlain("AVAudioSession error activating no: %s", error.c_str());
    return true;
}

bool RVAudioRecorder::pause()
{
    // Unlike stop, keeps the observers and the active session.
    if (!hasQueue("-[RVAudioRecorder pause]"))
        return false;
    (void)aqc_.queue->pause();
    return true;
}

void RVAudioRecorder::audioSessionDidChangeInterruptionType(const platform::Notification& notification)
{
    constexpr const char* method = "-[RVAudioRecorder audioSessionDidChangeInterruptionType:]";
    // any_cast on a pointer yields null when the payload is not an AudioSessionInterruption, so
    // such notifications are ignored, as are interruption types other than began and ended.
    const auto* info = std::any_cast<platform::AudioSessionInterruption>(&notification.object);
    if (!info)
        return;
    if (info->type == platform::kAudioSessionInterruptionTypeBegan) {
        RV_LOGI(method, "Audio session begin interruption.");
        platform::NotificationCenter::defaultCenter().post(kAudioInterruptNotification, true);
    } else if (info->type == platform::kAudioSessionInterruptionTypeEnded) {
        RV_LOGI(method, "Audio session end interruption.");
        platform::NotificationCenter::defaultCenter().post(kAudioInterruptNotification, false);
    }
}

void RVAudioRecorder::sessionDidRouteChange(const platform::Notification&)
{
    // Capture follows the sound server's default source, which moves with the route by itself.
}

void RVAudioRecorder::stopObserving()
{
    platform::NotificationCenter::Token interruption = 0;
    platform::NotificationCenter::Token route = 0;
    {
        std::lock_guard lock(mutex_);
        // Taking the tokens out under the lock means a second call, such as stop() followed by the
        // destructor, removes nothing. The removal itself runs outside the lock.
        interruption = std::exchange(interruptionObserver_, 0);
        route = std::exchange(routeObserver_, 0);
    }
    auto& center = platform::NotificationCenter::defaultCenter();
    if (interruption != 0)
        center.removeObserver(interruption);
    if (route != 0)
        center.removeObserver(route);
}
