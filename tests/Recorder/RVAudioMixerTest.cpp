// The mirrored-sound pump: silence paced by its clock when the receiver has nothing, the
// receiver's frames handed on as they come, and a stop that never waits on a silent phone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "LumacapKit/RVAudioMixer.h"
#include "LumacapKit/Receiver/airtunes.h"
#include "tests/Recorder/AudioTestSupport.h"
#include "tests/Recorder/ReceiverTestSupport.h"
#include "tools/mirror-sender/MirrorSenderSound.h"

using namespace std::chrono_literals;
using audiotest::CapturedLog;
using audiotest::DeliveryLog;
using receivertest::eventually;

namespace {

constexpr int64_t kFrameSamples = RVAudioMixer::kFrameSamples;
constexpr double kRate = RVAudioMixer::kSampleRate;

// A clock that only the test moves.
struct FakeClock {
    std::atomic<double> now{100.0};
    RVAudioMixer::Clock clock()
    {
        return [this] { return now.load(); };
    }
};

bool isSilentFrame(const audiotest::Delivery& d)
{
    return d.bytes.size() == size_t(RVAudioMixer::kFrameBytes)
           && std::all_of(d.bytes.begin(), d.bytes.end(), [](uint8_t b) { return b == 0; });
}

class AudioMixerTest : public ::testing::Test {
protected:
    std::shared_ptr<RVAudioMixer> makeMixer(RVAudioMixer::Clock clock = {})
    {
        auto mixer = RVAudioMixer::audioMixer(std::move(clock));
        EXPECT_TRUE(mixer->mixWithBlock(collect()));
        return mixer;
    }
    RVAudioMixer::DataOutBlock collect()
    {
        return [this](std::span<const uint8_t> bytes) {
            samples_ += int64_t(bytes.size()) / 4;  // 16-bit stereo
            delivered.add(bytes);
        };
    }
    int64_t deliveredSamples() const { return samples_.load(); }

    CapturedLog log;
    DeliveryLog delivered;

private:
    std::atomic<int64_t> samples_{0};
};

TEST_F(AudioMixerTest, WithoutAReceiverEachPassIsAFrameOfSilence)
{
    auto mixer = makeMixer();
    EXPECT_TRUE(mixer->start());
    EXPECT_GE(delivered.size(), 1u);  // start returns after the first pass
    ASSERT_TRUE(delivered.waitFor(5));
    EXPECT_TRUE(mixer->stop());
    EXPECT_TRUE(log.has("audio mixer end."));
    const auto all = delivered.take();
    for (const auto& d : all)
        EXPECT_TRUE(isSilentFrame(d));

    mixer.reset();
    EXPECT_TRUE(log.has("Audio Mixer DEALLOC!"));
    EXPECT_EQ(delivered.size(), 0u);  // nothing after the stop
}

TEST_F(AudioMixerTest, SilenceFollowsTheClock)
{
    FakeClock fake;
    auto mixer = makeMixer(fake.clock());
    EXPECT_TRUE(mixer->start());
    const double origin = fake.now.load();
    // Uneven steps, a long gap among them; after each the pump catches up with the clock and no further.
    const double steps[] = {0.007, 0.0003, 0.013, 0.25, 0.1, 1.0, 0.011, 0.6189, 0.001, 1.0};
    double elapsed = 0;
    for (double step : steps) {
        elapsed += step;
        fake.now = origin + elapsed;
        const auto due = int64_t(elapsed * kRate);
        ASSERT_TRUE(eventually([&] { return deliveredSamples() >= due; })) << "at " << elapsed << " s";
        EXPECT_LE(deliveredSamples(), due + kFrameSamples) << "at " << elapsed << " s";
    }
    std::this_thread::sleep_for(50ms);  // the clock stands: so does the pump
    EXPECT_TRUE(mixer->stop());
    std::printf("%.4f simulated s: %lld samples delivered, %lld due\n", elapsed,
                static_cast<long long>(deliveredSamples()), static_cast<long long>(elapsed * kRate));
    EXPECT_LE(std::abs(deliveredSamples() - int64_t(elapsed * kRate)), kFrameSamples);
}

TEST_F(AudioMixerTest, MixWithBlockAgainReplacesTheCallback)
{
    DeliveryLog first;
    auto mixer = RVAudioMixer::audioMixer();
    EXPECT_TRUE(mixer->mixWithBlock([&](std::span<const uint8_t> bytes) { first.add(bytes); }));
    EXPECT_TRUE(mixer->mixWithBlock(collect()));
    EXPECT_TRUE(mixer->start());
    ASSERT_TRUE(delivered.waitFor(3));
    EXPECT_EQ(first.size(), 0u);

    // While it runs: the pass after the call uses the new callback, the old one gets no more.
    EXPECT_TRUE(mixer->mixWithBlock([&](std::span<const uint8_t> bytes) { first.add(bytes); }));
    ASSERT_TRUE(first.waitFor(1));
    const size_t before = delivered.size();
    ASSERT_TRUE(first.waitFor(3));
    EXPECT_TRUE(mixer->stop());
    EXPECT_EQ(delivered.size(), before);
}

// ---- With a real receiver and the mirror-sender's sound stream

class AudioMixerReceiverTest : public AudioMixerTest {
protected:
    void SetUp() override
    {
        receiver.start(1, 0);
        ASSERT_FALSE(HasFatalFailure());
        std::string error;
        session = mirror_sender::openSoundSession({"127.0.0.1", receiver.port(), {}}, &error);
        ASSERT_TRUE(session) << error;
        ASSERT_TRUE(air_has_audio(receiver.air()));
    }

    receivertest::Receiver receiver;
    std::optional<mirror_sender::SoundSession> session;
};

TEST_F(AudioMixerReceiverTest, FramesAreHandedOnAsTheyComeThenSilenceFillsUpToNow)
{
    constexpr uint16_t kFrames = 40;
    auto sender = session->sender();
    ASSERT_TRUE(sender);
    const std::vector<uint8_t> silentFrame(mirror_sender::kSilentFrameSize, 0);
    for (uint16_t sequence = 1; sequence <= kFrames; ++sequence)
        ASSERT_TRUE(sender->sendFrame(sequence, silentFrame));
    std::shared_ptr<AirTunesServer> server = air_sound_stream(receiver.air());
    ASSERT_TRUE(eventually([&] { return server->counters.queuedPackets.load() >= kFrames; }));

    // The clock stands still: whatever comes now is the phone's sound, not paced silence.
    FakeClock fake;
    auto mixer = makeMixer(fake.clock());
    mixer->setAir(receiver.air());
    EXPECT_TRUE(mixer->start());
    ASSERT_TRUE(delivered.waitFor(kFrames));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(delivered.size(), size_t(kFrames));
    EXPECT_EQ(deliveredSamples(), kFrames * kFrameSamples);

    // The phone has stopped sending; a second passes: silence up to now.
    fake.now = fake.now.load() + 1.0;
    ASSERT_TRUE(eventually([&] { return deliveredSamples() >= int64_t(kRate); }));
    EXPECT_TRUE(mixer->stop());
    EXPECT_LE(deliveredSamples(), int64_t(kRate) + kFrameSamples);
    for (const auto& d : delivered.take())
        EXPECT_TRUE(isSilentFrame(d));  // the phone's frames decode to silence, 1,920 bytes each
}

TEST_F(AudioMixerReceiverTest, AStreamThatNeverSendsDoesNotHoldUpTheStop)
{
    auto mixer = makeMixer();
    mixer->setAir(receiver.air());
    EXPECT_TRUE(mixer->start());
    ASSERT_TRUE(delivered.waitFor(5));  // silence flows while the phone sends nothing
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(mixer->stop());
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
    std::printf("stop with a silent sound stream took %lld us\n", static_cast<long long>(took.count()));
    EXPECT_TRUE(log.has("audio mixer end."));
    const size_t atStop = delivered.size();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(delivered.size(), atStop);
    for (const auto& d : delivered.take())
        EXPECT_TRUE(isSilentFrame(d));
}

}  // namespace
