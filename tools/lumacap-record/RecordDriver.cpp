#include "tools/lumacap-record/RecordDriver.h"

#include "tools/lumacap-record/RecordOptions.h"

#include "LumacapKit/MirroringWatch.h"
#include "LumacapKit/RVMuxerFFmpeg.h"
#include "LumacapKit/RVRecorder.h"
#include "LumacapKit/Receiver/air.h"
#include "Platform/Core/AudioQueue.h"
#include "Platform/Core/Dispatch.h"
#include "Platform/Core/KitLog.h"
#include "Platform/Core/NotificationCenter.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <openssl/crypto.h>

namespace lumacap_record {
namespace {

constexpr int kExitFinished = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadArguments = 2;
// The main thread sleeps until something is posted to it; this only bounds one sleep.
constexpr auto kIdleWait = std::chrono::hours(1);
// The test tone of --mic tone, made at the level a microphone's sound has once amplified.
constexpr int kToneFrequency = 1000;
constexpr double kToneVolume = 2.5;

// What the driver waits for, posted to the main thread as it happens and read there only.
struct Events {
    int stopSignals = 0;
    bool writeFailed = false;
    bool mirroring = false;                 // a phone's mirror stream has its codec data
    std::shared_ptr<AirPlayServer> stream;  // the first such stream: the one recorded
    bool mirrorEnded = false;               // the phone stopped mirroring, or the receiver's session ended
};
Events events;

void post(void (*change)(Events&))
{
    platform::MainQueue::post([change] { change(events); });
}

// The stop signals go to a thread of their own, which tells the main thread. Blocked in every
// other thread (the threads started later inherit the mask), they interrupt nothing.
void watchStopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    // A closed terminal (SIGHUP) must not end a recording without its trailer either.
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, number);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A peer that goes away must show up as a write error, not end the process.
    signal(SIGPIPE, SIG_IGN);
    std::thread([set] {
        for (;;) {
            int number = 0;
            if (sigwait(&set, &number) == 0)
                post([](Events& e) { e.stopSignals += 1; });
        }
    }).detach();
}

struct StateName {
    RVRecorderState state;
    const char* name;
};
constexpr StateName kStateNames[] = {
    {RVRecorderStateIdle, "Idle"},           {RVRecorderStateStarting, "Starting"},
    {RVRecorderStateRecording, "Recording"}, {RVRecorderStateStopping, "Stopping"},
    {RVRecorderStateStopped, "Stopped"},     {RVRecorderStateInterrupted, "Interrupted"},
    {RVRecorderStateResumed, "Resumed"},     {RVRecorderStateFailed, "Failed"},
};

const char* stateName(RVRecorderState state)
{
    for (const StateName& s : kStateNames)
        if (s.state == state)
            return s.name;
    return "Unknown";
}

// Prints each state as it reaches the main queue and keeps them for the main loop.
class StatePrinter final : public RVRecorderDelegate {
public:
    void recorderStateChanged(RVRecorder&, RVRecorderState state) override
    {
        fprintf(stderr, "state: %s\n", stateName(state));
        states.push_back(state);
    }
    void recorderMicrophoneUnavailable(RVRecorder&, const std::string& reason) override
    {
        fprintf(stderr, "%s\n", reason.c_str());
    }
    void recorderUploadConnectionChanged(RVRecorder&, bool connected, const std::string& reason) override
    {
        fprintf(stderr, "upload: %s\n", connected ? "the connection to the upload server is back" : reason.c_str());
    }
    [[nodiscard]] bool saw(RVRecorderState state) const
    {
        return std::find(states.begin(), states.end(), state) != states.end();
    }
    [[nodiscard]] bool finished() const
    {
        return !states.empty() && (states.back() == RVRecorderStateStopped || states.back() == RVRecorderStateFailed);
    }

    std::vector<RVRecorderState> states;  // main thread only
};

platform::AudioInputSource audioSourceFor(MicSource mic)
{
    using Kind = platform::AudioInputSource::Kind;
    switch (mic) {
    case MicSource::Pulse: return {Kind::Pulse};
    case MicSource::Alsa: return {Kind::Alsa};
    case MicSource::Tone: return platform::AudioInputSource::testTone(kToneFrequency, kToneVolume);
    case MicSource::None: return {Kind::Silence};
    case MicSource::Microphone: break;
    }
    return {Kind::Microphone};
}

// The file a file OUTPUT names.
std::string outputPath(const std::string& output)
{
    constexpr std::string_view filePrefix = "file:";
    return output.starts_with(filePrefix) ? output.substr(filePrefix.size()) : output;
}

// A file OUTPUT must go into an existing folder and must not replace anything already there.
std::optional<std::string> checkFileOutput(const std::string& output)
{
    const std::string path = outputPath(output);
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "the folder of OUTPUT does not exist: " + folder;
    if (slash == path.size() - 1)
        return "OUTPUT names a folder, not a file: " + path;
    if (lstat(path.c_str(), &st) == 0)
        return path + " exists; give a new file name (a recording never replaces a file)";
    return std::nullopt;
}

// The kit's own lines (the receiver's, the recorder's, the muxer's, FFmpeg's) read as failures on
// a good run: the driver's lines say what happens, so those go to standard error only when asked.
void routeKitLog(bool verbose)
{
    if (verbose)
        platform::setLogSink([](std::string_view line) {
            fwrite(line.data(), 1, line.size(), stderr);
            fflush(stderr);
        });
    else
        platform::setLogSink([](std::string_view) {});
}

// Owns the receiver handle and the key for the run: both end on every way out.
struct ReceiverRun {
    AirPrivateKey key{};
    Air* air = nullptr;
    ~ReceiverRun()
    {
        air_stop(&air);
        OPENSSL_cleanse(key.data(), key.size());
    }
};

// Records one mirroring session, the stream the watch told of; the receiver runs.
int record(const Options& options, Air* air, std::shared_ptr<AirPlayServer> stream)
{
    auto printer = std::make_shared<StatePrinter>();
    auto& center = platform::NotificationCenter::defaultCenter();
    const auto token = center.addObserver(kBroadcastErrorNotification, [](const platform::Notification&) {
        post([](Events& e) { e.writeFailed = true; });
    });

    std::shared_ptr<RVRecorder> recorder = RVRecorder::recorderWithOutURL(options.output);
    recorder->setDelegate(printer);
    RVRecorderOptions recording = options.recording;
    recording.air = air;
    // The phone may have torn the stream down already: the receiver no longer has it then, but
    // what it sent is still to be recorded.
    recording.mirrorStream = std::move(stream);
    recorder->setOptions(std::move(recording));
    fprintf(stderr, "recording to %s\n", displayName(options.output).c_str());
    recorder->startRecording();

    bool stopAsked = false;
    int signalsNoted = 0;
    while (!printer->finished()) {
        platform::MainQueue::runOnce(kIdleWait);
        const int signals = events.stopSignals;
        if (stopAsked) {
            if (signals > signalsNoted) {
                signalsNoted = signals;
                fprintf(stderr, "still finishing the output, please wait\n");
            }
            continue;
        }
        const char* reason = nullptr;
        if (signals > 0)
            reason = "stop asked";
        else if (events.writeFailed)
            reason = "the output cannot be written";
        else if (!printer->states.empty() && printer->states.back() == RVRecorderStateInterrupted)
            reason = "the recording was interrupted";
        // A stop while the recording starts would cancel it: what the phone sent before it left
        // is recorded once the recording runs (a start that fails ends the loop).
        else if (events.mirrorEnded && printer->saw(RVRecorderStateRecording))
            reason = "the phone stopped mirroring";
        if (reason) {
            fprintf(stderr, "stopping: %s\n", reason);
            stopAsked = true;
            signalsNoted = signals;
            recorder->stopRecording();
        }
    }
    center.removeObserver(token);
    // The recorder's own sentence for why the run ended, as the app shows it.
    const RVRecorderError reason = recorder->lastError();
    if (reason)
        fprintf(stderr, "%s\n", reason.message.c_str());
    const bool nothingWritten = recorder->picturesWritten() == 0;
    const std::optional<RVOutputFile> made = recorder->createdFile();
    recorder.reset();

    const bool finished = printer->saw(RVRecorderStateRecording) && printer->states.back() == RVRecorderStateStopped;
    const std::string shown = displayName(options.output);
    // A movie without a picture is no recording: the file this run's output created goes while
    // the name is still that file's (never one that had the name before or took it since), and
    // a run that wrote none has failed, whatever its end.
    if (nothingWritten && made && reason.code != RVRecorderErrorCode::outputNotWritable) {
        const std::string path = outputPath(options.output);
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == made->device
            && st.st_ino == made->inode && unlink(path.c_str()) == 0)
            fprintf(stderr, "no picture was written, so %s was removed\n", shown.c_str());
    }
    if (!printer->saw(RVRecorderStateRecording)) {
        if (printer->states.back() == RVRecorderStateFailed)
            fprintf(stderr, "the recording could not start\n");
        else
            fprintf(stderr, "stopped before the recording began\n");
        return kExitFailed;
    }
    if (!finished) {
        fprintf(stderr, "%s could not be finished\n", shown.c_str());
        return kExitFailed;
    }
    if (nothingWritten) {
        fprintf(stderr, "nothing was recorded\n");
        return kExitFailed;
    }
    // Every picture is in it, but its end could not be made plain: not a finished movie.
    if (reason.code == RVRecorderErrorCode::movieFragmented) {
        fprintf(stderr, "%s is playable, but stays a fragmented movie\n", shown.c_str());
        return kExitFailed;
    }
    if (events.writeFailed) {
        fprintf(stderr, "%s was finished, but some of the recording could not be written\n", shown.c_str());
        return kExitFailed;
    }
    if (printer->saw(RVRecorderStateInterrupted)) {
        fprintf(stderr, "%s was finished up to the interruption\n", shown.c_str());
        return kExitFailed;
    }
    fprintf(stderr, "finished %s\n", shown.c_str());
    return kExitFinished;
}

}  // namespace

int runDriver(int argc, char** argv)
{
    const char* program = argc > 0 ? argv[0] : "lumacap-record";
    auto parsed = parseArguments(argc, argv);
    if (auto* problem = std::get_if<std::string>(&parsed)) {
        fprintf(stderr, "lumacap-record: %s\nTry '%s --help'.\n", problem->c_str(), program);
        return kExitBadArguments;
    }
    const Options& options = std::get<Options>(parsed);
    if (options.help) {
        fputs(usage(program).c_str(), stdout);
        return kExitFinished;
    }
    routeKitLog(options.verbose);
    if (!isLiveUrl(options.output)) {
        if (auto problem = checkFileOutput(options.output)) {
            fprintf(stderr, "lumacap-record: %s\n", problem->c_str());
            return kExitBadArguments;
        }
    }
    const std::string keyPath = options.keyFile.empty() ? defaultKeyPath() : options.keyFile;
    if (keyPath.empty()) {
        fprintf(stderr, "lumacap-record: no home folder to keep the receiver's key in: give --key-file\n");
        return kExitBadArguments;
    }
    if (auto problem = keyPathProblem(keyPath)) {
        fprintf(stderr, "lumacap-record: %s\n", problem->c_str());
        return kExitBadArguments;
    }
    std::string error;
    if (options.keyFile.empty() && !makeKeyFolder(keyPath, &error)) {
        fprintf(stderr, "lumacap-record: %s\n", error.c_str());
        return kExitFailed;
    }

    watchStopSignals();  // before any other thread starts
    platform::MainQueue::adoptCurrentThread();
    ReceiverRun receiver;
    if (!air_load_or_create_private_key(keyPath, receiver.key)) {
        fprintf(stderr, "lumacap-record: cannot read or make the receiver's key %s (it holds 32 bytes)\n",
                keyPath.c_str());
        return kExitFailed;
    }
    const std::optional<AirPublicKey> publicKey = air_public_key(receiver.key);
    if (!publicKey) {
        fprintf(stderr, "lumacap-record: %s holds no usable key\n", keyPath.c_str());
        return kExitFailed;
    }
    // A microphone that does not open leaves the run silent; the recorder says so once.
    if (!options.mirroredSound())
        platform::setAudioInputSource(audioSourceFor(options.mic));

    const std::array<uint8_t, 6> mac = macForKey(*publicKey);
    receiver.air = air_start(mac, options.name.c_str(), options.width, options.height, options.fps,
                             options.mirroredSound() ? 1 : 0, options.reencode() ? 1 : 0, receiver.key);
    // The receiver listens once it has started: a port it cannot open fails the start.
    if (!receiver.air) {
        fprintf(stderr, "lumacap-record: the receiver cannot start: it cannot open a network port (%s)\n",
                strerror(errno));
        return kExitFailed;
    }
    fprintf(stderr, "control port: %u\n", static_cast<unsigned>(air_get_control_port(receiver.air)));
    fprintf(stderr, "waiting for a phone to mirror to \"%s\"\n", options.name.c_str());
    MirroringWatch watch(receiver.air, [](MirroringWatch::Event event, const std::string& reason,
                                          const std::shared_ptr<AirPlayServer>& stream) {
        switch (event) {
        case MirroringWatch::Event::MirroringStarted:
            // Streams the phone set up later are told too; the first one is recorded.
            platform::MainQueue::post([stream] {
                if (!std::exchange(events.mirroring, true))
                    events.stream = stream;
            });
            break;
        case MirroringWatch::Event::MirroringLost:
        case MirroringWatch::Event::ReceiverEnded: post([](Events& e) { e.mirrorEnded = true; }); break;
        case MirroringWatch::Event::NotAdvertised: fprintf(stderr, "%s\n", reason.c_str()); break;
        }
    });
    while (!events.mirroring) {
        if (events.stopSignals > 0) {
            fprintf(stderr, "stopped before a phone mirrored: nothing was recorded\n");
            return kExitFailed;
        }
        if (events.mirrorEnded) {
            fprintf(stderr, "the phone left before it mirrored: nothing was recorded\n");
            return kExitFailed;
        }
        platform::MainQueue::runOnce(kIdleWait);
    }
    // Something that took the name while the phone was awaited would be written over: a recording
    // never replaces a file (a pipe, made to read the movie from, is no file to lose).
    if (!isLiveUrl(options.output)) {
        const std::string path = outputPath(options.output);
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) {
            fprintf(stderr,
                    "lumacap-record: %s appeared while waiting for the phone, and a recording never replaces a file: "
                    "nothing was recorded\n",
                    path.c_str());
            return kExitFailed;
        }
    }
    return record(options, receiver.air, std::move(events.stream));
}

}  // namespace lumacap_record
