// The recorder's whole pipeline (receiver on 127.0.0.1, RVRecorder, its video source, muxer and
// microphone) side by side with the ffmpeg tool doing the same work on the same stream.
//
// BM_RecorderPassThrough: 60 s of 1080p60 H.264 at 8 Mbit/s, sent as fast as the receiver takes
// it and recorded to MP4. The microphone is the test tone, which runs in real time, so the file
// holds as much sound as the recording lasted in wall-clock time. "The same stream" for the tool
// is therefore what our file holds: it copies the same H.264 and encodes that many seconds of
// the same tone from PCM (amplified tenfold, AAC stereo at 64 kbit/s, as the recorder does).
// Compare cpu_s with tool_cpu_s: ratio should stay at most 1.5. tool_copy_only_cpu_s is the
// tool copying the video alone.
//
// BM_RecorderBroadcast: the broadcast path at 854x480, 30 fps, sent in real time as a phone
// does (a live broadcast cannot run ahead of its sound): the receiver decodes, the recorder
// re-encodes at 1 Mbit/s and writes MPEG-TS to a file. The tool decodes the same stream and
// re-encodes it with the same libx264 settings, plus the same sound. Compare cpu_s_per_video_s
// with the tool's: ratio should stay at most 1.2.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/recorder_pipeline.h"

namespace {

using namespace recorder_bench;

constexpr int kAudioBitRate = 64000;  // the recorder's AAC bit rate
constexpr int kMicrophoneGain = 10;   // the recorder amplifies the microphone tenfold
constexpr int32_t kBroadcastBitRate = 1'000'000;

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

// The tool's second input and sound settings: the tone in `pcm`, encoded as the recorder does.
std::vector<std::string> soundArguments(const std::string& pcm)
{
    return {"-f", "s16le", "-ar", "44100", "-ac", "1", "-i", pcm, "-map", "0:v", "-map", "1:a",
            "-af", "volume=" + std::to_string(kMicrophoneGain), "-ac", "2", "-c:a", "aac",
            "-b:a", std::to_string(kAudioBitRate)};
}

void BM_RecorderPassThrough(benchmark::State& state)
{
    RunOptions options;
    options.clip = {1920, 1080, 60, 60, 8'000'000, 60};
    options.output = outputPath("passthrough.mp4");
    const auto files = clipFiles(options.clip);
    if (!files) {
        state.SkipWithError("the clip could not be made");
        return;
    }
    for (auto _ : state) {
        const RunResult run = runPipeline(options);
        printDiagnostics("BM_RecorderPassThrough", run);
        if (!run.error.empty()) {
            state.SkipWithError(run.error.c_str());
            break;
        }
        state.SetIterationTime(run.wallSeconds);
        const auto facts = probe(options.output);
        const std::string pcm = facts ? tonePcm(facts->audioSeconds) : std::string();
        if (!facts || pcm.empty()) {
            state.SkipWithError("the recording does not read");
            break;
        }
        const std::string toolOut = outputPath("passthrough-tool.mp4");
        std::vector<std::string> tool = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "h264", "-framerate",
                                         std::to_string(options.clip.fps), "-i", files->annexB};
        const auto sound = soundArguments(pcm);
        tool.insert(tool.end(), sound.begin(), sound.end());
        tool.insert(tool.end(), {"-c:v", "copy", "-y", toolOut});
        long toolRss = 0;
        const double toolCpu = runProgram(tool, &toolRss);
        const double copyOnlyCpu = runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "h264", "-framerate",
                                               std::to_string(options.clip.fps), "-i", files->annexB, "-c", "copy",
                                               "-y", toolOut});
        std::filesystem::remove(toolOut);
        std::filesystem::remove(options.output);
        if (toolCpu <= 0 || copyOnlyCpu < 0) {
            state.SkipWithError("the ffmpeg tool failed");
            break;
        }
        state.counters["cpu_s"] = run.cpuSeconds;
        state.counters["tool_cpu_s"] = toolCpu;
        state.counters["ratio"] = run.cpuSeconds / toolCpu;
        state.counters["tool_copy_only_cpu_s"] = copyOnlyCpu;
        state.counters["frames_sent"] = double(run.framesSent);
        state.counters["frames_recorded"] = double(facts->videoPackets);
        state.counters["video_s"] = facts->videoSeconds;
        state.counters["audio_s"] = facts->audioSeconds;
        state.counters["clip_mbit_per_s"] = double(files->bytes) * 8 / options.clip.seconds / 1e6;
        state.counters["peak_rss_mib"] = run.peakRssMib;
        state.counters["tool_peak_rss_mib"] = double(toolRss) / 1024;
        state.counters["receiver_queue_peak_mib"] = run.peakReceiverQueueMib;
        state.counters["kit_error_lines"] = run.errorLines;
    }
}
BENCHMARK(BM_RecorderPassThrough)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_RecorderBroadcast(benchmark::State& state)
{
    RunOptions options;
    // The phone's mirror at this size; the recorder brings it down to the broadcast's rate.
    options.clip = {854, 480, 30, 30, 3'000'000, 30};
    options.paced = true;
    options.decodeFlag = 1;
    options.muxerFormat = RVMuxerFormatLiveTS;
    options.videoSource = 1;
    options.averageBitRate = kBroadcastBitRate;
    options.rotation = 0;
    options.output = outputPath("broadcast.ts");
    const auto files = clipFiles(options.clip);
    if (!files) {
        state.SkipWithError("the clip could not be made");
        return;
    }
    const double videoSeconds = options.clip.seconds;
    for (auto _ : state) {
        const RunResult run = runPipeline(options);
        printDiagnostics("BM_RecorderBroadcast", run);
        if (!run.error.empty()) {
            state.SkipWithError(run.error.c_str());
            break;
        }
        state.SetIterationTime(run.wallSeconds);
        const auto facts = probe(options.output);
        const std::string pcm = facts ? tonePcm(facts->audioSeconds) : std::string();
        if (!facts || pcm.empty()) {
            state.SkipWithError("the recording does not read");
            break;
        }
        const std::string toolOut = outputPath("broadcast-tool.ts");
        std::vector<std::string> tool = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "h264", "-framerate",
                                         std::to_string(options.clip.fps), "-i", files->annexB};
        const auto sound = soundArguments(pcm);
        tool.insert(tool.end(), sound.begin(), sound.end());
        tool.insert(tool.end(), {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "high",
                                 "-coder", "cabac", "-bf", "0", "-g", "30", "-forced-idr", "1", "-b:v",
                                 std::to_string(kBroadcastBitRate), "-f", "mpegts", "-y", toolOut});
        long toolRss = 0;
        const double toolCpu = runProgram(tool, &toolRss);
        std::filesystem::remove(toolOut);
        std::filesystem::remove(options.output);
        if (toolCpu <= 0) {
            state.SkipWithError("the ffmpeg tool failed");
            break;
        }
        state.counters["cpu_s"] = run.cpuSeconds;
        state.counters["cpu_s_per_video_s"] = run.cpuSeconds / videoSeconds;
        state.counters["tool_cpu_s_per_video_s"] = toolCpu / videoSeconds;
        state.counters["ratio"] = run.cpuSeconds / toolCpu;
        state.counters["frames_sent"] = double(run.framesSent);
        state.counters["frames_recorded"] = double(facts->videoPackets);
        state.counters["key_frames"] = double(facts->videoKeyPackets);
        state.counters["video_s"] = facts->videoSeconds;
        state.counters["audio_s"] = facts->audioSeconds;
        if (facts->videoSeconds > 0)
            state.counters["kbit_per_s"] = double(facts->videoBytes) * 8 / facts->videoSeconds / 1000;
        state.counters["peak_rss_mib"] = run.peakRssMib;
        state.counters["tool_peak_rss_mib"] = double(toolRss) / 1024;
        state.counters["kit_error_lines"] = run.errorLines;
    }
}
BENCHMARK(BM_RecorderBroadcast)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    return recorder_bench::benchMain(argc, argv);
}
