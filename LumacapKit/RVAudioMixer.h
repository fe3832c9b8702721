// The recorder's sound source for mirrored sound: pumps the receiver's decoded frames (16-bit
// interleaved stereo, 44,100 Hz) to the data callback from a serial queue of its own, and
// silence, paced by the media clock, whenever the receiver has no sound to give.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "LumacapKit/SourceLoop.h"

struct Air;

class RVAudioMixer final {
    struct Key {};

public:
    // The bytes are only valid during the call.
    using DataOutBlock = std::function<void(std::span<const uint8_t> bytes)>;
    using Clock = std::function<double()>;

    // Samples per channel of one frame the receiver gives (480 × 2 channels × 2 bytes).
    static constexpr int kFrameSamples = 480;
    static constexpr int kFrameBytes = kFrameSamples * 2 * 2;
    static constexpr int kSampleRate = 44100;
    // The longest a pass waits for mirrored sound before it hands on silence instead.
    static constexpr int kSoundWaitMs = 20;

    // `clock` (seconds) paces the silence; the media clock when empty.
    static std::shared_ptr<RVAudioMixer> audioMixer(Clock clock = {});
    RVAudioMixer(Key, Clock clock);
    // Stops the pump first. Never release the object from its data callback.
    ~RVAudioMixer();
    RVAudioMixer(const RVAudioMixer&) = delete;
    RVAudioMixer& operator=(const RVAudioMixer&) = delete;

    // Replaces the callback and clears `started`.
    bool mixWithBlock(DataOutBlock block);
    // Returns once the pump has made its first pass.
    bool start();
    // Returns once the pump's loop has ended; never waits on the receiver for longer than a pass.
    bool stop();

    Air* air() const { return air_.load(); }
    void setAir(Air* air) { air_.store(air); }

private:
    void workLoop();
    int32_t doMixWork();
    void workEnd();
    bool unSetupContext();
    DataOutBlock dataBlock() const;
    // Sets `started` and wakes a start() that waits for it.
    void markStarted();
    // Hands on the silence that is due by the clock (whole frames); pump thread only.
    void deliverDueSilence(const DataOutBlock& block);
    // Sleeps until the next slice of silence is due, less after a stop.
    void waitForNextFrame();

    Clock clock_;
    SourceLoop audioFrameQuque{"lumacap_audio_mixer"};
    std::atomic<bool> started_{false};
    std::atomic<Air*> air_{nullptr};
    mutable std::mutex mutex_;
    DataOutBlock audioDataOutBlk;
    // Pacing (pump thread only): samples handed on since the pump's clock origin.
    double origin_ = -1;
    int64_t deliveredSamples_ = 0;
};
