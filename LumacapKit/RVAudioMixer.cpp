/*
 * Pumps sound to the data callback on the loop's own thread. Each pass either waits up to
 * kSoundWaitMs for a receiver frame and hands it on, or hands on the silence the clock says is
 * due. Received samples and silence both count in deliveredSamples_, measured from origin_, so
 * silence only fills the gap between what was sent and what time demands. The callback sits behind
 * mutex_ and is read again after each wait, so a stop() that clears it ends the loop within one
 * pass.
 */
#include "LumacapKit/RVAudioMixer.h"

#include <algorithm>
#include <array>
#include <utility>

#include "LumacapKit/Receiver/air.h"
#include "Platform/Core/AVHandles.h"
#include "Platform/Core/KitLog.h"
#include "Platform/Core/MediaClock.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

using namespace std::chrono_literals;

namespace {

constexpr int kChannels = 2;

// Pause after a pass that found no callback; the loop then ends at its next check unless
// mixWithBlock set a new one meanwhile.
constexpr auto kAfterEmptyPass = 1ms;
// Silence goes out this many frames (about a tenth of a second) at a time, each slice once its
// last frame is due: paced by its samples with few wake-ups. A stop ends the wait at once.
constexpr int64_t kSilenceSliceFrames = 9;

constexpr const char* kEndText = "audio mixer end.";
constexpr const char* kDeallocText = "Audio Mixer DEALLOC!";
constexpr const char* kWrongFormatText =
    "dropped a sound frame that is not s16 stereo at 44100 Hz: "
    "format %d, %d channels, %d Hz, %d samples";

// One frame of zeros: 480 samples × 2 channels × 2 bytes = 1,920 bytes.
const std::array<uint8_t, RVAudioMixer::kFrameBytes> kSilence{};

}  // namespace

std::shared_ptr<RVAudioMixer> RVAudioMixer::audioMixer(Clock clock)
{
    return std::make_shared<RVAudioMixer>(Key{}, std::move(clock));
}

RVAudioMixer::RVAudioMixer(Key, Clock clock) : clock_(clock ? std::move(clock) : Clock(platform::currentMediaTime)) {}

RVAudioMixer::~RVAudioMixer()
{
    RV_LOGI("-[RVAudioMixer dealloc]", "%s", kDeallocText);
    (void)unSetupContext();
}

bool RVAudioMixer::unSetupContext()
{
    return stop();  // the queue goes with the object
}

RVAudioMixer::DataOutBlock RVAudioMixer::dataBlock() const
{
    std::lock_guard lock(mutex_);
    return audioDataOutBlk;
}

bool RVAudioMixer::mixWithBlock(DataOutBlock block)
{
    std::lock_guard lock(mutex_);
    started_ = false;
    audioDataOutBlk = std::move(block);
    return true;
}

bool RVAudioMixer::start()
{
    audioFrameQuque.start(
        [this] {
            workLoop();
            workEnd();
        },
        [this] { return started_.load(); });
    return true;
}

bool RVAudioMixer::stop()
{
    {
        std::lock_guard lock(mutex_);
        audioDataOutBlk = nullptr;
    }
    audioFrameQuque.stop();
    return true;
}

void RVAudioMixer::workLoop()
{
    while (!audioFrameQuque.stopped() && dataBlock()) {
        const int32_t result = doMixWork();
        if (result < 0)
            audioFrameQuque.pauseFor(kAfterEmptyPass);
        else if (result == 0)
            waitForNextFrame();
        // 1: the receiver's own bounded wait paced the pass.
    }
}

void RVAudioMixer::workEnd()
{
    RV_LOGI("-[RVAudioMixer workEnd]", "%s", kEndText);
    // Cleared so a later start() waits for its new loop's own first pass rather than seeing this
    // one as begun.
    started_ = false;
}

// -1: no callback any more; 0: a pass of silence only; 1: a pass that asked the receiver.
int32_t RVAudioMixer::doMixWork()
{
    // Fixed once, on the first pass; every later due time counts from it.
    if (origin_ < 0)
        origin_ = clock_();
    Air* air = air_.load();
    if (air_is_running(air) && air_has_audio(air)) {
        // Marked before the wait of up to 20 ms, so start() is not held by it.
        markStarted();
        platform::AVFramePtr frame(air_get_audio_frame_timed(air, kSoundWaitMs));
        // Read again after the wait: a stop() during it has cleared the callback, and the pass
        // then ends without delivering.
        DataOutBlock block = dataBlock();
        if (!block)
            return -1;
        if (frame) {
            const int channels = frame->ch_layout.nb_channels;
            const bool receiverFormat = frame->format == AV_SAMPLE_FMT_S16 && channels == kChannels
                                        && frame->sample_rate == kSampleRate && frame->nb_samples > 0;
            // For s16 stereo with alignment 1 this is nb_samples × 4, so 480 samples give 1,920
            // bytes.
            const int bytes =
                receiverFormat ? av_samples_get_buffer_size(nullptr, channels, frame->nb_samples, AV_SAMPLE_FMT_S16, 1)
                               : -1;
            if (bytes > 0) {
                block(std::span<const uint8_t>(frame->data[0], static_cast<size_t>(bytes)));
                deliveredSamples_ += frame->nb_samples;
                return 1;
            }
            RV_LOGE("-[RVAudioMixer doMixWork]", kWrongFormatText, frame->format, channels, frame->sample_rate,
                    frame->nb_samples);
        }
        // Reached on a timeout or a dropped frame, so the track keeps pace with the clock.
        deliverDueSilence(block);
        return 1;
    }
    DataOutBlock block = dataBlock();
    if (block)
        deliverDueSilence(block);
    markStarted();
    return block ? 0 : -1;
}

void RVAudioMixer::markStarted()
{
    if (!started_.exchange(true))
        audioFrameQuque.notifyBegun();  // start() returns now, not at its next look
}

void RVAudioMixer::deliverDueSilence(const DataOutBlock& block)
{
    // Frame k of the track is due from origin + k × 480 / 44,100 s on.
    const double elapsed = std::max(0.0, clock_() - origin_);
    // Frames 0 to floor(elapsed × 44100 / 480) are due: 0.1 s gives floor(9.1875) + 1 = 10 frames,
    // so silence goes out until deliveredSamples_ reaches 4,800.
    const auto dueFrames = static_cast<int64_t>(elapsed * kSampleRate / kFrameSamples) + 1;
    while (deliveredSamples_ < dueFrames * kFrameSamples && !audioFrameQuque.stopped()) {
        block(kSilence);
        deliveredSamples_ += kFrameSamples;
    }
}

void RVAudioMixer::waitForNextFrame()
{
    // Due time of the ninth frame from the next undelivered one: with 4,800 delivered it is origin
    // + 8,640 / 44,100 ≈ 0.196 s, when the next pass finds frames 10 to 18 due.
    const double sliceDue =
        origin_ + static_cast<double>(deliveredSamples_ + (kSilenceSliceFrames - 1) * kFrameSamples) / kSampleRate;
    const double wait = sliceDue - clock_();
    if (wait > 0)
        audioFrameQuque.pauseFor(std::chrono::microseconds(static_cast<int64_t>(wait * 1e6)));
}
