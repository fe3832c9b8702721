// The real device path: PulseAudio first, then ALSA. Each test runs in its own process (CTest
// runs them one by one), so the environment each sets up is its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "LumacapKit/RVAudioRecorder.h"
#include "Platform/Core/AudioQueue.h"
#include "tests/Recorder/AudioTestSupport.h"
#include "tests/Recorder/SoundServerSupport.h"

using namespace platform;
using namespace soundtest;

// Opening the microphone with no device anywhere fails at once with the logged error and false;
// the recorder is left without a queue and refuses to start.
TEST(MicrophoneDevice, NoDeviceFailsCleanly)
{
    NoSoundDevices none;
    setAudioInputSource({});

    audiotest::CapturedLog log;
    audiotest::DeliveryLog delivered;
    auto recorder = RVAudioRecorder::recoderWithBlock([&](std::span<const uint8_t> b) { delivered.add(b); });
    EXPECT_FALSE(recorder->setupQueueWithBufferSize(0));
    EXPECT_FALSE(recorder->start());
    recorder.reset();
    int errors = 0;
    for (const auto& line : log.lines())
        if (line.find(" Error] {-[RVAudioRecorder setupQueueWithBufferSize:]:") != std::string::npos
            && line.ends_with("Can't create audio input!\n"))
            ++errors;
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(log.has("AudioQueueRef have not setup!"));
    EXPECT_EQ(delivered.size(), 0u);

    // Each device alone fails the same way.
    for (auto kind : {AudioInputSource::Kind::Pulse, AudioInputSource::Kind::Alsa}) {
        setAudioInputSource({kind});
        int status = 0;
        auto queue = AudioInputQueue::newInput(
            *RVAudioRecorder::recoderWithBlock(nullptr)->getAudioDescription(),
            [](AudioInputQueue&, AudioQueueBuffer*, uint32_t) {}, &status);
        EXPECT_EQ(queue, nullptr);
        EXPECT_LT(status, 0);
    }
    setAudioInputSource({});
}

TEST(MicrophoneDevice, CapturesWhatThePulseAudioServerHears)
{
    PulseServer server;
    ASSERT_TRUE(server.up()) << server.serverLog();

    // Ten seconds of 440 Hz at a quarter of full scale, played into the sink.
    constexpr int kHz = 440;
    constexpr double kPeak = 8192;
    std::vector<int16_t> tone(44100 * 10);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(std::lround(kPeak * std::sin(2 * M_PI * kHz * double(i) / 44100)));
    const fs::path toneFile = server.dir() / "tone.raw";
    std::ofstream(toneFile, std::ios::binary).write(reinterpret_cast<const char*>(tone.data()), tone.size() * 2);

    setAudioInputSource({});  // the microphone: PulseAudio's default source
    audiotest::DeliveryLog delivered;
    auto recorder = RVAudioRecorder::recoderWithBlock([&](std::span<const uint8_t> b) { delivered.add(b); });
    ASSERT_TRUE(recorder->setupQueueWithBufferSize(4096));
    ASSERT_TRUE(recorder->start());
    const pid_t player = spawn({"pacat", "--playback", "--raw", "--format=s16le", "--rate=44100", "--channels=1",
                                "--device=speaker", toneFile.string()},
                               (server.dir() / "pacat.log").c_str());
    ASSERT_GT(player, 0);

    // Wait for half a second of tone after it has begun (at most fifteen seconds of sound).
    std::vector<int16_t> window;
    std::vector<audiotest::Delivery> all;
    std::vector<int16_t> samples;
    while (window.empty() && samples.size() < 44100 * 15 && delivered.waitFor(4)) {
        const auto got = delivered.take();
        all.insert(all.end(), got.begin(), got.end());
        samples = audiotest::joinSamples(all);
        const auto begin = std::find_if(samples.begin(), samples.end(), [](int16_t s) { return std::abs(s) > 1000; });
        if (samples.end() - begin > 4410 + 22050)
            window.assign(begin + 4410, begin + 4410 + 22050);
    }
    ASSERT_TRUE(recorder->stop());
    endProcess(player);
    ASSERT_FALSE(window.empty()) << "no tone heard";
    for (const auto& d : all)
        EXPECT_LE(d.bytes.size(), 4096u);
    const auto m = audiotest::measureTone(window, 44100);
    EXPECT_NEAR(m.frequency, kHz, 1.0);
    EXPECT_LT(m.worstPeriodError, 1.0);
    EXPECT_NEAR(m.peak, kPeak, kPeak * 0.05);
}
