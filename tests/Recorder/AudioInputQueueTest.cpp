/*
 * Tests an input queue that captures 16-bit PCM from a process-wide generated source (a test tone
 * or silence), together with the shared audio session. Each queue test sets the source with
 * setAudioInputSource before calling newInput, because a tone the generator cannot make already
 * makes newInput fail. Buffers are allocated and enqueued before start. The ToneQueue callback
 * logs each delivery that has packets and enqueues the buffer again, so the same few buffers
 * rotate for as long as capture runs. The tests then check the captured samples, the empty
 * handback on stop, flushing while running and while paused, refusals of bad formats and buffers,
 * and the session's settings and notifications.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "Platform/Core/AudioQueue.h"
#include "Platform/Core/AudioSession.h"
#include "Platform/Core/NotificationCenter.h"
#include "Polling.h"
#include "tests/Recorder/AudioTestSupport.h"

using namespace platform;
using audiotest::DeliveryLog;

namespace {

// Packed signed 16-bit linear PCM, one frame per packet; for two channels the bytes per frame and
// per packet are both 4.
AudioStreamBasicDescription pcm16(double rate, uint32_t channels)
{
    AudioStreamBasicDescription f;
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = f.mBytesPerFrame = 2 * channels;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 16;
    return f;
}

// A queue over the test tone whose callback records what it gets and enqueues the buffer again.
struct ToneQueue {
    explicit ToneQueue(AudioInputSource source = AudioInputSource::testTone(440, 1.0))
    {
        setAudioInputSource(source);
        // Starts at 1 rather than 0, so the check below proves that newInput actually wrote a
        // success status.
        int status = 1;
        queue = AudioInputQueue::newInput(
            pcm16(44100, 1),
            [this](AudioInputQueue& q, AudioQueueBuffer* buffer, uint32_t packets) {
                {
                    std::lock_guard lock(mutex);
                    // Every callback is recorded here, including the zero-packet one that stop
                    // hands back; only callbacks with packets reach the log, so the log holds
                    // nothing but captured sound.
                    calls.push_back({buffer, packets, buffer->mAudioDataByteSize});
                }
                if (packets > 0)
                    log.add({buffer->mAudioData, buffer->mAudioDataByteSize});
                // Enqueuing again from inside the callback keeps the buffer in rotation; without
                // it each buffer would be delivered once and capture would stall.
                EXPECT_EQ(q.enqueueBuffer(buffer), 0);
            },
            &status);
        EXPECT_EQ(status, 0);
    }
    // Clears the process-wide source so the next test does not inherit this one's tone.
    ~ToneQueue() { setAudioInputSource({}); }

    std::vector<AudioQueueBuffer*> addBuffers(int count, uint32_t bytes)
    {
        std::vector<AudioQueueBuffer*> added;
        for (int i = 0; i < count; ++i) {
            AudioQueueBuffer* buffer = nullptr;
            EXPECT_EQ(queue->allocateBuffer(bytes, &buffer), 0);
            EXPECT_EQ(queue->enqueueBuffer(buffer), 0);
            added.push_back(buffer);
        }
        return added;
    }
    struct Call {
        AudioQueueBuffer* buffer;
        uint32_t packets;
        uint32_t bytes;
    };
    // Returns a copy taken under the lock, because the callback appends from the queue's thread.
    std::vector<Call> callsSoFar()
    {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::mutex mutex;
    std::vector<Call> calls;
    DeliveryLog log;
    std::unique_ptr<AudioInputQueue> queue;
};

}  // namespace

// The tone comes through sample-exact: the right pitch and level, and no sample lost or
// repeated where one buffer ends and the next begins.
TEST(AudioInputQueue, TestToneArrivesWholeAtItsPitchAndLevel)
{
    struct Case {
        int frequency;
        double volume;
        uint32_t bufferBytes;
    };
    // The last case uses 1002 bytes (501 samples), a size that is not a power of two, so buffer
    // boundaries fall at varying points in the tone's period.
    for (const Case& c : {Case{440, 1.0, 2048}, Case{1000, 0.02, 4096}, Case{3000, 0.5, 1002}}) {
        SCOPED_TRACE(testing::Message() << c.frequency << " Hz at " << c.volume << ", " << c.bufferBytes << " bytes");
        ToneQueue t(AudioInputSource::testTone(c.frequency, c.volume));
        ASSERT_TRUE(t.queue);
        EXPECT_STREQ(t.queue->deviceName(), "generated");
        auto buffers = t.addBuffers(3, c.bufferBytes);
        ASSERT_EQ(t.queue->start(), 0);
        // For 2048-byte buffers: 22050 * 2 / 2048 = 21, plus 4 gives 25 deliveries, about 25 *
        // 1024 samples or 0.58 s at 44100 Hz.
        const size_t wanted = 22050 * 2 / c.bufferBytes + 4;  // half a second and a bit
        ASSERT_TRUE(t.log.waitFor(wanted));
        EXPECT_EQ(t.queue->stop(), 0);

        auto deliveries = t.log.take();
        std::set<const uint8_t*> seen;
        for (auto& d : deliveries) {
            // The mask rounds the size down to whole two-byte samples; for these even sizes it
            // equals the size, so every delivery is a full buffer.
            EXPECT_EQ(d.bytes.size(), c.bufferBytes & ~1u);  // whole samples, buffer filled
            seen.insert(d.address);
        }
        EXPECT_EQ(seen.size(), 3u);  // the three buffers take turns
        const auto m = audiotest::measureTone(audiotest::joinSamples(deliveries), 44100);
        EXPECT_NEAR(m.frequency, c.frequency, c.frequency * 0.002);
        EXPECT_LT(m.worstPeriodError, 1.0);
        // The expected peak scales with volume, for example kTestTonePeak * 0.02 for the 1000 Hz
        // case; the tolerance is 1% plus one unit for rounding, and a sine's RMS is peak / √2.
        const double peak = kTestTonePeak * c.volume;
        EXPECT_NEAR(m.peak, peak, peak * 0.01 + 1);
        EXPECT_NEAR(m.rms, peak / std::sqrt(2.0), peak * 0.01 + 1);
        for (auto* buffer : buffers)
            EXPECT_EQ(buffer->mAudioDataBytesCapacity, c.bufferBytes);
    }
}

// Stop gives back the buffer being filled, empty and with 0 packets; a callback that enqueues
// it again leaves every buffer queued for the next start.
TEST(AudioInputQueue, StopHandsBackTheBufferInHandWithNoPackets)
{
    ToneQueue t;
    ASSERT_TRUE(t.queue);
    // 44100 * 2 * 30 = 2,646,000 bytes, which is thirty seconds of mono 16-bit sound.
    t.addBuffers(1, 44100 * 2 * 30);  // thirty seconds: never full during this test
    ASSERT_EQ(t.queue->start(), 0);
    // Waits until the queue has taken the single buffer in hand, so that stop has a buffer to
    // return.
    lumacap_test::pollUntil([&] { return t.queue->enqueuedBufferCount() == 0; });
    ASSERT_EQ(t.queue->enqueuedBufferCount(), 0u);
    EXPECT_EQ(t.queue->stop(), 0);

    auto calls = t.callsSoFar();
    ASSERT_EQ(calls.size(), 1u);
    // Stop's callback carries zero packets and zero bytes, so nothing is logged, and the
    // re-enqueue leaves the queue's count at 1.
    EXPECT_EQ(calls[0].packets, 0u);
    EXPECT_EQ(calls[0].bytes, 0u);
    EXPECT_EQ(t.log.size(), 0u);
    EXPECT_EQ(t.queue->enqueuedBufferCount(), 1u);
    EXPECT_FALSE(t.queue->isRunning());
}

// Flush hands on what the buffer in hand holds so far, from the queue's thread while it runs and
// from the caller's once paused (pause keeps the buffer in hand).
TEST(AudioInputQueue, FlushHandsOnAPartBufferAndPauseKeepsIt)
{
    ToneQueue t;
    ASSERT_TRUE(t.queue);
    t.addBuffers(1, 44100 * 2 * 30);
    ASSERT_EQ(t.queue->start(), 0);
    // Flushes every 50 ms for up to 10 s, because the tone arrives a tenth of a second at a time
    // and an early flush may find the buffer still empty.
    for (int i = 0; i < 200 && t.log.size() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(t.queue->flush(), 0);
    }
    auto flushed = t.log.take();
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_GT(flushed[0].bytes.size(), 0u);
    EXPECT_EQ(flushed[0].bytes.size() % 2, 0u);
    EXPECT_NEAR(audiotest::measureTone(audiotest::toSamples(flushed[0].bytes), 44100).peak, kTestTonePeak, 42);

    // Paused with sound in hand, then flushed while paused: the caller's thread gets it. The
    // generated tone comes a tenth of a second at a time: each start waits longer than that.
    lumacap_test::pollUntil([&] { return t.queue->enqueuedBufferCount() == 0; });
    // Sleeping 250 ms, longer than one tenth-second chunk, gives each run time to capture
    // something; pause keeps the buffer, so the flush hands it on from this thread. Up to 20 tries
    // are allowed.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(t.queue->pause(), 0);
        EXPECT_FALSE(t.queue->isRunning());
        EXPECT_EQ(t.queue->flush(), 0);
        if (t.log.size() > 0)
            break;
        ASSERT_EQ(t.queue->start(), 0);  // nothing captured yet: go on
    }
    auto paused = t.log.take();
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_GT(paused[0].bytes.size(), 0u);
    EXPECT_EQ(t.queue->stop(), 0);
}

TEST(AudioInputQueue, RefusesFormatsAndBuffersItCannotFill)
{
    setAudioInputSource(AudioInputSource::testTone(440, 1.0));
    auto noop = [](AudioInputQueue&, AudioQueueBuffer*, uint32_t) {};
    AudioStreamBasicDescription floatFormat = pcm16(44100, 1);
    // Replaces both the signed-integer and packed flags with the value 1.
    floatFormat.mFormatFlags = 1;  // float
    AudioStreamBasicDescription eightBit = pcm16(44100, 1);
    eightBit.mBitsPerChannel = 8;
    AudioStreamBasicDescription sixChannels = pcm16(44100, 6);
    AudioStreamBasicDescription noRate = pcm16(0, 1);
    // Each of the four formats must be refused with AVERROR(EINVAL) and no queue returned.
    for (const auto& format : {floatFormat, eightBit, sixChannels, noRate}) {
        int status = 0;
        EXPECT_EQ(AudioInputQueue::newInput(format, noop, &status), nullptr);
        EXPECT_EQ(status, AVERROR(EINVAL));
    }
    int status = 0;
    // A null callback is refused as well.
    EXPECT_EQ(AudioInputQueue::newInput(pcm16(44100, 1), nullptr, &status), nullptr);

    // A tone the generator cannot make.
    setAudioInputSource(AudioInputSource::testTone(30000, 1.0));
    EXPECT_EQ(AudioInputQueue::newInput(pcm16(44100, 1), noop, &status), nullptr);
    EXPECT_LT(status, 0);

    setAudioInputSource(AudioInputSource::testTone(440, 1.0));
    auto queue = AudioInputQueue::newInput(pcm16(44100, 1), noop, &status);
    ASSERT_TRUE(queue);
    AudioQueueBuffer* buffer = nullptr;
    EXPECT_LT(queue->allocateBuffer(0, &buffer), 0);
    EXPECT_LT(queue->allocateBuffer(1, &buffer), 0);
    // 1u << 30 is 1 GiB; 0 and 1 byte are refused too, since they cannot hold a whole sample.
    EXPECT_LT(queue->allocateBuffer(1u << 30, &buffer), 0);
    ASSERT_EQ(queue->allocateBuffer(64, &buffer), 0);
    EXPECT_EQ(queue->enqueueBuffer(buffer), 0);
    // The buffer is already queued, so enqueuing it a second time must fail; the next check shows
    // that a buffer this queue never allocated is refused.
    EXPECT_LT(queue->enqueueBuffer(buffer), 0);  // already queued
    AudioQueueBuffer foreign{64, nullptr};
    EXPECT_LT(queue->enqueueBuffer(&foreign), 0);
    setAudioInputSource({});
}

TEST(AudioInputQueue, SilenceSourceGivesZeros)
{
    ToneQueue t({AudioInputSource::Kind::Silence});
    ASSERT_TRUE(t.queue);
    t.addBuffers(3, 2048);
    ASSERT_EQ(t.queue->start(), 0);
    // Four deliveries from three 2048-byte buffers means at least one buffer has been refilled
    // after being enqueued again.
    ASSERT_TRUE(t.log.waitFor(4));
    t.queue->stop();
    for (auto& d : t.log.take())
        EXPECT_TRUE(std::all_of(d.bytes.begin(), d.bytes.end(), [](uint8_t b) { return b == 0; }));
}

TEST(AudioSession, KeepsWhatItIsToldAndGrantsRecording)
{
    auto& session = AudioSession::sharedInstance();
    // The session is a shared singleton, so it is reset at the start and again at the end to keep
    // state from leaking between tests.
    session.reset();
    const AudioSessionPortDescription usb{AudioSessionPort::USBAudio, "USB", "usb-1"};
    const AudioSessionPortDescription other{AudioSessionPort::HeadsetMic, "Headset", "hs-1"};
    session.setAvailableInputs({usb});

    std::string error;
    EXPECT_TRUE(session.setCategory(AudioSessionCategory::PlayAndRecord, 5, &error));
    EXPECT_TRUE(session.setMode(AudioSessionMode::VoiceChat, &error));
    // HeadsetMic is not among the available inputs set above, so it is refused and an error
    // message is written.
    EXPECT_FALSE(session.setPreferredInput(other, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(session.setPreferredInput(usb, &error));
    EXPECT_FALSE(session.setPreferredSampleRate(0, &error));
    EXPECT_TRUE(session.setPreferredSampleRate(44100, &error));
    EXPECT_TRUE(session.setActive(true, 0, &error));
    EXPECT_EQ(session.category(), AudioSessionCategory::PlayAndRecord);
    EXPECT_EQ(session.categoryOptions(), 5u);
    EXPECT_EQ(session.mode(), AudioSessionMode::VoiceChat);
    EXPECT_EQ(session.preferredInput(), std::vector{usb});
    EXPECT_EQ(session.preferredSampleRate(), 44100);
    EXPECT_TRUE(session.isActive());

    int answers = 0;
    session.requestRecordPermission([&](bool granted) {
        EXPECT_TRUE(granted);
        ++answers;
    });
    // The permission callback has already run by the time requestRecordPermission returns.
    EXPECT_EQ(answers, 1);

    std::vector<uint64_t> interruptions, routes;
    auto& center = NotificationCenter::defaultCenter();
    auto a = center.addObserver(kAudioSessionInterruptionNotification, [&](const Notification& n) {
        interruptions.push_back(std::any_cast<AudioSessionInterruption>(n.object).type);
    });
    auto b = center.addObserver(kAudioSessionRouteChangeNotification, [&](const Notification& n) {
        routes.push_back(std::any_cast<AudioSessionRouteChange>(n.object).reason);
    });
    session.signalInterruption(kAudioSessionInterruptionTypeBegan);
    session.signalInterruption(kAudioSessionInterruptionTypeEnded);
    session.signalRouteChange(2);
    // The observers are removed before the assertions, so later notifications cannot reach these
    // locals once they have gone.
    center.removeObserver(a);
    center.removeObserver(b);
    // The interruption types are recorded in signal order, Began then Ended, which the test
    // expects as 1 and 0.
    EXPECT_EQ(interruptions, (std::vector<uint64_t>{1, 0}));
    EXPECT_EQ(routes, std::vector<uint64_t>{2});
    session.reset();
}
