// The platform's audio input queue: linear PCM captured on the queue's own thread into buffers
// that the client allocates and enqueues; each filled buffer goes to the input callback, which
// enqueues it again when done. Capture runs through libavdevice: PulseAudio's default source,
// else ALSA's default device; or a tone or silence that only code can choose, made here and paced
// by its samples.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Core/AVHandles.h"

namespace platform {

inline constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;

struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    uint32_t mFormatID = 0;
    uint32_t mFormatFlags = 0;
    uint32_t mBytesPerPacket = 0;
    uint32_t mFramesPerPacket = 0;
    uint32_t mBytesPerFrame = 0;
    uint32_t mChannelsPerFrame = 0;
    uint32_t mBitsPerChannel = 0;
    uint32_t mReserved = 0;
};

// Where an input queue takes its sound from. Only code picks one (a test, the driver's flag);
// nothing read from a setting or from outside input ever becomes a capture graph.
struct AudioInputSource {
    enum class Kind {
        Microphone,  // PulseAudio's default source, else ALSA's default device
        Pulse,
        Alsa,
        TestTone,  // a sine of toneFrequency Hz at toneVolume times the generator's level
        Silence,
    };
    Kind kind = Kind::Microphone;
    int toneFrequency = 1000;
    double toneVolume = 1.0;

    static AudioInputSource testTone(int frequency, double volume) { return {Kind::TestTone, frequency, volume}; }
    // Sound from a device, quiet as microphones are; generated sound is made at the level a
    // recording should hold it.
    bool captured() const { return kind == Kind::Microphone || kind == Kind::Pulse || kind == Kind::Alsa; }
};

// The source the next input queues open; the microphone unless code chose another.
void setAudioInputSource(const AudioInputSource& source);
AudioInputSource audioInputSource();

// Peak of the test tone at volume 1, in 16-bit sample units (the generator's level, 1/8 of
// full scale).
inline constexpr double kTestTonePeak = 32768.0 / 8;

struct AudioQueueBuffer {
    const uint32_t mAudioDataBytesCapacity;
    uint8_t* const mAudioData;
    uint32_t mAudioDataByteSize = 0;  // bytes captured into it
};

class AudioInputQueue;
// buffer holds packetCount packets (mAudioDataByteSize bytes); 0 packets hands an unused buffer back.
using AudioQueueInputCallback =
    std::function<void(AudioInputQueue& queue, AudioQueueBuffer* buffer, uint32_t packetCount)>;

// Errors: negative FFmpeg error numbers.
class AudioInputQueue {
public:
    // Opens the current input source once to prove that it delivers the format (16-bit signed
    // packed PCM, one or two channels), then closes it again: capture opens it afresh at each
    // start, so no sound from before a start is ever delivered. Null with *status set when the
    // format is another or no device opens.
    [[nodiscard]] static std::unique_ptr<AudioInputQueue> newInput(const AudioStreamBasicDescription& format,
                                                                   AudioQueueInputCallback callback,
                                                                   int* status = nullptr);
    // The same from `source` in place of the current one.
    [[nodiscard]] static std::unique_ptr<AudioInputQueue> newInput(const AudioStreamBasicDescription& format,
                                                                   AudioQueueInputCallback callback, int* status,
                                                                   const AudioInputSource& source);
    // Disposes at once: stops capture (the callback is not called again) and frees the buffers.
    ~AudioInputQueue();
    AudioInputQueue(const AudioInputQueue&) = delete;
    AudioInputQueue& operator=(const AudioInputQueue&) = delete;

    // The buffer stays the queue's and lives until the queue is disposed.
    [[nodiscard]] int allocateBuffer(uint32_t byteCapacity, AudioQueueBuffer** buffer);
    // Hands a buffer (back) to the queue to be filled; safe from the input callback.
    [[nodiscard]] int enqueueBuffer(AudioQueueBuffer* buffer);

    // Opens the source and starts filling buffers on the queue's thread.
    [[nodiscard]] int start();
    // Ends capture and waits for the queue's thread; the buffer in hand and what it holds go
    // back to the callback with 0 packets. Not from the input callback.
    int stop();
    // Ends capture like stop but keeps the buffer in hand, to be filled further by the next start.
    int pause();
    // Hands the buffer being filled to the callback now, with what it holds so far.
    int flush();

    bool isRunning() const { return running_.load(); }
    size_t enqueuedBufferCount() const;
    // The device the queue captures from ("pulse", "alsa", or "generated" for the tone and
    // silence).
    const char* deviceName() const;

private:
    struct Device;
    struct Slot;
    AudioInputQueue(const AudioStreamBasicDescription& format, AudioQueueInputCallback callback,
                    const AudioInputSource& source);
    [[nodiscard]] int openDevice(AudioInputSource::Kind kind, uint32_t fragmentBytes);
    void captureLoop();
    void deliver(AudioQueueBuffer* buffer, uint32_t packets);
    uint32_t usableBytes(const AudioQueueBuffer& buffer) const;
    void endCapture(bool handBack);

    const AudioStreamBasicDescription format_;
    const AudioQueueInputCallback callback_;
    const AudioInputSource source_;
    AudioInputSource::Kind deviceKind_ = AudioInputSource::Kind::Microphone;  // what newInput found

    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::deque<AudioQueueBuffer*> enqueued_;
    bool flushRequested_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex controlMutex_;  // one start, stop, pause or flush at a time

    // Touched by the capture thread while it runs, otherwise under controlMutex_.
    std::unique_ptr<Device> device_;
    AudioQueueBuffer* inHand_ = nullptr;
    AVPacketPtr pending_;
    int pendingOffset_ = 0;
};

}  // namespace platform
