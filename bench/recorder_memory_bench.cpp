// Memory of the recording pipeline over 10 minutes of media: the 60 s 1080p60 clip at 8 Mbit/s
// sent ten times back to back (time stamps running on), as fast as the receiver takes it, and
// recorded pass-through to MP4 with the test tone as the microphone. A program of its own, so
// that its resident sizes are its own and scripts/bench.sh can leave it out by name.
//
// peak_rss_mib should stay under 128. The trend should be flat: growth_mib compares the mean
// resident size of the last quarter of the run with that of the second quarter (after the
// warm-up); the resident size per tenth of the run is printed on the standard error stream.
// receiver_queue_peak_mib tells whether the recorder kept up with the receiver.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>

#include "bench/recorder_pipeline.h"

namespace {

using namespace recorder_bench;

constexpr int kRounds = 10;
constexpr int kTenths = 10;

double meanRss(const std::vector<RssSample>& samples, size_t from, size_t to)
{
    if (to <= from)
        return 0;
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += samples[i].rssMib;
    return sum / double(to - from);
}

void BM_RecorderMemory(benchmark::State& state)
{
    RunOptions options;
    options.clip = fullHdClip();
    options.rounds = kRounds;
    options.feed = Feed::AsRecorded;
    options.sampleMs = 250;
    options.output = (std::filesystem::path(workDir()) / "memory.mp4").string();
    for (auto _ : state) {
        const RunResult run = runPipeline(options);
        if (!run.error.empty() || run.errorLines > 0) {
            fprintf(stderr, "BM_RecorderMemory: %s; %d error line(s) logged\n", run.error.c_str(), run.errorLines);
            for (const auto& line : run.firstErrors)
                fprintf(stderr, "  %s\n", line.c_str());
        }
        if (!run.error.empty()) {
            state.SkipWithError(run.error.c_str());
            break;
        }
        state.SetIterationTime(run.wallSeconds);
        printThreads("BM_RecorderMemory", run);
        const auto facts = probe(options.output);
        std::filesystem::remove(options.output);
        if (!facts) {
            state.SkipWithError("the recording does not read");
            break;
        }
        const auto& samples = run.samples;
        const size_t n = samples.size();
        fprintf(stderr, "BM_RecorderMemory: resident MiB (highest per tenth of the run):");
        for (int tenth = 0; tenth < kTenths; ++tenth) {
            const size_t from = n * size_t(tenth) / kTenths, to = n * size_t(tenth + 1) / kTenths;
            double highest = 0;
            for (size_t i = from; i < to; ++i)
                highest = std::max(highest, samples[i].rssMib);
            fprintf(stderr, " %.1f", highest);
        }
        fprintf(stderr, " (%zu samples over %.1f s)\n", n, run.wallSeconds);

        state.counters["start_rss_mib"] = run.startRssMib;
        state.counters["peak_rss_mib"] = run.peakRssMib;
        state.counters["rss_second_quarter_mib"] = meanRss(samples, n / 4, n / 2);
        state.counters["rss_last_quarter_mib"] = meanRss(samples, n * 3 / 4, n);
        state.counters["growth_mib"] = meanRss(samples, n * 3 / 4, n) - meanRss(samples, n / 4, n / 2);
        state.counters["receiver_queue_peak_mib"] = run.peakReceiverQueueMib;
        state.counters["cpu_s"] = run.cpuSeconds;
        state.counters["frames_sent"] = double(run.framesSent);
        state.counters["frames_recorded"] = double(facts->videoPackets);
        state.counters["video_s"] = facts->videoSeconds;
        state.counters["audio_s"] = facts->audioSeconds;
        state.counters["kit_error_lines"] = run.errorLines;
    }
}
BENCHMARK(BM_RecorderMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    return recorder_bench::benchMain(argc, argv);
}
