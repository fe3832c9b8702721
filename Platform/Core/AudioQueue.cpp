/*
 * Captures 16-bit PCM into client buffers on a thread the queue owns. newInput checks the format
 * and tries the wanted source kinds in order. It keeps the first kind that opens, then closes it
 * again. start reopens that kind and launches captureLoop. The loop takes enqueued buffers one at
 * a time, copies packets from the device or a ToneGenerator into the buffer in hand, and hands
 * each full buffer to the callback. mutex_ and cond_ guard the enqueued list, the flush request
 * and the stop flag that callers and the loop share. controlMutex_ serialises start, stop, pause,
 * flush and the destructor.
 */
#include "AudioQueue.h"

#include "KitLog.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>
#include <dlfcn.h>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace platform {
namespace {

// The process-wide source that queues opened later start from; it is read and written only under
// sourceMutex, so a caller on another thread always gets a whole copy.
std::mutex sourceMutex;
AudioInputSource currentSource;

// Upper bound on one buffer's capacity: 16 << 20 is 16,777,216 bytes.
constexpr uint32_t kLargestBuffer = 16u << 20;
constexpr const char* kGeneratedDeviceName = "generated";

// FFmpeg's free functions take a pointer to the pointer, so these adapters let unique_ptr release
// contexts and dictionaries.
struct AVFormatInputDeleter {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct AVDictionaryDeleter {
    void operator()(AVDictionary* dict) const { av_dict_free(&dict); }
};

// Only packed signed 16-bit linear PCM passes, mono or stereo, one frame per packet, at a
// whole-number rate from 8000 to 192000. For example, stereo needs mBytesPerFrame and
// mBytesPerPacket of 4, and a rate of 44100.5 fails the floor test.
bool supported(const AudioStreamBasicDescription& f)
{
    const uint32_t needed = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    return f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & needed) == needed && f.mBitsPerChannel == 16
           && (f.mChannelsPerFrame == 1 || f.mChannelsPerFrame == 2) && f.mBytesPerFrame == 2 * f.mChannelsPerFrame
           && f.mFramesPerPacket == 1 && f.mBytesPerPacket == f.mBytesPerFrame && f.mSampleRate >= 8000
           && f.mSampleRate <= 192000 && f.mSampleRate == std::floor(f.mSampleRate);
}

// Generated sources hand on their sound in slices of this length, each once its last sample is
// due by the clock: paced like a device, with few wake-ups.
constexpr std::chrono::milliseconds kGeneratedSlice{100};

// ALSA's error lines for one thread go to a handler of its own (when no program-wide one is set);
// ALSA comes in with libavdevice, so its setter is looked up there and the build needs no ALSA
// headers.
using AlsaLocalErrorHandler = void (*)(const char* file, int line, const char* function, int error, const char* format,
                                       va_list args);
using AlsaSetLocalErrorHandler = AlsaLocalErrorHandler (*)(AlsaLocalErrorHandler handler);

// An ALSA error line as ALSA would print it, handed to FFmpeg's log as a verbose line.
void alsaLineAsVerbose(const char* file, int line, const char* function, int, const char* format, va_list args)
{
    // vsnprintf cuts longer lines at the buffer's size and always terminates the text.
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    av_log(nullptr, AV_LOG_VERBOSE, "ALSA lib %s:%d:(%s) %s\n", file, line, function, text);
}

// While a capture device opens, the sound libraries' own lines about it (ALSA's, FFmpeg's
// device's) are verbose ones: a device that does not open is told once, in a sentence, by the
// queue's user.
class QuietDeviceOpen {
public:
    // When dlsym finds no setter, nothing is swapped here and the destructor has nothing to
    // restore.
    QuietDeviceOpen()
    {
        if (setAlsaHandler_)
            previous_ = setAlsaHandler_(alsaLineAsVerbose);
    }
    // Puts back whatever handler was in place before the open, so nesting and other users keep
    // theirs.
    ~QuietDeviceOpen()
    {
        if (setAlsaHandler_)
            setAlsaHandler_(previous_);
    }
    QuietDeviceOpen(const QuietDeviceOpen&) = delete;
    QuietDeviceOpen& operator=(const QuietDeviceOpen&) = delete;

private:
    QuietLibraryMessages ffmpeg_;
    // Looked up among all loaded libraries each time a guard is made; null when no loaded library
    // has the symbol.
    const AlsaSetLocalErrorHandler setAlsaHandler_ =
        reinterpret_cast<AlsaSetLocalErrorHandler>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_local"));
    AlsaLocalErrorHandler previous_ = nullptr;
};

// Every non-tone kind passes. A tone needs a frequency strictly between 0 and rate / 2, and a
// finite, non-negative volume. At 48000 Hz, 23999 is accepted and 24000 is rejected.
bool validTone(const AudioInputSource& source, int rate)
{
    return source.kind != AudioInputSource::Kind::TestTone
           || (source.toneFrequency > 0 && source.toneFrequency < rate / 2 && std::isfinite(source.toneVolume)
               && source.toneVolume >= 0);
}

}  // namespace

void setAudioInputSource(const AudioInputSource& source)
{
    std::lock_guard lock(sourceMutex);
    currentSource = source;
}

AudioInputSource audioInputSource()
{
    std::lock_guard lock(sourceMutex);
    return currentSource;
}

// The test tone or silence, made here and paced by the samples made: slice k is ready once the
// clock has passed the end of its sound. A tone of whole hertz repeats after rate / gcd(frequency,
// rate) samples: one period is worked out once and copied.
struct ToneGenerator {
    // One slice is rate × 100 / 1000 frames, at least 1. At 48000 Hz that is 4800 frames.
    ToneGenerator(const AudioInputSource& source, int sampleRate, int channelCount)
        : rate(sampleRate),
          channels(channelCount),
          sliceSamples(std::max<int64_t>(1, int64_t(sampleRate) * kGeneratedSlice.count() / 1000)),
          start(std::chrono::steady_clock::now())
    {
        if (source.kind != AudioInputSource::Kind::TestTone)
            return;  // silence
        const int frequency = source.toneFrequency;
        const double amplitude = kTestTonePeak * source.toneVolume;
        // For example, 1000 Hz at 48000 gives gcd 1000 and a 48-sample period; 441 Hz at 44100
        // gives gcd 441 and a period of 100.
        period.resize(size_t(sampleRate / std::gcd(frequency, sampleRate)));
        for (size_t i = 0; i < period.size(); ++i) {
            const double phase = 2 * M_PI * double(frequency) * double(i) / sampleRate;
            // lrint rounds to the nearest integer and the clamp keeps the result in 16-bit range,
            // which matters once volume × kTestTonePeak exceeds full scale.
            period[i] =
                static_cast<int16_t>(std::clamp<long>(std::lrint(amplitude * std::sin(phase)), INT16_MIN, INT16_MAX));
        }
    }

    // The slice becomes due when the clock reaches the end of its sound, counted from start rather
    // than from the last wake-up, so lateness never accumulates. With made 4800, a slice of 4800
    // and rate 48000, that is 0.2 s after start.
    std::chrono::steady_clock::time_point nextReady() const
    {
        const double seconds = double(made + sliceSamples) / rate;
        return start
               + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(seconds));
    }

    // The next slice as 16-bit interleaved PCM, in a buffer made once and referenced by `packet`
    // (which must be handed back, unreferenced, before the next slice).
    int fill(AVPacket* packet)
    {
        // The packet buffer is made on the first fill and reused. Its size is frames × channels ×
        // 2 bytes, so 4800 stereo frames take 19200 bytes.
        if (!slice) {
            slice.reset(av_packet_alloc());
            if (!slice)
                return AVERROR(ENOMEM);
            if (int error = av_new_packet(slice.get(), int(sliceSamples) * channels * 2); error < 0)
                return error;
        }
        // av_packet_make_writable copies only when another reference still holds the buffer; the
        // loop unrefs pending_ before each fill, so normally no copy is made.
        if (int error = av_packet_make_writable(slice.get()); error < 0)
            return error;
        auto* out = reinterpret_cast<int16_t*>(slice->data);
        if (period.empty()) {
            std::fill_n(out, sliceSamples * channels, int16_t{0});
        } else {
            // Resumes the period where the last slice stopped. With a 48-sample period, made 4800
            // gives 4800 % 48 = 0.
            size_t at = size_t(made % int64_t(period.size()));
            for (int64_t i = 0; i < sliceSamples; ++i) {
                // Interleaved output: each channel gets the same sample of a frame.
                for (int c = 0; c < channels; ++c)
                    *out++ = period[at];
                at = at + 1 == period.size() ? 0 : at + 1;
            }
        }
        made += sliceSamples;
        // The caller's packet gets a new reference to the shared buffer, not a copy.
        return av_packet_ref(packet, slice.get());
    }

    const int rate;
    const int channels;
    const int64_t sliceSamples;
    const std::chrono::steady_clock::time_point start;
    std::vector<int16_t> period;  // one period of the tone; empty for silence
    int64_t made = 0;
    AVPacketPtr slice;
};

// openDevice sets either context or generator, never both.
struct AudioInputQueue::Device {
    std::unique_ptr<AVFormatContext, AVFormatInputDeleter> context;  // a capture device
    std::unique_ptr<ToneGenerator> generator;                        // or a generated source
    const char* name = "";
};

// bytes owns the storage and buffer points into it. slots_ holds unique_ptrs, so the address
// handed out stays put as slots_ grows.
struct AudioInputQueue::Slot {
    explicit Slot(uint32_t capacity) : bytes(capacity), buffer{capacity, bytes.data()} {}
    std::vector<uint8_t> bytes;
    AudioQueueBuffer buffer;
};

// pending_ can be null if allocation fails; newInput checks it before use.
AudioInputQueue::AudioInputQueue(const AudioStreamBasicDescription& format, AudioQueueInputCallback callback,
                                 const AudioInputSource& source)
    : format_(format), callback_(std::move(callback)), source_(source), pending_(av_packet_alloc())
{}

std::unique_ptr<AudioInputQueue> AudioInputQueue::newInput(const AudioStreamBasicDescription& format,
                                                           AudioQueueInputCallback callback, int* status)
{
    return newInput(format, std::move(callback), status, audioInputSource());
}

std::unique_ptr<AudioInputQueue> AudioInputQueue::newInput(const AudioStreamBasicDescription& format,
                                                           AudioQueueInputCallback callback, int* status,
                                                           const AudioInputSource& source)
{
    auto fail = [status](int error) {
        if (status)
            *status = error;
        return nullptr;
    };
    if (!supported(format) || !callback)
        return fail(AVERROR(EINVAL));
    std::unique_ptr<AudioInputQueue> queue(new AudioInputQueue(format, std::move(callback), source));
    if (!queue->pending_)
        return fail(AVERROR(ENOMEM));

    using Kind = AudioInputSource::Kind;
    const Kind wanted = queue->source_.kind;
    int error = AVERROR(ENODEV);
    // Pulse is tried before Alsa. Microphone matches both, and every other kind matches only
    // itself. error keeps the last failure, so a wanted Alsa that fails reports ALSA's error.
    for (Kind kind : {Kind::Pulse, Kind::Alsa, Kind::TestTone, Kind::Silence}) {
        if (wanted != kind && !(wanted == Kind::Microphone && (kind == Kind::Pulse || kind == Kind::Alsa)))
            continue;
        error = queue->openDevice(kind, 0);
        if (error == 0) {
            queue->deviceKind_ = kind;
            // The device is closed right after it proves the format; only the kind is kept, and
            // start opens it again.
            queue->device_.reset();
            break;
        }
    }
    if (error < 0)
        return fail(error);
    if (status)
        *status = 0;
    return queue;
}

int AudioInputQueue::openDevice(AudioInputSource::Kind kind, uint32_t fragmentBytes)
{
    // call_once registers the devices once per process, even with queues made on several threads.
    static std::once_flag registered;
    std::call_once(registered, [] { avdevice_register_all(); });

    using Kind = AudioInputSource::Kind;
    const int rate = static_cast<int>(format_.mSampleRate);
    const int channels = static_cast<int>(format_.mChannelsPerFrame);
    auto device = std::make_unique<Device>();
    std::string url = "default";
    AVDictionary* rawOptions = nullptr;
    // Captured sources ask for the exact rate and channel count. PulseAudio also gets a fragment
    // size from the first buffer, so reads tend to match buffer fills.
    if (kind == Kind::Pulse || kind == Kind::Alsa) {
        device->name = kind == Kind::Pulse ? "pulse" : "alsa";
        av_dict_set_int(&rawOptions, "sample_rate", rate, 0);
        av_dict_set_int(&rawOptions, "channels", channels, 0);
        if (kind == Kind::Pulse) {
            av_dict_set(&rawOptions, "name", "Lumacap", 0);
            av_dict_set(&rawOptions, "stream_name", "microphone", 0);
            if (fragmentBytes > 0)
                av_dict_set_int(&rawOptions, "fragment_size", fragmentBytes, 0);
        }
    } else {
        // Generated kinds need no FFmpeg device and return here once the tone is valid.
        if (!validTone(source_, rate))
            return AVERROR(EINVAL);
        device->name = kGeneratedDeviceName;
        device->generator = std::make_unique<ToneGenerator>(source_, rate, channels);
        device_ = std::move(device);
        return 0;
    }
    std::unique_ptr<AVDictionary, AVDictionaryDeleter> options(rawOptions);
    const AVInputFormat* inputFormat = av_find_input_format(device->name);
    if (!inputFormat)
        return AVERROR_DEMUXER_NOT_FOUND;

    AVFormatContext* context = avformat_alloc_context();
    if (!context)
        return AVERROR(ENOMEM);
    // The interrupt callback makes a blocking open or read return once stopping_ is set; a lambda
    // without captures converts to the plain function pointer FFmpeg wants.
    context->interrupt_callback.callback = [](void* stopping) {
        return static_cast<const std::atomic<bool>*>(stopping)->load() ? 1 : 0;
    };
    context->interrupt_callback.opaque = &stopping_;
    // On return the dictionary holds the options the device did not use; it is handed back to
    // options so it is freed on every path.
    AVDictionary* passed = options.release();
    int error = 0;
    {
        QuietDeviceOpen quiet;
        error = avformat_open_input(&context, url.c_str(), inputFormat, &passed);  // frees context on failure
    }
    options.reset(passed);
    if (error < 0)
        return error;
    // From here on, device owns the context, so each early return below closes it.
    device->context.reset(context);
    if (context->nb_streams != 1)
        return AVERROR(EINVAL);
    const AVCodecParameters* par = context->streams[0]->codecpar;
    // AV_NE picks the host's byte order, so only native-endian 16-bit PCM at the asked rate and
    // channel count, in a single stream, is accepted.
    const AVCodecID expected = AV_NE(AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_S16LE);
    if (par->codec_type != AVMEDIA_TYPE_AUDIO || par->codec_id != expected || par->sample_rate != rate
        || par->ch_layout.nb_channels != channels)
        return AVERROR(EINVAL);
    device_ = std::move(device);
    return 0;
}

// endCapture(false) neither hands back the buffer in hand nor calls the callback.
AudioInputQueue::~AudioInputQueue()
{
    std::lock_guard control(controlMutex_);
    endCapture(false);
}

int AudioInputQueue::allocateBuffer(uint32_t byteCapacity, AudioQueueBuffer** buffer)
{
    // The capacity must hold at least one frame and at most kLargestBuffer bytes.
    if (!buffer || byteCapacity < format_.mBytesPerFrame || byteCapacity > kLargestBuffer)
        return AVERROR(EINVAL);
    auto slot = std::make_unique<Slot>(byteCapacity);
    std::lock_guard lock(mutex_);
    *buffer = &slot->buffer;
    slots_.push_back(std::move(slot));
    return 0;
}

int AudioInputQueue::enqueueBuffer(AudioQueueBuffer* buffer)
{
    {
        std::lock_guard lock(mutex_);
        // Buffers from another queue, and buffers already waiting, are refused.
        const bool ours = std::any_of(slots_.begin(), slots_.end(), [buffer](auto& s) { return &s->buffer == buffer; });
        if (!ours || std::find(enqueued_.begin(), enqueued_.end(), buffer) != enqueued_.end())
            return AVERROR(EINVAL);
        enqueued_.push_back(buffer);
    }
    // Notifies after the lock is released so the woken loop does not block on it at once.
    cond_.notify_all();
    return 0;
}

size_t AudioInputQueue::enqueuedBufferCount() const
{
    std::lock_guard lock(mutex_);
    return enqueued_.size();
}

const char* AudioInputQueue::deviceName() const
{
    switch (deviceKind_) {
    case AudioInputSource::Kind::Pulse: return "pulse";
    case AudioInputSource::Kind::Alsa: return "alsa";
    default: return kGeneratedDeviceName;
    }
}

// Capacity rounded down to whole frames: 1001 bytes of stereo at 4 bytes a frame gives 1000.
uint32_t AudioInputQueue::usableBytes(const AudioQueueBuffer& buffer) const
{
    return buffer.mAudioDataBytesCapacity - buffer.mAudioDataBytesCapacity % format_.mBytesPerFrame;
}

void AudioInputQueue::deliver(AudioQueueBuffer* buffer, uint32_t packets)
{
    callback_(*this, buffer, packets);
}

int AudioInputQueue::start()
{
    std::lock_guard control(controlMutex_);
    if (running_)
        return 0;
    // A loop that broke off on a read error leaves running_ false but its thread still joinable.
    if (thread_.joinable())  // a capture that ended by itself
        thread_.join();
    uint32_t fragment = 0;
    {
        std::lock_guard lock(mutex_);
        // Zero when no buffer is allocated yet, which leaves the fragment size unset.
        if (!slots_.empty())
            fragment = usableBytes(slots_.front()->buffer);
    }
    // Cleared before the open because the interrupt callback reads it during avformat_open_input.
    stopping_ = false;
    if (int error = openDevice(deviceKind_, fragment); error < 0)
        return error;
    running_ = true;
    thread_ = std::thread([this] { captureLoop(); });
    return 0;
}

int AudioInputQueue::stop()
{
    std::lock_guard control(controlMutex_);
    endCapture(true);
    return 0;
}

int AudioInputQueue::pause()
{
    std::lock_guard control(controlMutex_);
    endCapture(false);
    return 0;
}

void AudioInputQueue::endCapture(bool handBack)
{
    // stopping_ is set under mutex_ so the loop's wait cannot miss it between test and sleep.
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cond_.notify_all();
        if (thread_.get_id() == std::this_thread::get_id())
            return;  // from the callback: the loop ends after it, and the next start joins it
        thread_.join();
    }
    running_ = false;
    device_.reset();
    if (!handBack)
        return;
    // Only stop discards the unread rest of the packet and the buffer in hand. pause keeps both,
    // so the next start continues copying where capture left off.
    av_packet_unref(pending_.get());
    pendingOffset_ = 0;
    if (AudioQueueBuffer* buffer = std::exchange(inHand_, nullptr)) {
        buffer->mAudioDataByteSize = 0;
        deliver(buffer, 0);
    }
}

int AudioInputQueue::flush()
{
    std::lock_guard control(controlMutex_);
    // With no capture running, a buffer in hand that holds bytes is delivered directly, after the
    // lock is dropped.
    std::unique_lock lock(mutex_);
    if (!running_) {
        AudioQueueBuffer* buffer =
            inHand_ && inHand_->mAudioDataByteSize > 0 ? std::exchange(inHand_, nullptr) : nullptr;
        lock.unlock();
        if (buffer)
            deliver(buffer, buffer->mAudioDataByteSize / format_.mBytesPerFrame);
        return 0;
    }
    // With capture running, the loop does the delivery; the wait ends when it clears the flag or
    // stops running.
    flushRequested_ = true;
    cond_.notify_all();
    cond_.wait(lock, [this] { return !flushRequested_ || !running_; });
    return 0;
}

void AudioInputQueue::captureLoop()
{
    const uint32_t frameBytes = format_.mBytesPerFrame;
    for (;;) {
        bool flushing = false;
        {
            std::unique_lock lock(mutex_);
            // Wakes for a stop, a flush, a buffer already in hand, or a newly enqueued buffer.
            cond_.wait(lock, [this] { return stopping_ || flushRequested_ || inHand_ || !enqueued_.empty(); });
            if (stopping_)
                break;
            flushing = flushRequested_;
            // A new buffer is taken only when none is in hand, and it starts empty.
            if (!flushing && !inHand_) {
                inHand_ = enqueued_.front();
                enqueued_.pop_front();
                inHand_->mAudioDataByteSize = 0;
            }
        }
        if (flushing) {
            // An empty buffer in hand stays in hand on flush instead of going back with 0 packets.
            if (inHand_ && inHand_->mAudioDataByteSize > 0) {
                AudioQueueBuffer* buffer = std::exchange(inHand_, nullptr);
                deliver(buffer, buffer->mAudioDataByteSize / frameBytes);
            }
            {
                std::lock_guard lock(mutex_);
                flushRequested_ = false;
            }
            cond_.notify_all();
            continue;
        }
        // The current packet is used up, so the next one is fetched before any copying.
        if (pendingOffset_ >= pending_->size) {
            av_packet_unref(pending_.get());
            pendingOffset_ = 0;
            if (ToneGenerator* generator = device_->generator.get()) {
                std::unique_lock lock(mutex_);
                // wait_until returns the predicate's value. True means a stop or flush came before
                // the slice was due, so the loop goes round without making it.
                if (cond_.wait_until(lock, generator->nextReady(), [this] { return stopping_ || flushRequested_; }))
                    continue;  // a stop or flush first
                lock.unlock();
                if (generator->fill(pending_.get()) < 0)
                    break;
                continue;
            }
            // Blocks until the device has data or the interrupt callback aborts the read.
            if (int error = av_read_frame(device_->context.get(), pending_.get()); error < 0) {
                // A read ended by stopping is expected and not logged.
                if (!stopping_) {
                    char text[AV_ERROR_MAX_STRING_SIZE] = {};
                    av_strerror(error, text, sizeof text);
                    av_log(nullptr, AV_LOG_ERROR, "audio input from %s ended: %s\n", device_->name, text);
                }
                break;
            }
            continue;  // look at stop and flush requests between reads
        }
        // A packet may span several buffers, and pendingOffset_ remembers how far it got. With
        // 1000 bytes of room and a 19200-byte packet, 1000 are copied and the offset becomes 1000.
        const uint32_t room = usableBytes(*inHand_) - inHand_->mAudioDataByteSize;
        const uint32_t count = std::min<uint32_t>(room, static_cast<uint32_t>(pending_->size - pendingOffset_));
        std::memcpy(inHand_->mAudioData + inHand_->mAudioDataByteSize, pending_->data + pendingOffset_, count);
        inHand_->mAudioDataByteSize += count;
        pendingOffset_ += static_cast<int>(count);
        // A buffer goes to the callback only when filled to its usable size; partial buffers leave
        // only by flush, stop or pause.
        if (inHand_->mAudioDataByteSize == usableBytes(*inHand_)) {
            AudioQueueBuffer* buffer = std::exchange(inHand_, nullptr);
            deliver(buffer, buffer->mAudioDataByteSize / frameBytes);
        }
    }
    {
        // running_ is cleared under mutex_ so a flush waiting on cond_ sees it and returns.
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    cond_.notify_all();
}

}  // namespace platform
