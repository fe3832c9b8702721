/*
 * Exercises RVAudioRecorder with a test-tone input source and the shared AudioSession: the format
 * it describes, how its three capture buffers take turns carrying tone or zeros, refusals without
 * a queue or with an oversized buffer, interruption notifications, a weakly held delegate, and the
 * session set-up. The fixture resets the session singleton and installs the 440 Hz tone before
 * each test, then restores the default source and resets the session again, so no test inherits
 * another's state. Each delivery is kept in a DeliveryLog with its bytes and buffer address, and
 * log lines are captured to check the recorder's messages.
 */
#include <gtest/gtest.h>

#include <set>

#include "LumacapKit/RVAudioRecorder.h"
#include "Platform/Core/AudioSession.h"
#include "tests/Recorder/AudioTestSupport.h"

using namespace platform;
using audiotest::CapturedLog;
using audiotest::DeliveryLog;

namespace {

// The tone frequency set in SetUp and checked again by the frequency measurements.
constexpr int kToneHz = 440;

// Counts begin and end calls together in one counter; the interruption test expects it to stay at
// zero.
class CountingDelegate : public RVAudioRecorderDelegate {
public:
    void beginInterruption(RVAudioRecorder*) override { ++calls; }
    void endInterruption(RVAudioRecorder*) override { ++calls; }
    std::atomic<int> calls{0};
};

class RVAudioRecorderTest : public testing::Test {
protected:
    void SetUp() override
    {
        AudioSession::sharedInstance().reset();
        setAudioInputSource(AudioInputSource::testTone(kToneHz, 1.0));
    }
    // Without this the test tone would stay the input source for later tests in the same process.
    void TearDown() override
    {
        setAudioInputSource({});
        AudioSession::sharedInstance().reset();
    }
    // Every buffer the recorder hands on lands in `delivered`, so tests can check sizes, contents
    // and which buffer addresses were used.
    std::shared_ptr<RVAudioRecorder> makeRecorder()
    {
        return RVAudioRecorder::recoderWithBlock([this](std::span<const uint8_t> bytes) { delivered.add(bytes); });
    }

    CapturedLog log;
    DeliveryLog delivered;
};

// An empty vector also counts as all zero, which is why the buffer test separately requires each
// delivery to be non-empty.
bool allZero(const std::vector<uint8_t>& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

TEST_F(RVAudioRecorderTest, DescribesSixteenBitMonoAt44100)
{
    auto recorder = makeRecorder();
    const AudioStreamBasicDescription* d = recorder->getAudioDescription();
    EXPECT_EQ(d->mSampleRate, 44100.0);
    EXPECT_EQ(d->mFormatID, 0x6C70636Du);  // 'lpcm'
    EXPECT_EQ(d->mFormatFlags, 12u);
    EXPECT_EQ(d->mBytesPerPacket, 2u);
    EXPECT_EQ(d->mFramesPerPacket, 1u);
    EXPECT_EQ(d->mBytesPerFrame, 2u);
    EXPECT_EQ(d->mChannelsPerFrame, 1u);
    EXPECT_EQ(d->mBitsPerChannel, 16u);
    EXPECT_EQ(d->mReserved, 0u);
    recorder.reset();
    const auto lines = log.lines();
    // Exactly three lines: reading the description logs nothing, and the reset destroys the
    // recorder because the test holds its only pointer.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("AUDIO RECORDER ALLOC.\n"));
    EXPECT_TRUE(lines[1].ends_with("AUDIO RECORDER INIT.\n"));
    EXPECT_TRUE(lines[2].ends_with("AUDIO RECORDER DEALLOC!\n"));
    EXPECT_NE(lines[0].find("{+[RVAudioRecorder recoderWithBlock:]:"), std::string::npos);
}

// Three buffers of the asked size take turns; each reaches the callback full of the captured
// sound, or of zeros of the same count while muted. After a stop every buffer is back in the
// queue (the one in hand comes back with 0 packets and is passed on to nobody), so a second
// start captures with all three again.
TEST_F(RVAudioRecorderTest, BuffersOfTheAskedSizeTakeTurnsMutedOrNot)
{
    struct Case {
        uint64_t askedSize;
        bool muted;
        size_t bufferBytes;
    };
    // An asked size of 0 yields 2048-byte buffers, while 4096 yields 4096-byte buffers; each size
    // is run both muted and unmuted.
    for (const Case& c : {Case{0, false, 2048}, Case{4096, false, 4096}, Case{0, true, 2048}, Case{4096, true, 4096}}) {
        SCOPED_TRACE(testing::Message() << "size " << c.askedSize << (c.muted ? " muted" : ""));
        auto recorder = makeRecorder();
        recorder->setMuted(c.muted);  // set before the queue exists: kept
        ASSERT_TRUE(recorder->setupQueueWithBufferSize(c.askedSize));
        // The second run shows that stop returned all three buffers, because that start must again
        // rotate through three distinct addresses.
        for (int run = 0; run < 2; ++run) {
            ASSERT_TRUE(recorder->start());
            // Seven deliveries cover more than two full turns of three buffers, so all three
            // addresses must appear.
            ASSERT_TRUE(delivered.waitFor(7));
            ASSERT_TRUE(recorder->stop());
            const auto deliveries = delivered.take();
            std::set<const uint8_t*> buffers;
            for (size_t i = 0; i < deliveries.size(); ++i) {
                const auto& d = deliveries[i];
                buffers.insert(d.address);
                // The last may be the part buffer that stop flushes.
                if (i + 1 < deliveries.size()) {
                    EXPECT_EQ(d.bytes.size(), c.bufferBytes);
                }
                EXPECT_GT(d.bytes.size(), 0u);
                EXPECT_LE(d.bytes.size(), c.bufferBytes);
                EXPECT_EQ(allZero(d.bytes), c.muted);
            }
            EXPECT_EQ(buffers.size(), 3u);
            if (!c.muted) {
                const auto m = audiotest::measureTone(audiotest::joinSamples(deliveries), 44100);
                EXPECT_NEAR(m.frequency, kToneHz, 1.0);
                EXPECT_LT(m.worstPeriodError, 1.0);
                EXPECT_NEAR(m.peak, kTestTonePeak, 42);  // no gain in the recorder
            }
        }
    }
    // One set-up and one destruction per case: the recorder is set up once although started twice,
    // and it is destroyed at the end of each loop pass.
    EXPECT_EQ(log.count("AUDIO RECORDER SETUP."), 4);
    EXPECT_EQ(log.count("AUDIO RECORDER DEALLOC!"), 4);
}

TEST_F(RVAudioRecorderTest, MutingMidRunSilencesWhatFollows)
{
    auto recorder = makeRecorder();
    ASSERT_TRUE(recorder->setupQueueWithBufferSize(1024));
    ASSERT_TRUE(recorder->start());
    ASSERT_TRUE(delivered.waitFor(3));
    recorder->setMuted(true);
    EXPECT_TRUE(recorder->muted());
    // The count is taken after muting, so delivery `atMute` may be a buffer filled before the mute
    // took effect.
    const size_t atMute = delivered.size();
    ASSERT_TRUE(delivered.waitFor(atMute + 6));
    ASSERT_TRUE(recorder->stop());
    const auto deliveries = delivered.take();
    // The first three deliveries arrived before the mute, so they must carry tone.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_FALSE(allZero(deliveries[i].bytes));
    for (size_t i = atMute + 1; i < deliveries.size(); ++i)  // one may have been on its way
        EXPECT_TRUE(allZero(deliveries[i].bytes)) << i;
}

TEST_F(RVAudioRecorderTest, WithoutAQueueStartStopAndPauseRefuse)
{
    auto recorder = makeRecorder();
    EXPECT_FALSE(recorder->stop());
    EXPECT_FALSE(recorder->start());
    EXPECT_FALSE(recorder->pause());
    // Each of the three refusals logs once, and every such line comes from an RVAudioRecorder
    // instance method at error level.
    EXPECT_EQ(log.count("AudioQueueRef have not setup!"), 3);
    for (const auto& line : log.lines()) {
        if (line.ends_with("AudioQueueRef have not setup!\n")) {
            EXPECT_NE(line.find(" Error] {-[RVAudioRecorder "), std::string::npos) << line;
        }
    }
    EXPECT_EQ(delivered.size(), 0u);
}

TEST_F(RVAudioRecorderTest, ABufferSizeBeyondThirtyTwoBitsIsRefused)
{
    auto recorder = makeRecorder();
    // 2^32 does not fit in 32 bits; the log still shows the full value, 4294967296.
    EXPECT_FALSE(recorder->setupQueueWithBufferSize(uint64_t(1) << 32));
    EXPECT_TRUE(log.has("Can't alloc queue buffer, buffer_size = 4294967296"));
    // 64 MiB fits in 32 bits but is still refused, and the log shows 67108864.
    EXPECT_FALSE(recorder->setupQueueWithBufferSize(64u << 20));  // more than the queue gives
    EXPECT_TRUE(log.has("Can't alloc queue buffer, buffer_size = 67108864"));
    // Failed set-ups leave no queue behind, so start still refuses.
    EXPECT_FALSE(recorder->start());
    EXPECT_TRUE(recorder->setupQueueWithBufferSize(2048));  // a later good set-up works
}

// Interruptions become "AudioInterrupt" with true (began) or false (ended); any other type
// posts nothing. The delegate is not called, and a stopped recorder no longer listens.
TEST_F(RVAudioRecorderTest, InterruptionsArePostedAsAudioInterrupt)
{
    auto recorder = makeRecorder();
    auto delegate = std::make_shared<CountingDelegate>();
    recorder->setDelegate(delegate);
    ASSERT_TRUE(recorder->setupQueueWithBufferSize(0));

    // Collects the bool carried by each AudioInterrupt notification, in the order they arrive.
    std::vector<bool> posted;
    auto& center = NotificationCenter::defaultCenter();
    auto token = center.addObserver(kAudioInterruptNotification,
                                    [&](const Notification& n) { posted.push_back(std::any_cast<bool>(n.object)); });
    struct Case {
        uint64_t type;
        std::vector<bool> posts;
        const char* line;
    };
    // Type 1 posts true and type 0 posts false, each with one log line; type 7 posts nothing and
    // logs nothing.
    for (const Case& c : {Case{1, {true}, "Audio session begin interruption."},
                          Case{0, {false}, "Audio session end interruption."}, Case{7, {}, nullptr}}) {
        SCOPED_TRACE(c.type);
        posted.clear();
        const size_t linesBefore = log.lines().size();
        AudioSession::sharedInstance().signalInterruption(c.type);
        EXPECT_EQ(posted, c.posts);
        const auto lines = log.lines();
        // The count of log lines before and after isolates the single line that each known type
        // adds.
        ASSERT_EQ(lines.size(), linesBefore + (c.line ? 1 : 0));
        if (c.line) {
            EXPECT_TRUE(lines.back().ends_with(std::string(c.line) + "\n")) << lines.back();
        }
    }
    EXPECT_EQ(delegate->calls, 0);

    // After a start and a stop, a begin signal posts nothing, which shows the stopped recorder has
    // stopped observing.
    ASSERT_TRUE(recorder->start());
    ASSERT_TRUE(recorder->stop());
    posted.clear();
    AudioSession::sharedInstance().signalInterruption(1);
    EXPECT_TRUE(posted.empty());
    // The observer captures the local `posted`, so it must be removed before the test returns.
    center.removeObserver(token);
}

TEST_F(RVAudioRecorderTest, DelegateIsHeldWeakly)
{
    auto recorder = makeRecorder();
    auto delegate = std::make_shared<CountingDelegate>();
    recorder->setDelegate(delegate);
    EXPECT_EQ(recorder->delegate(), delegate);
    // Dropping the test's only strong reference frees the delegate, so a weakly held delegate
    // reads back as null.
    delegate.reset();
    EXPECT_EQ(recorder->delegate(), nullptr);
}

// The set-up prepares the session for recording: play-and-record mixing with others and
// allowing Bluetooth, voice chat, the first headset or USB input as listed, 44.1 kHz, active.
// Stop deactivates it.
TEST_F(RVAudioRecorderTest, SetupPreparesTheAudioSession)
{
    const AudioSessionPortDescription builtIn{AudioSessionPort::BuiltInMic, "Built-in", "b"};
    const AudioSessionPortDescription headset{AudioSessionPort::HeadsetMic, "Headset", "h"};
    const AudioSessionPortDescription usb{AudioSessionPort::USBAudio, "USB", "u"};
    struct Case {
        std::vector<AudioSessionPortDescription> inputs;
        std::vector<AudioSessionPortDescription> preferred;
    };
    // Only a built-in mic gives no preference; the preference goes to the first headset or USB
    // input in list order, so it is the headset in the second case and USB in the third.
    for (const Case& c : {Case{{builtIn}, {}}, Case{{builtIn, headset, usb}, {headset}}, Case{{usb, headset}, {usb}}}) {
        SCOPED_TRACE(c.inputs.size());
        auto& session = AudioSession::sharedInstance();
        session.reset();
        session.setAvailableInputs(c.inputs);
        // A fresh log for each case, so lines from earlier cases do not satisfy the checks.
        CapturedLog lines;
        auto recorder = makeRecorder();
        ASSERT_TRUE(recorder->setupQueueWithBufferSize(0));
        EXPECT_EQ(session.category(), AudioSessionCategory::PlayAndRecord);
        EXPECT_EQ(session.categoryOptions(), 5u);
        EXPECT_EQ(session.mode(), AudioSessionMode::VoiceChat);
        EXPECT_EQ(session.preferredInput(), c.preferred);
        EXPECT_EQ(session.preferredSampleRate(), 44100);
        EXPECT_TRUE(session.isActive());
        // The log text is matched exactly as the recorder writes it, and it appears only when a
        // preferred input was set.
        EXPECT_EQ(lines.hasPlain("audioSession setPreerenceInput=1"), !c.preferred.empty());
        EXPECT_TRUE(lines.hasPlain("audioSession setPreferredSampleRate=1"));
        EXPECT_TRUE(lines.hasPlain("audioSession active"));
        ASSERT_TRUE(recorder->start());
        ASSERT_TRUE(recorder->stop());
        EXPECT_FALSE(session.isActive());
    }
}
