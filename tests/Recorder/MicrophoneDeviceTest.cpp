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

extern char** environ;

using namespace platform;
namespace fs = std::filesystem;

namespace {

fs::path makeTempDir()
{
    std::string pattern = (fs::temp_directory_path() / "lumacap-mic-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return pattern;
}

void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path) << text;
}

pid_t spawn(const std::vector<std::string>& args, const char* stdoutPath = nullptr)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutPath) {
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

int runToEnd(const std::vector<std::string>& args)
{
    const pid_t pid = spawn(args, "/dev/null");
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void endProcess(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// No sound server and no sound card: PulseAudio has no server to reach and may not start one,
// and ALSA's configuration names no default device.
void removeEverySoundDevice(const fs::path& dir)
{
    writeFile(dir / "client.conf", "autospawn = no\n");
    writeFile(dir / "asound.conf", "\n");
    setenv("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir / "client.conf").c_str(), 1);
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
}

}  // namespace

// Opening the microphone with no device anywhere fails at once with the logged error and false;
// the recorder is left without a queue and refuses to start.
TEST(MicrophoneDevice, NoDeviceFailsCleanly)
{
    const fs::path dir = makeTempDir();
    removeEverySoundDevice(dir);
    setAudioInputSource({});

    audiotest::CapturedLog log;
    audiotest::DeliveryLog delivered;
    auto recorder = RVAudioRecorder::recoderWithBlock([&](std::span<const uint8_t> b) { delivered.add(b); });
    EXPECT_FALSE(recorder->setupQueueWithBufferSize(0));
    EXPECT_FALSE(recorder->start());
    recorder.reset();
    int errors = 0;
    for (const auto& line : log.lines())
        if (line.find(" Error] {-[RVAudioRecorder setupQueueWithBufferSize:]:") != std::string::npos &&
            line.ends_with("Can't create audio input!\n"))
            ++errors;
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(log.has("AudioQueueRef have not setup!"));
    EXPECT_EQ(delivered.size(), 0u);

    // Each device alone fails the same way.
    for (auto kind : {AudioInputSource::Kind::Pulse, AudioInputSource::Kind::Alsa}) {
        setAudioInputSource({kind});
        int status = 0;
        auto queue = AudioInputQueue::newInput(*RVAudioRecorder::recoderWithBlock(nullptr)->getAudioDescription(),
                                               [](AudioInputQueue&, AudioQueueBuffer*, uint32_t) {}, &status);
        EXPECT_EQ(queue, nullptr);
        EXPECT_LT(status, 0);
    }
    setAudioInputSource({});
    fs::remove_all(dir);
}

// A private PulseAudio server whose only source is the monitor of a null sink: what pacat plays
// into the sink is what the microphone hears.
class PulseServer {
public:
    PulseServer()
    {
        dir_ = makeTempDir();
        chmod(dir_.c_str(), 0700);
        socket_ = (dir_ / "native").string();
        writeFile(dir_ / "server.pa",
                  "load-module module-null-sink sink_name=speaker rate=44100\n"
                  "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_ + "\n"
                  "set-default-sink speaker\n"
                  "set-default-source speaker.monitor\n");
        writeFile(dir_ / "client.conf", "autospawn = no\n");
        for (const char* var : {"HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "XDG_CONFIG_HOME"})
            setenv(var, dir_.c_str(), 1);
        setenv("PULSE_CLIENTCONFIG", (dir_ / "client.conf").c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        pid_ = spawn({"pulseaudio", "-n", "-F", (dir_ / "server.pa").string(), "--daemonize=no",
                      "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"},
                     (dir_ / "server.log").c_str());
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            if (runToEnd({"pactl", "info"}) == 0) {
                up_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~PulseServer()
    {
        endProcess(pid_);
        fs::remove_all(dir_);
    }
    bool up() const { return up_; }
    const fs::path& dir() const { return dir_; }
    std::string serverLog() const
    {
        std::ifstream in(dir_ / "server.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    fs::path dir_;
    std::string socket_;
    pid_t pid_ = -1;
    bool up_ = false;
};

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
