// The recorder's whole pipeline (receiver on 127.0.0.1, RVRecorder, its video source, muxer and
// microphone) side by side with the ffmpeg tool doing the same work on the same stream.
//
// BM_RecorderPassThrough: 60 s of 1080p60 H.264 at 8 Mbit/s, sent as fast as the receiver takes
// it and recorded to MP4. The microphone is the test tone, which runs in real time, so the file
// holds as much sound as the recording lasted in wall-clock time. "The same stream" for the tool
// is therefore what our file holds: it copies the same H.264 and encodes that many seconds of
// the same tone from PCM (at the file's level, AAC stereo at 64 kbit/s, as the recorder does).
// Compare cpu_s with tool_cpu_s: ratio should stay at most 1.5. tool_copy_only_cpu_s is the
// tool copying the video alone. The receiver takes frames in faster than the recorder takes them
// out, so its queue grows (receiver_queue_peak_mib); BM_RecorderPassThroughAsRecorded feeds as
// fast as the recorder takes frames instead, keeping that queue short as a real-time mirror does.
//
// The tool's CPU time is the median of three runs; cpu_s_main_thread (the harness and the calls
// into the recorder), cpu_s_threads_before (threads from before the recording: the receiver's)
// and cpu_s_threads_during (those the recording started) split ours, and the threads are listed
// on the standard error stream.
//
// BM_DriverPassThroughRealTimeMicNone and ...Tone: the same clip sent at real-time pace, as a
// phone mirrors, to the recording driver (lumacap-record) running as a process of its own with
// --mic none or --mic tone. cpu_s is that whole process's CPU time from its start to its exit;
// tool_cpu_s the tool's (median of three) copying the same H.264 and encoding as many seconds of
// the same sound. ratio should stay at most 1.3, peak_rss_mib under 96. vcsw_per_s is the
// driver's voluntary context switches per second of the run, tool_vcsw the tool's in all.
//
// BM_RecorderBroadcast: the broadcast path at 854x480, 30 fps, sent in real time as a phone
// does (a live broadcast cannot run ahead of its sound): the receiver decodes, the recorder
// re-encodes at 1 Mbit/s and writes MPEG-TS to a file. The tool decodes the same stream and
// re-encodes it with the same libx264 settings, plus the same sound. Compare cpu_s_per_video_s
// with the tool's: ratio should stay at most 1.2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_process.h"
#include "bench/recorder_pipeline.h"

namespace {

using namespace recorder_bench;

constexpr int kAudioBitRate = 64000;  // the recorder's AAC bit rate
constexpr int32_t kBroadcastBitRate = 1'000'000;
constexpr int kToolRuns = 3;

std::string outputPath(const char* name)
{
    return (std::filesystem::path(workDir()) / name).string();
}

// What went wrong or looked odd, on the standard error stream.
void printDiagnostics(const char* name, const RunResult& run)
{
    if (run.errorLines == 0 && run.error.empty())
        return;
    fprintf(stderr, "%s: %s%s%d error line(s) logged\n", name, run.error.c_str(), run.error.empty() ? "" : "; ",
            run.errorLines);
    for (const auto& line : run.firstErrors)
        fprintf(stderr, "  %s\n", line.c_str());
    if (!run.states.empty()) {
        fprintf(stderr, "  states:");
        for (auto s : run.states)
            fprintf(stderr, " 0x%X", unsigned(s));
        fprintf(stderr, "\n");
    }
}

// The tool copying the H.264 and encoding the PCM (16-bit mono at 44.1 kHz, at the level the
// file holds it) as the recorder does: AAC stereo at 64 kbit/s; `output` (its video settings and output
// file) after its inputs.
std::vector<std::string> toolCommand(const mirror_sender::ClipOptions& clip, const std::string& annexB,
                                     const std::string& pcm, const std::vector<std::string>& output)
{
    std::vector<std::string> tool = {
        "ffmpeg", "-nostdin", "-loglevel", "error", "-f",   "h264",  "-framerate", std::to_string(clip.fps),
        "-i",     annexB,     "-f",        "s16le", "-ar",  "44100", "-ac",        "1",
        "-i",     pcm,        "-map",      "0:v",   "-map", "1:a"};
    tool.insert(tool.end(), {"-ac", "2", "-c:a", "aac", "-b:a", std::to_string(kAudioBitRate)});
    tool.insert(tool.end(), output.begin(), output.end());
    return tool;
}

struct ToolRun {
    double cpuSeconds = 0;  // the median run's
    long voluntarySwitches = 0;
    long peakRssKib = 0;
};

// The tool's runs are short and the machine may be busy: the median of a few (by CPU time).
std::optional<ToolRun> runTool(const std::vector<std::string>& command)
{
    std::vector<ToolRun> runs;
    for (int i = 0; i < kToolRuns; ++i) {
        rusage usage{};
        ToolRun run;
        run.cpuSeconds = bench::runProgram(command, &run.peakRssKib, &usage);
        if (run.cpuSeconds <= 0)
            return std::nullopt;
        run.voluntarySwitches = usage.ru_nvcsw;
        runs.push_back(run);
    }
    std::sort(runs.begin(), runs.end(), [](const ToolRun& a, const ToolRun& b) { return a.cpuSeconds < b.cpuSeconds; });
    return runs[runs.size() / 2];
}

struct SideBySide {
    RunResult run;
    OutputFacts facts;
    ClipFiles clip;
    double toolCpuSeconds = 0;
    long toolPeakRssKib = 0;
};

// One recording by the pipeline, then the tool on the same H.264 and as many seconds of the same
// tone as our file holds, with `toolOutput` (its video settings and output) after its inputs.
// Nothing after a SkipWithError.
std::optional<SideBySide> runSideBySide(benchmark::State& state, const char* name, const RunOptions& options,
                                        const std::vector<std::string>& toolOutput)
{
    SideBySide result;
    const auto clip = clipFiles(options.clip);
    if (!clip) {
        state.SkipWithError("the clip could not be made");
        return std::nullopt;
    }
    result.clip = *clip;
    result.run = runPipeline(options);
    printDiagnostics(name, result.run);
    printThreads(name, result.run);
    if (!result.run.error.empty()) {
        state.SkipWithError(result.run.error.c_str());
        return std::nullopt;
    }
    const auto facts = probe(options.output);
    std::filesystem::remove(options.output);
    const std::string pcm = facts ? tonePcm(facts->audioSeconds) : std::string();
    if (!facts || pcm.empty()) {
        state.SkipWithError("the recording does not read");
        return std::nullopt;
    }
    result.facts = *facts;
    const auto tool = runTool(toolCommand(options.clip, clip->annexB, pcm, toolOutput));
    std::filesystem::remove(toolOutput.back());
    std::filesystem::remove(pcm);
    if (!tool) {
        state.SkipWithError("the ffmpeg tool failed");
        return std::nullopt;
    }
    result.toolCpuSeconds = tool->cpuSeconds;
    result.toolPeakRssKib = tool->peakRssKib;
    state.SetIterationTime(result.run.wallSeconds);
    return result;
}

void setCommonCounters(benchmark::State& state, const SideBySide& measured)
{
    state.counters["cpu_s"] = measured.run.cpuSeconds;
    state.counters["tool_cpu_s"] = measured.toolCpuSeconds;
    state.counters["ratio"] = measured.run.cpuSeconds / measured.toolCpuSeconds;
    state.counters["frames_sent"] = double(measured.run.framesSent);
    state.counters["frames_recorded"] = double(measured.facts.videoPackets);
    state.counters["video_s"] = measured.facts.videoSeconds;
    state.counters["audio_s"] = measured.facts.audioSeconds;
    state.counters["start_rss_mib"] = measured.run.startRssMib;
    state.counters["peak_rss_mib"] = measured.run.peakRssMib;
    state.counters["tool_peak_rss_mib"] = double(measured.toolPeakRssKib) / 1024;
    state.counters["receiver_queue_peak_mib"] = measured.run.peakReceiverQueueMib;
    state.counters["kit_error_lines"] = measured.run.errorLines;
    const CpuSplit split = cpuSplit(measured.run);
    state.counters["cpu_s_main_thread"] = split.mainThread;
    state.counters["cpu_s_threads_before"] = split.threadsBefore;
    state.counters["cpu_s_threads_during"] = split.threadsDuring;
}

void passThrough(benchmark::State& state, const char* name, Feed feed)
{
    RunOptions options;
    options.clip = fullHdClip();
    options.feed = feed;
    options.output = outputPath("passthrough.mp4");
    for (auto _ : state) {
        const std::string toolOut = outputPath("passthrough-tool.mp4");
        const auto measured = runSideBySide(state, name, options, {"-c:v", "copy", "-y", toolOut});
        if (!measured)
            break;
        const double copyOnly = bench::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "h264",
                                                   "-framerate", std::to_string(options.clip.fps), "-i",
                                                   measured->clip.annexB, "-c", "copy", "-y", toolOut});
        std::filesystem::remove(toolOut);
        setCommonCounters(state, *measured);
        state.counters["tool_copy_only_cpu_s"] = copyOnly;
        state.counters["clip_mbit_per_s"] = double(measured->clip.bytes) * 8 / clipSeconds(options.clip) / 1e6;
        state.counters["recorded_fps"] = double(measured->facts.videoPackets) / measured->run.wallSeconds;
    }
}

// The peer sends as fast as the receiver takes frames in.
void BM_RecorderPassThrough(benchmark::State& state)
{
    passThrough(state, "BM_RecorderPassThrough", Feed::AsReceived);
}
BENCHMARK(BM_RecorderPassThrough)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same, with the peer never more than a few dozen frames ahead of the recorder: the receiver's
// queue stays short, as in a real-time mirror, and the difference to the run above is what a
// long queue costs.
void BM_RecorderPassThroughAsRecorded(benchmark::State& state)
{
    passThrough(state, "BM_RecorderPassThroughAsRecorded", Feed::AsRecorded);
}
BENCHMARK(BM_RecorderPassThroughAsRecorded)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The recording driver as a program, fed in real time as a phone mirrors: the whole process's
// CPU time, its voluntary context switches and its peak memory from its start to its exit, beside
// the tool copying the same H.264 and encoding as many seconds of the same sound.
void driverRealTime(benchmark::State& state, const char* name, const char* mic)
{
    DriverRunOptions options;
    options.clip = fullHdClip();
    options.feed = Feed::RealTime;
    options.mic = mic;
    options.output = outputPath("driver.mp4");
    for (auto _ : state) {
        const auto clip = clipFiles(options.clip);
        if (!clip) {
            state.SkipWithError("the clip could not be made");
            break;
        }
        const DriverRunResult run = runDriverPipeline(options);
        if (!run.error.empty()) {
            fprintf(stderr, "%s: %s\n", name, run.error.c_str());
            state.SkipWithError(run.error.c_str());
            break;
        }
        const auto facts = probe(options.output);
        std::filesystem::remove(options.output);
        const std::string pcm = facts ? driverSoundPcm(facts->audioSeconds, std::string(mic) == "tone") : std::string();
        if (!facts || pcm.empty()) {
            state.SkipWithError("the recording does not read");
            break;
        }
        const std::string toolOut = outputPath("driver-tool.mp4");
        // The sound is made at the level the file holds it: the tool only encodes it.
        const auto tool = runTool(toolCommand(options.clip, clip->annexB, pcm, {"-c:v", "copy", "-y", toolOut}));
        std::filesystem::remove(toolOut);
        std::filesystem::remove(pcm);
        if (!tool) {
            state.SkipWithError("the ffmpeg tool failed");
            break;
        }
        state.SetIterationTime(run.wallSeconds);
        state.counters["cpu_s"] = run.cpuSeconds;
        state.counters["tool_cpu_s"] = tool->cpuSeconds;
        state.counters["ratio"] = run.cpuSeconds / tool->cpuSeconds;
        state.counters["vcsw_per_s"] = double(run.voluntarySwitches) / run.wallSeconds;
        state.counters["tool_vcsw"] = double(tool->voluntarySwitches);
        state.counters["peak_rss_mib"] = run.peakRssMib;
        state.counters["tool_peak_rss_mib"] = double(tool->peakRssKib) / 1024;
        state.counters["frames_sent"] = double(run.framesSent);
        state.counters["frames_recorded"] = double(facts->videoPackets);
        state.counters["video_s"] = facts->videoSeconds;
        state.counters["audio_s"] = facts->audioSeconds;
    }
}

// Silence (--mic none) and the test tone (--mic tone).
void BM_DriverPassThroughRealTimeMicNone(benchmark::State& state)
{
    driverRealTime(state, "BM_DriverPassThroughRealTimeMicNone", "none");
}
BENCHMARK(BM_DriverPassThroughRealTimeMicNone)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_DriverPassThroughRealTimeTone(benchmark::State& state)
{
    driverRealTime(state, "BM_DriverPassThroughRealTimeTone", "tone");
}
BENCHMARK(BM_DriverPassThroughRealTimeTone)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The driver and the tool side by side in one run, taking turns: the machine's speed drifts
// within minutes (other work, clocks), so each of our runs is measured right beside a run of the
// tool, and the medians of the rounds are compared. 20 s of 1080p60 at 8 Mbit/s in real time,
// with the test tone and with --mic none; the tool copies the same H.264 and encodes the same
// sound (the tone at the file's level, or silence) flat out. Goal: ratio_tone at most 1.1 and
// ratio_none at most 1.0. The load average before and after is printed, as it tells how busy
// the machine was.
constexpr int kInterleavedRounds = 5;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct Turn {
    double cpu = 0, toolCpu = 0, peakRssMib = 0, toolPeakRssMib = 0, audioSeconds = 0;
    int64_t frames = 0;
    long wakeUps = 0;  // voluntary context switches of the driver
};

// One run of the driver with `mic`, then the tool on what its file holds; the error or empty.
std::string takeTurn(const char* mic, const mirror_sender::ClipOptions& clipOptions, const ClipFiles& clip, Turn& turn)
{
    DriverRunOptions options;
    options.clip = clipOptions;
    options.feed = Feed::RealTime;
    options.mic = mic;
    options.output = outputPath("interleaved.mp4");
    const DriverRunResult run = runDriverPipeline(options);
    if (!run.error.empty())
        return run.error;
    const auto facts = probe(options.output);
    std::filesystem::remove(options.output);
    const std::string pcm = facts ? driverSoundPcm(facts->audioSeconds, std::string(mic) == "tone") : std::string();
    if (!facts || pcm.empty())
        return "the recording does not read";
    const std::string toolOut = outputPath("interleaved-tool.mp4");
    long toolPeakKib = 0;
    const double toolCpu =
        bench::runProgram(toolCommand(clipOptions, clip.annexB, pcm, {"-c:v", "copy", "-y", toolOut}), &toolPeakKib);
    std::filesystem::remove(toolOut);
    std::filesystem::remove(pcm);
    if (toolCpu <= 0)
        return "the ffmpeg tool failed";
    turn = {run.cpuSeconds,       toolCpu,
            run.peakRssMib,       double(toolPeakKib) / 1024,
            facts->audioSeconds,  facts->videoPackets,
            run.voluntarySwitches};
    return {};
}

void BM_DriverVsToolInterleaved(benchmark::State& state)
{
    mirror_sender::ClipOptions clipOptions = fullHdClip();
    clipOptions.frames = 20 * clipOptions.fps;
    for (auto _ : state) {
        const auto clip = clipFiles(clipOptions);
        if (!clip) {
            state.SkipWithError("the clip could not be made");
            break;
        }
        fprintf(stderr, "BM_DriverVsToolInterleaved: load average before %s\n", loadAverage().c_str());
        std::vector<double> toneRatios, noneRatios, toneCpu, toneTool, noneCpu, noneTool, peaks;
        std::string error;
        for (int round = 0; round < kInterleavedRounds && error.empty(); ++round) {
            // The two kinds take turns in either order, so neither is always measured first.
            const bool toneFirst = round % 2 == 0;
            for (const char* mic : {toneFirst ? "tone" : "none", toneFirst ? "none" : "tone"}) {
                Turn turn;
                error = takeTurn(mic, clipOptions, *clip, turn);
                if (!error.empty())
                    break;
                const bool tone = std::string(mic) == "tone";
                (tone ? toneCpu : noneCpu).push_back(turn.cpu);
                (tone ? toneTool : noneTool).push_back(turn.toolCpu);
                (tone ? toneRatios : noneRatios).push_back(turn.cpu / turn.toolCpu);
                peaks.push_back(turn.peakRssMib);
                fprintf(stderr,
                        "  round %d %-4s: ours %.2f s, tool %.2f s, ratio %.3f, peak %.1f MiB (tool %.1f), "
                        "%lld pictures, %.2f s of sound, %ld wake-ups\n",
                        round + 1, mic, turn.cpu, turn.toolCpu, turn.cpu / turn.toolCpu, turn.peakRssMib,
                        turn.toolPeakRssMib, static_cast<long long>(turn.frames), turn.audioSeconds, turn.wakeUps);
            }
        }
        fprintf(stderr, "BM_DriverVsToolInterleaved: load average after %s\n", loadAverage().c_str());
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(1);
        state.counters["ratio_tone"] = median(toneRatios);
        state.counters["ratio_none"] = median(noneRatios);
        state.counters["cpu_s_tone"] = median(toneCpu);
        state.counters["tool_cpu_s_tone"] = median(toneTool);
        state.counters["cpu_s_none"] = median(noneCpu);
        state.counters["tool_cpu_s_none"] = median(noneTool);
        state.counters["peak_rss_mib"] = median(peaks);
    }
}
BENCHMARK(BM_DriverVsToolInterleaved)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_RecorderBroadcast(benchmark::State& state)
{
    RunOptions options;
    // The phone's mirror at this size; the recorder brings it down to the broadcast's rate.
    options.clip.width = 854;
    options.clip.height = 480;
    options.clip.fps = 30;
    options.clip.frames = 30 * 30;
    options.clip.bitRate = 3'000'000;
    options.clip.keyInterval = 30;
    options.feed = Feed::RealTime;
    options.decodeFlag = 1;
    options.recording.muxerFormat = RVMuxerFormatLiveTS;
    options.recording.videoSource = RVVideoSource::reencoded;
    options.recording.averageBitRate = kBroadcastBitRate;
    options.recording.rotation = RVRotation::none;
    options.output = outputPath("broadcast.ts");
    const double videoSeconds = clipSeconds(options.clip);
    for (auto _ : state) {
        const auto measured =
            runSideBySide(state, "BM_RecorderBroadcast", options, {"-c:v",        "libx264",
                                                                   "-preset",     "veryfast",
                                                                   "-tune",       "zerolatency",
                                                                   "-profile:v",  "high",
                                                                   "-coder",      "cabac",
                                                                   "-bf",         "0",
                                                                   "-g",          "30",
                                                                   "-forced-idr", "1",
                                                                   "-b:v",        std::to_string(kBroadcastBitRate),
                                                                   "-f",          "mpegts",
                                                                   "-y",          outputPath("broadcast-tool.ts")});
        if (!measured)
            break;
        setCommonCounters(state, *measured);
        state.counters["cpu_s_per_video_s"] = measured->run.cpuSeconds / videoSeconds;
        state.counters["tool_cpu_s_per_video_s"] = measured->toolCpuSeconds / videoSeconds;
        state.counters["key_frames"] = double(measured->facts.videoKeyPackets);
        if (measured->facts.videoSeconds > 0)
            state.counters["kbit_per_s"] = double(measured->facts.videoBytes) * 8 / measured->facts.videoSeconds / 1000;
    }
}
BENCHMARK(BM_RecorderBroadcast)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    return recorder_bench::benchMain(argc, argv);
}
