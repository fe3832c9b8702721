// Throughput of the mirrored-video data thread (receive, decrypt, queue) on a 1080p60 H.264
// stream that the test peer sends over loopback as fast as the receiver takes it. Besides the
// wall-clock rate, data_thread_rate divides the bytes by the data thread's own CPU time: what
// one core does, whatever else the machine runs.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <thread>
#include <time.h>

#include "LumacapKit/Receiver/airplay.h"
#include "tools/mirror-sender/MirrorSenderVideo.h"

namespace {

// Encoded once and shared by every run; a failed encoding gives an empty clip, which skips the
// benchmark.
const mirror_sender::H264Clip& hdClip()
{
    static const mirror_sender::H264Clip clip = [] {
        av_log_set_level(AV_LOG_ERROR);
        mirror_sender::ClipOptions clipOptions;
        clipOptions.width = 1920;
        clipOptions.height = 1080;
        clipOptions.fps = 60;
        clipOptions.frames = 120;
        // A key frame every 60 frames: two in the 120.
        clipOptions.keyInterval = 60;
        clipOptions.bitRate = 40'000'000;  // a high-quality mirror; the picture carries texture to fill it
        return mirror_sender::makeH264Clip(clipOptions).value_or(mirror_sender::H264Clip{});
    }();
    return clip;
}

// Reads the thread's own CPU clock, which counts only that thread's work; 0 when it cannot be
// read.
double threadCpuSeconds(std::thread& thread)
{
    clockid_t clock;
    timespec now{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &now) != 0)
        return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_AirPlayDataThread(benchmark::State& state)
{
    const mirror_sender::H264Clip& clip = hdClip();
    if (clip.frames.empty()) {
        state.SkipWithError("no clip");
        return;
    }
    const int rounds = static_cast<int>(state.range(0));
    int64_t bytes = 0;
    for (const auto& frame : clip.frames)
        bytes += static_cast<int64_t>(frame.units.size());
    // With the Arg of 25, 120 frames times 25 rounds is 3000 packets per iteration.
    const size_t packets = clip.frames.size() * static_cast<size_t>(rounds);
    double cpuSeconds = 0;

    for (auto _ : state) {
        // Starting the receiver, keying it and connecting stay out of the timing.
        state.PauseTiming();
        auto server = airplay_start(0, htonl(INADDR_LOOPBACK));
        AirSessionKey sessionKey{};
        RAND_bytes(sessionKey.data(), static_cast<int>(sessionKey.size()));
        // The sender derives its keys from the same session key and 42, so both ends agree.
        airplay_set_session_key(*server, sessionKey, 42);
        auto sender = mirror_sender::VideoStreamSender::connect("127.0.0.1", server->dataPort,
                                                                airplay_derive_keys(sessionKey, 42));
        if (!sender || !sender->sendCodecData(clip.avcC, 0)) {
            state.SkipWithError("no data connection");
            break;
        }
        // Waits for the receiver's decoder, whose queue is drained below.
        while (!server->decoder)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const double cpuBefore = threadCpuSeconds(server->thread);
        state.ResumeTiming();

        std::thread sending([&] {
            for (int round = 0; round < rounds; ++round) {
                for (size_t i = 0; i < clip.frames.size(); ++i) {
                    // Timestamps step by 1000000/60 per frame across rounds: round 1, frame 0
                    // gives 120 * 1000000 / 60 = 2000000.
                    if (!sender->sendVideo(clip.frames[i].units, (round * clip.frames.size() + i) * 1000000 / 60))
                        return;
                }
            }
        });
        AVPacket* packet = av_packet_alloc();
        size_t taken = 0;
        // Each packet is freed at once, so only receiving, decrypting and queueing are timed; a
        // nonzero return ends the loop early.
        while (taken < packets && packet_queue_get(&server->decoder->queue, packet, 1) == 0) {
            av_packet_unref(packet);
            ++taken;
        }
        av_packet_free(&packet);
        // Joined before the timing pauses, so the whole send falls within it.
        sending.join();

        state.PauseTiming();
        // Summed over iterations to match the bytes of all of them in data_thread_rate.
        cpuSeconds += threadCpuSeconds(server->thread) - cpuBefore;
        sender->close();
        airplay_stop(*server);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * bytes * rounds);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets));
    if (cpuSeconds > 0)
        state.counters["data_thread_rate"] = static_cast<double>(state.iterations() * bytes * rounds) / cpuSeconds;
    state.counters["frame_bytes"] = static_cast<double>(bytes) / static_cast<double>(clip.frames.size());
}
// Real time, since the work runs on the receiver's and the sending thread.
BENCHMARK(BM_AirPlayDataThread)->Arg(25)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
