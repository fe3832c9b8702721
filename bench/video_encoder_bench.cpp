// The hardware-encoder stand-in at the broadcast size (854x480, 30 fps), side by side with the
// ffmpeg tool running libx264 with the same settings on the same pictures. Compare
// cpu_s_per_video_s between the two (ours should stay within 1.1 times the tool's) and
// x_realtime on one core (at least 4).
#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "LumacapKit/VideoEncoder/RVHardwareVideoEncoder.h"
#include "bench/bench_process.h"
#include "Platform/Core/KitLog.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr int kWidth = 854;
constexpr int kHeight = 480;
constexpr int kRate = 30;
// Ten seconds of video per encode, which is 300 frames at 30 fps. report() divides by kRate to
// turn iterations back into seconds of video.
constexpr int kFrames = 10 * kRate;
constexpr int kBitRate = 1000000;
// Only 60 pictures are built. Frames cycle through them with i % 60, so frame 61 reuses picture 1,
// and two seconds of content repeat five times per encode.
constexpr int kDistinctPictures = 60;

// Planar 4:2:0 pictures of a drifting pattern with some text-like detail, made once.
const std::vector<std::vector<uint8_t>>& pictures()
{
    // Built on first call inside a function-local static, so the sine work runs once per process.
    // The benchmarks call pictures() before taking their CPU baseline so this cost stays out of
    // the measurement.
    static const auto all = [] {
        std::vector<std::vector<uint8_t>> made;
        // One byte per luma sample and a quarter of that per chroma plane: 854*480 = 409920 luma
        // bytes and 102480 per chroma plane, so 614880 bytes per picture, packed Y, then U, then
        // V.
        const size_t luma = size_t(kWidth) * kHeight, chroma = luma / 4;
        for (int n = 0; n < kDistinctPictures; ++n) {
            std::vector<uint8_t> p(luma + 2 * chroma);
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    // The wave shifts 3 pixels across and 1 down per picture index n, so
                    // successive frames move and the encoder has motion to predict.
                    const double wave = 100 * std::sin((x + 3.0 * n) / 41.0) * std::cos((y + n) / 29.0);
                    // Every seventh diagonal band of 6x9 cells is raised by 60 to add hard edges.
                    // The sum is clamped to 0..255 before narrowing to a byte.
                    const int detail = ((x / 6 + y / 9 + n) % 7 == 0) ? 60 : 0;
                    p[size_t(y) * kWidth + x] = uint8_t(std::clamp(128 + wave + detail, 0.0, 255.0));
                }
            // Chroma index i walks a row-major plane 427 samples wide: i % 427 is the column and i
            // / 427 the row, so U varies across and V varies down. Both stay within 128±30, so no
            // clamp is needed.
            for (size_t i = 0; i < chroma; ++i) {
                p[luma + i] = uint8_t(128 + 30 * std::sin((double(i % (kWidth / 2)) + n) / 23.0));
                p[luma + chroma + i] = uint8_t(128 + 30 * std::cos((double(i / (kWidth / 2)) + n) / 17.0));
            }
            made.push_back(std::move(p));
        }
        return made;
    }();
    return all;
}

// Copies a packed picture into a pool buffer one row at a time, because a row's stride
// (bytesPerRow) may exceed the plane width. The source pointer advances by the width only, so
// three planes matching the packed layout are assumed.
void copyInto(platform::PixelBuffer& buffer, const std::vector<uint8_t>& picture)
{
    const uint8_t* source = picture.data();
    for (size_t plane = 0; plane < 3; ++plane) {
        const size_t width = buffer.widthOfPlane(plane);
        for (size_t row = 0; row < buffer.heightOfPlane(plane); ++row) {
            std::memcpy(buffer.baseAddressOfPlane(plane) + row * buffer.bytesPerRowOfPlane(plane), source, width);
            source += width;
        }
    }
}

// Only sums the sizes of encoded output for kbit_per_s. Parameter-set callbacks are ignored, so
// those bytes are not counted.
class CountingDelegate : public RVVideoEncodingDelegate {
public:
    void videoEncoder(RVVideoEncoding*, const uint8_t*, uint64_t size) override { bytes += size; }
    void videoEncoderParam(RVVideoEncoding*, std::span<const uint8_t>, std::span<const uint8_t>) override {}
    uint64_t bytes = 0;
};

// Keeps the calling thread, and the threads it starts, on one CPU while alive.
class OneCore {
public:
    // Saves the current mask, then limits the calling thread to the lowest-numbered CPU in it.
    // Threads created afterwards inherit that mask, which is why encoders and child processes must
    // be started inside the pinned scope.
    OneCore()
    {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OneCore() { sched_setaffinity(0, sizeof saved_, &saved_); }

private:
    cpu_set_t saved_{};
};

// Builds a fresh encoder each iteration, so setup and stopEncoder are inside the measured time.
// Each frame index doubles as its timestamp, and bytes accumulate across iterations for the
// bit-rate counter.
void encodeOnce(benchmark::State& state, uint64_t& bytes)
{
    auto delegate = std::make_shared<CountingDelegate>();
    RVHardwareVideoEncoder encoder(kWidth, kHeight, kBitRate);
    encoder.setDelegate(delegate);
    for (int i = 0; i < kFrames; ++i) {
        auto buffer = encoder.getPixelBufferPool()->createPixelBuffer();
        copyInto(*buffer, pictures()[size_t(i % kDistinctPictures)]);
        encoder.encodeVideoData(std::move(buffer), uint64_t(i));
    }
    encoder.stopEncoder();
    bytes += delegate->bytes;
    // Keeps the accumulated count observable so the encode work can't be optimised away.
    benchmark::DoNotOptimize(bytes);
    (void)state;
}

// Divides by iterations*300/30 seconds of video. For example, 20 iterations give 200 s, and 30 s
// of CPU then yields 0.15. x_realtime is omitted when wall is 0, and kbit_per_s when no bytes were
// counted.
void report(benchmark::State& state, double cpuSeconds, double wallSeconds, uint64_t bytes)
{
    const double videoSeconds = double(state.iterations()) * kFrames / kRate;
    state.counters["cpu_s_per_video_s"] = cpuSeconds / videoSeconds;
    if (wallSeconds > 0)
        state.counters["x_realtime"] = videoSeconds / wallSeconds;
    if (bytes > 0)
        state.counters["kbit_per_s"] = double(bytes) * 8 / videoSeconds / 1000;
}

// Process CPU is sampled around the whole loop, so encoder worker threads count too. Wall time is
// passed as 0, so this multi-core run reports no x_realtime. Log output is muted during the run
// and the sink is reset at the end.
void BM_HardwareEncoder(benchmark::State& state)
{
    av_log_set_level(AV_LOG_ERROR);
    platform::setLogSink([](std::string_view) {});
    pictures();
    uint64_t bytes = 0;
    const double cpuStart = bench::selfCpuSeconds();
    for (auto _ : state)
        encodeOnce(state, bytes);
    report(state, bench::selfCpuSeconds() - cpuStart, 0, bytes);
    platform::setLogSink({});
}

void BM_HardwareEncoderOneCore(benchmark::State& state)
{
    av_log_set_level(AV_LOG_ERROR);
    platform::setLogSink([](std::string_view) {});
    pictures();
    // Pinned before the CPU baseline and the loop, so every encoder thread starts on the single
    // core.
    OneCore pinned;
    uint64_t bytes = 0;
    const double cpuStart = bench::selfCpuSeconds();
    double wall = 0;
    for (auto _ : state) {
        // Wall time is summed around each encode only, leaving out the loop's own bookkeeping.
        const auto start = std::chrono::steady_clock::now();
        encodeOnce(state, bytes);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, bench::selfCpuSeconds() - cpuStart, wall, bytes);
    platform::setLogSink({});
}

// The same pictures as a raw file, for the tool.
const std::string& rawInput()
{
    // Written once per process to a temp file named with the pid. All 300 frames go out in the
    // same order encodeOnce feeds them, so both sides encode identical input.
    static const std::string path = [] {
        const auto file =
            std::filesystem::temp_directory_path() / ("lumacap-bench-" + std::to_string(getpid()) + ".yuv");
        FILE* out = fopen(file.c_str(), "wb");
        for (int i = 0; i < kFrames; ++i) {
            const auto& p = pictures()[size_t(i % kDistinctPictures)];
            fwrite(p.data(), 1, p.size(), out);
        }
        fclose(out);
        // Registered inside the one-time initializer, so the removal is scheduled once. The
        // lambda's call to rawInput() returns the already-built path.
        std::atexit([] { std::filesystem::remove(rawInput()); });
        return file.string();
    }();
    return path;
}

// Runs the tool once; its CPU time (user + system) in seconds, or -1.
double runTool()
{
    // The settings mirror the encoder's: same size, rate and bit rate, no B-frames, and a forced
    // IDR every 30 frames. Output goes to /dev/null so writing it costs nothing.
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    const std::string rate = std::to_string(kRate);
    const std::string bitRate = std::to_string(kBitRate);
    return bench::runProgram(
        {"ffmpeg", "-nostdin",    "-loglevel",  "error", "-f",       "rawvideo", "-pix_fmt", "yuv420p", "-s",
         size,     "-r",          rate,         "-i",    rawInput(), "-c:v",     "libx264",  "-preset", "veryfast",
         "-tune",  "zerolatency", "-profile:v", "high",  "-coder",   "cabac",    "-bf",      "0",       "-g",
         "30",     "-forced-idr", "1",          "-b:v",  bitRate,    "-f",       "h264",     "-y",      "/dev/null"});
}

// The tool runs as a child process, so its CPU comes from runProgram, not this process's counter.
// Unpinned, the recorded iteration time is the child's CPU seconds; pinned, it is elapsed time,
// matching the encoder benchmarks' measures. A failed launch ends the benchmark with an error.
void runToolBenchmark(benchmark::State& state, bool oneCore)
{
    rawInput();
    std::unique_ptr<OneCore> pinned;
    if (oneCore)
        pinned = std::make_unique<OneCore>();
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double seconds = runTool();
        if (seconds < 0) {
            state.SkipWithError("the ffmpeg tool did not run");
            return;
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += seconds;
        wall += elapsed;
        state.SetIterationTime(oneCore ? elapsed : seconds);
    }
    // Bytes are 0 because the tool's output is discarded, so no kbit_per_s is reported for it.
    report(state, cpu, oneCore ? wall : 0, 0);
}

void BM_FFmpegTool(benchmark::State& state)
{
    runToolBenchmark(state, false);
}
void BM_FFmpegToolOneCore(benchmark::State& state)
{
    runToolBenchmark(state, true);
}

}  // namespace

// MeasureProcessCPUTime makes the encoder's time column process CPU, comparable with the tool's
// manual CPU time. The one-core pair compares elapsed time instead. Each benchmark runs at least
// three seconds.
BENCHMARK(BM_HardwareEncoder)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_FFmpegTool)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_HardwareEncoderOneCore)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_FFmpegToolOneCore)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
