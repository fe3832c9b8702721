// The whole recording pipeline as the benchmarks drive it: the real receiver on 127.0.0.1 and an
// RVRecorder behind it, fed by the test peer. The peer runs in a process of its own (this program
// started again with "--peer"), so that its CPU time never counts as the pipeline's: everything
// getrusage(RUSAGE_SELF) sees in this process is receiver, recorder, muxer and microphone.
// Clips are made once, also in a child process, and kept between runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LumacapKit/RVRecorder.h"
#include "tools/mirror-sender/MirrorSenderVideo.h"

namespace recorder_bench {

struct ClipFiles {
    std::string clip;    // our own file of the avcC record and length-prefixed frames, for the peer
    std::string annexB;  // the same stream in start-code form, for the ffmpeg tool
    int64_t bytes = 0;   // of all frames
};

// The test peer's clip (a moving test pattern with texture, made by libx264), made on first use
// in a child process and kept in the work folder.
[[nodiscard]] std::optional<ClipFiles> clipFiles(const mirror_sender::ClipOptions& clip);
// The pass-through benchmarks' clip: 60 s of 1080p60 at 8 Mbit/s, a key frame every second.
[[nodiscard]] inline mirror_sender::ClipOptions fullHdClip()
{
    mirror_sender::ClipOptions clip;
    clip.width = 1920;
    clip.height = 1080;
    clip.fps = 60;
    clip.frames = 60 * clip.fps;
    clip.bitRate = 8'000'000;
    clip.keyInterval = clip.fps;
    return clip;
}
[[nodiscard]] inline double clipSeconds(const mirror_sender::ClipOptions& clip)
{
    return double(clip.frames) / clip.fps;
}

const std::string& workDir();

// The microphone during a run: the test tone, paced in real time, made at the level the file
// holds it (a generated tone gets no microphone gain).
inline constexpr int kToneFrequency = 440;
inline constexpr double kToneVolume = 5.0;
// Seconds of the same tone as 16-bit mono PCM at 44,100 Hz, for the tool, made afresh in one
// file of the work folder (each run records its own length); empty on failure.
[[nodiscard]] std::string tonePcm(double seconds);

// The sound a recording of the driver's --mic holds: its test tone (1 kHz, made at the level a
// microphone's sound has once amplified) or silence.
inline constexpr int kDriverToneFrequency = 1000;
inline constexpr double kDriverToneLevel = 2.5;  // times the generator's level (1/8 of full scale)
[[nodiscard]] std::string driverSoundPcm(double seconds, bool tone);

// How the peer sends its frames.
enum class Feed {
    AsReceived,  // as fast as the receiver takes them (its queue has no bound)
    RealTime,    // each at its time, as a phone does
    AsRecorded,  // as fast as the recorder takes them: a few dozen frames ahead of it at most
};

struct RunOptions {
    mirror_sender::ClipOptions clip;
    int rounds = 1;  // the clip is sent this many times back to back, time stamps running on
    Feed feed = Feed::AsReceived;
    int decodeFlag = 0;
    // What the recorder is told; the run adds the receiver and the clip's size.
    RVRecorderOptions recording{.rotation = RVRotation::threeQuarters};
    std::string output;
    int sampleMs = 100;  // how often the resident size is sampled
};

struct RssSample {
    double seconds;  // since the start of the recording
    double rssMib;
    double receiverQueueMib;  // mirrored video received and not yet taken by the recorder
};

// CPU time of one thread of the recording process during a run.
struct ThreadCpu {
    int tid = 0;
    bool main = false;              // this program's own thread: the harness and the recorder's calls
    bool startedDuringRun = false;  // else it ran before the recording (the receiver's, mostly)
    double firstSeenSeconds = 0;    // since the start of the recording
    double cpuSeconds = 0;
};

struct RunResult {
    std::string error;      // empty when the run went through
    double cpuSeconds = 0;  // this process, from the start of the recording to Stopped
    double wallSeconds = 0;
    double startRssMib = 0;  // of this process when the recording starts
    double peakRssMib = 0;   // of this process during the recording
    double peakReceiverQueueMib = 0;
    int64_t framesSent = 0;
    std::vector<RssSample> samples;
    std::vector<ThreadCpu> threads;  // the busiest first
    std::vector<RVRecorderState> states;
    int errorLines = 0;  // error lines the kit logged during the run
    std::vector<std::string> firstErrors;
};

[[nodiscard]] RunResult runPipeline(const RunOptions& options);

// The recording driver, lumacap-record, as a program of its own fed by the peer: what the whole
// process used from its start to its exit. The peer tears the mirror down once it has sent the
// clip, which ends the run.
struct DriverRunOptions {
    mirror_sender::ClipOptions clip;
    Feed feed = Feed::RealTime;
    std::string mic = "none";  // the driver's --mic
    std::string output;
};

struct DriverRunResult {
    std::string error;  // empty when the run went through
    double cpuSeconds = 0;
    double wallSeconds = 0;
    long voluntarySwitches = 0;
    long involuntarySwitches = 0;
    double peakRssMib = 0;
    int64_t framesSent = 0;
};

[[nodiscard]] DriverRunResult runDriverPipeline(const DriverRunOptions& options);

// A run's CPU time by thread group, and the threads on the standard error stream.
struct CpuSplit {
    double mainThread = 0;
    double threadsBefore = 0;  // that ran before the recording: the receiver's, mostly
    double threadsDuring = 0;  // started during it: the recorder's, the muxer's, the microphone's
};
[[nodiscard]] CpuSplit cpuSplit(const RunResult& run);
void printThreads(const char* name, const RunResult& run);

struct OutputFacts {
    int64_t videoPackets = 0;
    int64_t videoKeyPackets = 0;
    int64_t videoBytes = 0;
    double videoSeconds = 0;
    double audioSeconds = 0;
};
// Read with libavformat; nullopt when the file does not open.
[[nodiscard]] std::optional<OutputFacts> probe(const std::string& path);

// The benchmark programs' main: the child roles first, then Google Benchmark.
int benchMain(int argc, char** argv);

}  // namespace recorder_bench
