// The recorder's microphone: 16-bit mono PCM at 44,100 Hz from the platform's audio input queue,
// three buffers taking turns, each filled buffer handed to the data callback (silence of the
// same length while muted). No gain here: the muxer's volume filter amplifies a device's sound.
// stop() and the release wait for the queue's thread to leave the data callback: call neither
// from the callback nor while holding a lock that the callback takes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "Platform/Core/AudioQueue.h"
#include "Platform/Core/NotificationCenter.h"

// Posted on the default notification centre when an audio-session interruption begins (object
// true) or ends (object false).
inline constexpr const char* kAudioInterruptNotification = "AudioInterrupt";

class RVAudioRecorder;

class RVAudioRecorderDelegate {
public:
    virtual ~RVAudioRecorderDelegate() = default;
    virtual void beginInterruption(RVAudioRecorder* recorder) = 0;
    virtual void endInterruption(RVAudioRecorder* recorder) = 0;
};

inline constexpr int kAudioQueueBufferCount = 3;
inline constexpr uint32_t kDefaultAudioFrameSize = 2048;

struct AQCallbackStruct {
    platform::AudioStreamBasicDescription mDataFormat;
    std::unique_ptr<platform::AudioInputQueue> queue;
    std::array<platform::AudioQueueBuffer*, kAudioQueueBufferCount> mBuffers{};
    uint32_t frameSize = kDefaultAudioFrameSize;
};

class RVAudioRecorder : public std::enable_shared_from_this<RVAudioRecorder> {
public:
    // Runs on the queue's thread with the captured bytes; they are reused once it returns.
    using DataOutBlock = std::function<void(std::span<const uint8_t> bytes)>;

    static std::shared_ptr<RVAudioRecorder> recoderWithBlock(DataOutBlock block);
    ~RVAudioRecorder();
    RVAudioRecorder(const RVAudioRecorder&) = delete;
    RVAudioRecorder& operator=(const RVAudioRecorder&) = delete;

    // 44,100 Hz, one channel, 16-bit signed packed linear PCM.
    const platform::AudioStreamBasicDescription* getAudioDescription() const { return &aqc_.mDataFormat; }

    // Makes the input queue with three buffers of `size` bytes (2048 when 0) and sets up the
    // audio session. False when no input opens or a buffer cannot be made.
    [[nodiscard]] bool setupQueueWithBufferSize(uint64_t size);
    // The same with `source` in place of the platform's current one.
    [[nodiscard]] bool setupQueueWithBufferSize(uint64_t size, const platform::AudioInputSource& source);
    // Why the last set-up found no input: FFmpeg's negative error; 0 when it found one.
    int setupError() const { return setupError_; }
    bool start();
    bool stop();
    bool pause();

    bool muted() const { return muted_.load(); }
    void setMuted(bool muted) { muted_.store(muted); }
    // Held weakly: a delegate that is gone is not called.
    std::shared_ptr<RVAudioRecorderDelegate> delegate() const;
    void setDelegate(std::weak_ptr<RVAudioRecorderDelegate> delegate);

private:
    struct Private {};

public:
    RVAudioRecorder(Private, DataOutBlock block);

private:
    void setupAudioSession();
    void handleInputBuffer(platform::AudioInputQueue& queue, platform::AudioQueueBuffer* buffer, uint32_t packets);
    void processAudioBuffer(uint8_t* bytes, uint32_t size, platform::AudioInputQueue& queue);
    void audioSessionDidChangeInterruptionType(const platform::Notification& notification);
    void sessionDidRouteChange(const platform::Notification& notification);
    void stopObserving();
    // Logs the missing queue for `method` when there is none.
    bool hasQueue(const char* method) const;

    AQCallbackStruct aqc_;
    DataOutBlock dataOutBlk_;
    int setupError_ = 0;
    std::atomic<bool> muted_{false};
    mutable std::mutex mutex_;  // guards what follows
    std::weak_ptr<RVAudioRecorderDelegate> delegate_;
    platform::NotificationCenter::Token interruptionObserver_ = 0;
    platform::NotificationCenter::Token routeObserver_ = 0;
};
