// Copy-mode muxing of 60 s of 1080p60 H.264 at 8 Mbit/s with stereo sound into MP4, side by
// side with the ffmpeg tool writing the same streams to the same container. Our muxer always
// encodes its sound from PCM, so the fair comparison is the tool copying the video and encoding
// the same PCM ("ffmpeg_copy_video_aac"); the tool copying both finished streams is shown too.
// Compare cpu_s between BM_Muxer and the tool (ours should stay within 1.2 times), and
// peak_rss_mib_above_start of BM_Muxer (under 64). BM_Muxer runs first, in a fresh process, so
// that its peak is its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LumacapKit/Muxer/muxer.h"
#include "bench/bench_process.h"
#include "Platform/Core/KitLog.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace {

using bench::runProgram;
using bench::selfCpuSeconds;
using bench::statusKib;

constexpr int kSeconds = 60;
constexpr int kRate = 44100;
constexpr int kChannels = 2;
// The producer waits while this much is queued, as a real-time source would never run ahead.
constexpr uint64_t kPacingBytes = 4 * 1024 * 1024;

namespace fs = std::filesystem;

const fs::path& workDir()
{
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / "lumacap-muxer-bench";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// The inputs, made once with the tool and kept between runs.
struct Inputs {
    std::string video = (workDir() / "video.h264").string();  // Annex B, 1080p60, 8 Mbit/s
    std::string pcm = (workDir() / "audio.pcm").string();     // s16le, 44.1 kHz stereo
    std::string aac = (workDir() / "audio.m4a").string();
    bool ok = true;
};

const Inputs& inputs()
{
    static const Inputs in = [] {
        Inputs i;
        const std::string duration = std::to_string(kSeconds);
        if (!fs::exists(i.video))
            i.ok &= runProgram({"ffmpeg",   "-nostdin",  "-loglevel", "error",
                                "-f",       "lavfi",     "-i",        "testsrc2=size=1920x1080:rate=60",
                                "-t",       duration,    "-c:v",      "libx264",
                                "-preset",  "ultrafast", "-b:v",      "8M",
                                "-maxrate", "8M",        "-bufsize",  "8M",
                                "-g",       "60",        "-bf",       "0",
                                "-pix_fmt", "yuv420p",   "-f",        "h264",
                                "-y",       i.video})
                    >= 0;
        if (!fs::exists(i.pcm))
            i.ok &= runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=44100", "-t", duration, "-ac", "2", "-f", "s16le", "-y",
                                i.pcm})
                    >= 0;
        if (!fs::exists(i.aac))
            i.ok &= runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "s16le", "-ar", "44100", "-ac", "2",
                                "-i", i.pcm, "-c:a", "aac", "-b:a", "64k", "-y", i.aac})
                    >= 0;
        return i;
    }();
    return in;
}

struct InputFree {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

// Splits a key frame's parameter sets off (the muxer puts its own in front).
void splitParameterSets(const uint8_t* data, size_t size, std::vector<uint8_t>& sps, std::vector<uint8_t>& pps,
                        std::vector<uint8_t>& rest)
{
    std::vector<size_t> starts;  // offsets of start codes (3 or 4 bytes)
    for (size_t i = 0; i + 3 <= size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
    starts.push_back(size);
    rest.clear();
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        const uint8_t* unit = data + starts[k];
        const size_t length = starts[k + 1] - starts[k];
        const size_t header = unit[2] == 1 ? 3 : 4;
        const int type = length > header ? unit[header] & 0x1f : 0;
        auto& into = type == 7 ? sps : type == 8 ? pps : rest;
        if (type == 7 || type == 8)
            into.assign({0, 0, 0, 1});
        else
            into.insert(into.end(), {0, 0, 0, 1});
        into.insert(into.end(), unit + header, unit + length);
    }
}

// One run of our muxer over the inputs; false when something failed.
bool muxOnce(const std::string& out)
{
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, inputs().video.c_str(), nullptr, nullptr) < 0)
        return false;
    std::unique_ptr<AVFormatContext, InputFree> in(raw);
    AVPacket* pkt = av_packet_alloc();
    FILE* pcm = fopen(inputs().pcm.c_str(), "rb");

    Muxer* m = muxer_allocate(out.c_str(), RVMuxerFormatMP4, "");
    bool ok = m && pcm && muxer_add_audio(m, 0, kChannels, kRate, 64000, 0) >= 0;
    const auto chunk = ok ? size_t(muxer_get_audio_buffer_size(m)) : 0;
    std::vector<uint8_t> sound(chunk);
    std::vector<uint8_t> sps, pps, frame;
    int64_t samples = 0;
    int64_t frames = 0;
    bool started = false;
    while (ok && av_read_frame(in.get(), pkt) >= 0) {
        const bool key = pkt->flags & AV_PKT_FLAG_KEY;
        if (key) {
            splitParameterSets(pkt->data, size_t(pkt->size), sps, pps, frame);
        } else {
            frame.assign(pkt->data, pkt->data + pkt->size);
        }
        if (!started) {
            ok = muxer_add_video(m, 0, 1920, 1080, 0, sps.data(), int(sps.size()), pps.data(), int(pps.size()), 0) >= 0
                 && muxer_start(m) == 1;
            started = true;
        }
        const int64_t pts = frames * 1000000 / 60;
        while (ok && samples * 1000000 / kRate <= pts && fread(sound.data(), 1, chunk, pcm) == chunk) {
            ok =
                muxer_write_frame(m, m->audio_stream_index, sound.data(), chunk, samples * 1000000 / kRate, 1) == chunk;
            samples += int64_t(chunk / 2 / kChannels);
        }
        ok = ok && muxer_write_frame(m, m->video_stream_index, frame.data(), frame.size(), pts, key) == frame.size();
        ++frames;
        av_packet_unref(pkt);
        while (packet_queue_stats(&m->queue).size > kPacingBytes)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (m)
        muxer_release(m);
    av_packet_free(&pkt);
    if (pcm)
        fclose(pcm);
    return ok && frames == int64_t(kSeconds) * 60;
}

void BM_Muxer(benchmark::State& state)
{
    av_log_set_level(AV_LOG_ERROR);
    if (!inputs().ok) {
        state.SkipWithError("could not make the inputs");
        return;
    }
    platform::setLogSink([](std::string_view) {});
    const long startRss = statusKib("VmRSS:");
    const std::string out = (workDir() / "ours.mp4").string();
    const double cpuStart = selfCpuSeconds();
    bool ok = true;
    for (auto _ : state)
        ok &= muxOnce(out);
    const double cpu = (selfCpuSeconds() - cpuStart) / double(state.iterations());
    platform::setLogSink({});
    if (!ok) {
        state.SkipWithError("the muxer run failed");
        return;
    }
    state.counters["cpu_s"] = cpu;
    state.counters["peak_rss_mib_above_start"] = double(statusKib("VmHWM:") - startRss) / 1024;
}
BENCHMARK(BM_Muxer)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

void runTool(benchmark::State& state, bool encodeSound)
{
    if (!inputs().ok) {
        state.SkipWithError("could not make the inputs");
        return;
    }
    const std::string out = (workDir() / "tool.mp4").string();
    std::vector<std::string> args = {"ffmpeg", "-nostdin",   "-loglevel", "error", "-f",
                                     "h264",   "-framerate", "60",        "-i",    inputs().video};
    if (encodeSound)
        args.insert(args.end(), {"-f", "s16le", "-ar", "44100", "-ac", "2", "-i", inputs().pcm, "-c:v", "copy", "-c:a",
                                 "aac", "-b:a", "64k"});
    else
        args.insert(args.end(), {"-i", inputs().aac, "-c", "copy"});
    args.insert(args.end(), {"-y", out});
    double cpu = 0;
    long maxrss = 0;
    for (auto _ : state) {
        const double once = runProgram(args, &maxrss);
        if (once < 0) {
            state.SkipWithError("the tool failed");
            return;
        }
        cpu += once;
    }
    state.counters["cpu_s"] = cpu / double(state.iterations());
    state.counters["peak_rss_mib"] = double(maxrss) / 1024;
}

void BM_ffmpeg_copy_video_aac(benchmark::State& state)
{
    runTool(state, true);
}
BENCHMARK(BM_ffmpeg_copy_video_aac)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ffmpeg_copy_both(benchmark::State& state)
{
    runTool(state, false);
}
BENCHMARK(BM_ffmpeg_copy_both)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
