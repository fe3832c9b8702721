// Throughput of the packet queue between a producer and a consumer thread.
#include <benchmark/benchmark.h>

#include <thread>

#include "LumacapKit/Common/packet_queue.h"

// Each iteration builds a fresh queue and moves 10000 packets from a producer thread to this one,
// so queue setup and teardown and the thread start are part of the timed cost.
static void BM_PacketQueueHandOver(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    for (auto _ : state) {
        PacketQueue q;
        packet_queue_init(&q);
        constexpr int kPackets = 10000;
        std::thread producer([&] {
            AVPacket* pkt = av_packet_alloc();
            for (int i = 0; i < kPackets; ++i) {
                av_new_packet(pkt, size);
                // One packet is reused: it is refilled each round, and when the put returns
                // nonzero its reference is dropped here.
                if (packet_queue_put(&q, pkt, AVMEDIA_TYPE_VIDEO) != 0)
                    av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
        });
        AVPacket* out = av_packet_alloc();
        for (int i = 0; i < kPackets; ++i)
            benchmark::DoNotOptimize(packet_queue_get(&q, out, 1));
        av_packet_free(&out);
        producer.join();
        packet_queue_end(&q);
        // Counts add up across iterations: with 1500-byte packets each iteration adds 10000 items
        // and 15,000,000 bytes.
        state.SetItemsProcessed(state.items_processed() + kPackets);
        state.SetBytesProcessed(state.bytes_processed() + int64_t(kPackets) * size);
    }
}
BENCHMARK(BM_PacketQueueHandOver)->Arg(1500)->Arg(65536)->Unit(benchmark::kMillisecond);
