/*
 * Exercises the packet queue's C API: helpers allocate ffmpeg packets, put them into a queue that
 * the Queue wrapper initialises and ends, and take them back with non-blocking, blocking and timed
 * gets while checking counters, order, the byte limit and the abort, end-of-stream and wake
 * signals. As these tests check it, a get returns 0 when it hands over a packet, 1 when it ends
 * with nothing to hand over (an empty non-blocking get, a wake or an expired wait), and -1 after
 * an abort, or after the end of stream once the queue is drained. Threaded tests share one queue
 * between std::async or std::thread takers and the test body, so every taker has to finish before
 * its Queue is ended.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LumacapKit/Common/packet_queue.h"
#include "Platform/Core/KitLog.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace {

using PacketPtr = std::unique_ptr<AVPacket, decltype([](AVPacket* p) { av_packet_free(&p); })>;

// A failed allocation is only recorded by EXPECT_EQ and the packet is still returned; gets use
// make_packet(0, -1) as an empty target for the queue to fill.
PacketPtr make_packet(int size, int stream_index)
{
    PacketPtr pkt(av_packet_alloc());
    EXPECT_EQ(av_new_packet(pkt.get(), size), 0);
    pkt->stream_index = stream_index;
    return pkt;
}

// ASSERT_EQ inside a void helper leaves only put, not the calling test. The payload passes to the
// queue, so data reads null afterwards, while the emptied shell is freed when pkt leaves scope.
void put(PacketQueue& q, int size, int stream_index, AVMediaType type)
{
    auto pkt = make_packet(size, stream_index);
    ASSERT_EQ(packet_queue_put(&q, pkt.get(), type), 0);
    EXPECT_EQ(pkt->data, nullptr) << "the queue takes over the packet's data";
}

// Objects declared after a Queue, such as std::async futures, are destroyed first, and a
// std::launch::async future waits for its thread there, so takers finish before packet_queue_end
// runs.
struct Queue {
    Queue() { packet_queue_init(&q); }
    ~Queue() { packet_queue_end(&q); }
    PacketQueue q;
};

}  // namespace

struct CounterCase {
    std::string name;
    // put (size, stream index, type) ...; then `gets` non-blocking gets
    std::vector<std::tuple<int, int, AVMediaType>> puts;
    int gets;
    PacketQueueStats expected;
    // Checked only when gets is above zero, since with no gets result keeps its initial 0.
    int last_get;
};

TEST(PacketQueue, CountsBytesAndVideoPacketsOnPutAndGet)
{
    // In "one get takes the video" the 1000-byte video packet was put first, so one get leaves the
    // 200-byte sound packet, video figures fall to zero and the index stays 1. In "drained" the
    // third get finds the queue empty and returns 1, and the index stays 0 after its packets are
    // gone.
    const std::vector<CounterCase> cases = {
        {"empty", {}, 1, {0, 0, -1, 0, 0}, 1},
        {"video and sound", {{1000, 1, AVMEDIA_TYPE_VIDEO}, {200, 0, AVMEDIA_TYPE_AUDIO}}, 0, {1200, 2, 1, 1000, 1}, 0},
        {"one get takes the video",
         {{1000, 1, AVMEDIA_TYPE_VIDEO}, {200, 0, AVMEDIA_TYPE_AUDIO}},
         1,
         {200, 1, 1, 0, 0},
         0},
        {"sound before video never counts", {{300, 0, AVMEDIA_TYPE_AUDIO}}, 0, {300, 1, -1, 0, 0}, 0},
        // Sound put on the index that video takes later must not be taken off the video figures.
        {"sound on a later video index",
         {{300, 0, AVMEDIA_TYPE_AUDIO}, {500, 0, AVMEDIA_TYPE_VIDEO}},
         1,
         {500, 1, 0, 500, 1},
         0},
        {"drained", {{10, 0, AVMEDIA_TYPE_VIDEO}, {20, 0, AVMEDIA_TYPE_VIDEO}}, 3, {0, 0, 0, 0, 0}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Queue queue;
        for (auto [size, index, type] : c.puts)
            put(queue.q, size, index, type);
        // Only the last get's return survives the loop; earlier gets are checked through the data
        // test.
        int result = 0;
        for (int i = 0; i < c.gets; ++i) {
            auto out = make_packet(0, -1);
            result = packet_queue_get(&queue.q, out.get(), 0);
            if (result == 0) {
                EXPECT_NE(out->data, nullptr);
            }
        }
        if (c.gets > 0) {
            EXPECT_EQ(result, c.last_get);
        }
        const auto s = packet_queue_stats(&queue.q);
        EXPECT_EQ(s.size, c.expected.size);
        EXPECT_EQ(s.nb_packets, c.expected.nb_packets);
        EXPECT_EQ(s.video_stream_index, c.expected.video_stream_index);
        EXPECT_EQ(s.video_size, c.expected.video_size);
        EXPECT_EQ(s.nb_video_packets, c.expected.nb_video_packets);
    }
}

TEST(PacketQueue, KeepsOrderAndHandsOverThePacket)
{
    Queue queue;
    for (int i = 1; i <= 3; ++i) {
        auto pkt = make_packet(i * 10, 0);
        // pts records the put order, so the gets can check first-in first-out order along with
        // each size.
        pkt->pts = i;
        ASSERT_EQ(packet_queue_put(&queue.q, pkt.get(), AVMEDIA_TYPE_VIDEO), 0);
    }
    for (int i = 1; i <= 3; ++i) {
        auto out = make_packet(0, -1);
        ASSERT_EQ(packet_queue_get(&queue.q, out.get(), 1), 0);
        EXPECT_EQ(out->pts, i);
        EXPECT_EQ(out->size, i * 10);
    }
}

TEST(PacketQueue, BlockingGetIsWokenByPut)
{
    Queue queue;
    auto taker = std::async(std::launch::async, [&] {
        auto out = make_packet(0, -1);
        int r = packet_queue_get(&queue.q, out.get(), 1);
        return std::make_pair(r, out->size);
    });
    // Still pending after 50 ms shows a blocking get waits on an empty queue instead of returning
    // 1.
    EXPECT_EQ(taker.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    put(queue.q, 77, 0, AVMEDIA_TYPE_AUDIO);
    auto [result, size] = taker.get();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(size, 77);
}

TEST(PacketQueue, AbortWakesEveryTakerAndRefusesQueuedPackets)
{
    Queue queue;
    std::vector<std::future<int>> takers;
    for (int i = 0; i < 2; ++i)
        takers.push_back(std::async(std::launch::async, [&] {
            auto out = make_packet(0, -1);
            return packet_queue_get(&queue.q, out.get(), 1);
        }));
    takers.push_back(std::async(std::launch::async, [&] {
        auto out = make_packet(0, -1);
        return packet_queue_get_timed(&queue.q, out.get(), 60000);
    }));
    // Gives the takers time to block; a get that starts after the abort also returns -1, so the
    // outcome does not rest on this timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    packet_queue_abort(&queue.q);
    for (auto& taker : takers)
        EXPECT_EQ(taker.get(), -1);

    // Put ignores the abort; the packets stay until end frees them.
    put(queue.q, 100, 0, AVMEDIA_TYPE_VIDEO);
    auto out = make_packet(0, -1);
    EXPECT_EQ(packet_queue_get(&queue.q, out.get(), 0), -1);
    EXPECT_EQ(packet_queue_get(&queue.q, out.get(), 1), -1);
    // The packet put after the abort stays queued and counted though no get returns it; Queue's
    // destructor frees it.
    EXPECT_EQ(packet_queue_stats(&queue.q).nb_packets, 1u);
}

TEST(PacketQueue, EndOfStreamComesAfterEveryQueuedPacket)
{
    Queue queue;
    auto blocked = std::async(std::launch::async, [&] {
        auto out = make_packet(0, -1);
        return packet_queue_get(&queue.q, out.get(), 1);
    });
    put(queue.q, 10, 0, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(blocked.get(), 0);
    put(queue.q, 20, 0, AVMEDIA_TYPE_VIDEO);
    put(queue.q, 30, 0, AVMEDIA_TYPE_VIDEO);
    // Marking the end drops nothing: the 20- and 30-byte packets still come out, by blocking and
    // timed get, before any get returns -1.
    packet_queue_end_of_stream(&queue.q);
    auto out = make_packet(0, -1);
    ASSERT_EQ(packet_queue_get(&queue.q, out.get(), 1), 0);
    EXPECT_EQ(out->size, 20);
    ASSERT_EQ(packet_queue_get_timed(&queue.q, out.get(), 60000), 0);
    EXPECT_EQ(out->size, 30);
    EXPECT_EQ(packet_queue_get(&queue.q, out.get(), 0), -1);
    EXPECT_EQ(packet_queue_get(&queue.q, out.get(), 1), -1);

    // A taker blocked on an empty queue learns of the end at once.
    Queue idle;
    auto waiting = std::async(std::launch::async, [&] {
        auto packet = make_packet(0, -1);
        return packet_queue_get_timed(&idle.q, packet.get(), 60000);
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    // With a 60 s timeout, -1 shows the end of stream woke the timed wait rather than the wait
    // expiring.
    packet_queue_end_of_stream(&idle.q);
    EXPECT_EQ(waiting.get(), -1);
}

TEST(PacketQueue, WakeEndsOneWaitWithoutTakingAnything)
{
    Queue queue;
    auto waiting = std::async(std::launch::async, [&] {
        auto out = make_packet(0, -1);
        return packet_queue_get(&queue.q, out.get(), 1);
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    packet_queue_wake(&queue.q);
    EXPECT_EQ(waiting.get(), 1);

    // A wake before the wait ends the next wait; a packet is still taken first.
    auto out = make_packet(0, -1);
    packet_queue_wake(&queue.q);
    // The wake made before this get is kept and ends it at once with 1 instead of waiting 60 s.
    EXPECT_EQ(packet_queue_get_timed(&queue.q, out.get(), 60000), 1);
    put(queue.q, 5, 0, AVMEDIA_TYPE_VIDEO);
    packet_queue_wake(&queue.q);
    // With a wake pending and a packet queued, the packet is taken first (0) and the pending wake
    // then ends the next blocking get with 1; without it that get would block on the empty queue
    // for good.
    EXPECT_EQ(packet_queue_get(&queue.q, out.get(), 1), 0);
    EXPECT_EQ(packet_queue_get(&queue.q, out.get(), 1), 1);
}

// Pictures of 100 bytes; 'K' starts a group.
struct LimitCase {
    std::string name;
    std::string puts;  // one letter per put: K key, p other
    uint64_t limit;
    std::string kept;  // the indexes (pts) left, in order
    uint64_t dropped;
};

TEST(PacketQueue, ByteLimitDropsWholeGroupsFromTheOldest)
{
    // Each put adds 100 bytes. In "the oldest group goes" the seventh put reaches 700 > 600, so
    // group 0-2 is dropped, leaving 3456. In "then the next key starts again" the fourth put
    // passes 300, group 0-3 goes and the keyless p at 4 follows it: 5 dropped, 56 kept.
    const std::vector<LimitCase> cases = {
        {"under the limit", "KppKpp", 600, "012345", 0},
        {"the oldest group goes", "KppKppK", 600, "3456", 3},
        {"two groups for a large one", "KpKpKppp", 500, "4567", 4},
        // Nothing left to refer to: the rest of the group is dropped until the next key.
        {"a group larger than the limit", "Kpppppp", 300, "", 7},
        {"then the next key starts again", "KppppKp", 300, "56", 5},
        {"no key yet", "pppp", 200, "", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Queue queue;
        packet_queue_set_byte_limit(&queue.q, c.limit);
        for (size_t i = 0; i < c.puts.size(); ++i) {
            auto pkt = make_packet(100, 0);
            pkt->pts = static_cast<int64_t>(i);
            if (c.puts[i] == 'K')
                pkt->flags |= AV_PKT_FLAG_KEY;
            ASSERT_EQ(packet_queue_put(&queue.q, pkt.get(), AVMEDIA_TYPE_VIDEO), 0);
            EXPECT_EQ(pkt->data, nullptr);
            // Checked after every put, so the limit holds at each step, not only at the end.
            EXPECT_LE(packet_queue_stats(&queue.q).size, c.limit);
        }
        std::string kept;
        auto out = make_packet(0, -1);
        while (packet_queue_get(&queue.q, out.get(), 0) == 0)
            kept += std::to_string(out->pts);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(packet_queue_dropped(&queue.q), c.dropped);
        // After drops and the drain the video count is back to zero, so dropping keeps the video
        // figures in step with the queue.
        EXPECT_EQ(packet_queue_stats(&queue.q).nb_video_packets, 0u);
    }
}

TEST(PacketQueue, ByteLimitHoldsTheProducerBackWhileATakerIsAtWork)
{
    Queue queue;
    constexpr uint64_t kLimit = 1000;
    constexpr int kPackets = 300;
    packet_queue_set_byte_limit(&queue.q, kLimit);
    auto out = make_packet(0, -1);
    put(queue.q, 100, 0, AVMEDIA_TYPE_VIDEO);
    // This get makes the queue count a taker at work, which is what makes the puts below wait
    // instead of dropping.
    ASSERT_EQ(packet_queue_get(&queue.q, out.get(), 0), 0);  // a taker is at work from here on

    std::atomic<uint64_t> largest{0};
    std::thread producer([&] {
        for (int i = 1; i <= kPackets; ++i) {
            auto pkt = make_packet(100, 0);
            pkt->pts = i;
            // A key every 30 packets (1, 31, 61, ...) makes each group 3000 bytes, three times the
            // limit, so any drop would lose whole groups and break the pts sequence checked below.
            pkt->flags = i % 30 == 1 ? AV_PKT_FLAG_KEY : 0;
            ASSERT_EQ(packet_queue_put(&queue.q, pkt.get(), AVMEDIA_TYPE_VIDEO), 0);
            largest = std::max(largest.load(), packet_queue_stats(&queue.q).size);
        }
    });
    for (int64_t expected = 1; expected <= kPackets; ++expected) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // slower than the producer
        // The 5 s bound turns a lost packet into a failure instead of a hang.
        ASSERT_EQ(packet_queue_get_timed(&queue.q, out.get(), 5000), 0) << "packet " << expected << " lost";
        EXPECT_EQ(out->pts, expected);
    }
    producer.join();
    EXPECT_EQ(packet_queue_dropped(&queue.q), 0u);
    EXPECT_LE(largest.load(), kLimit);

    // A taker that has stopped taking holds nothing back for long: the oldest groups go again.
    for (int i = 0; i < 12; ++i) {
        auto pkt = make_packet(100, 0);
        pkt->flags = i % 5 == 0 ? AV_PKT_FLAG_KEY : 0;
        ASSERT_EQ(packet_queue_put(&queue.q, pkt.get(), AVMEDIA_TYPE_VIDEO), 0);
    }
    EXPECT_GT(packet_queue_dropped(&queue.q), 0u);
    EXPECT_LE(packet_queue_stats(&queue.q).size, kLimit);
}

TEST(PacketQueue, TimedGetExpiresOrTakesAPacket)
{
    Queue queue;
    auto out = make_packet(0, -1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(packet_queue_get_timed(&queue.q, out.get(), 30), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));

    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        put(queue.q, 5, 0, AVMEDIA_TYPE_AUDIO);
    });
    EXPECT_EQ(packet_queue_get_timed(&queue.q, out.get(), 10000), 0);
    EXPECT_EQ(out->size, 5);
    producer.join();
}

TEST(PacketQueue, ProducerAndConsumerThreadsLoseNothing)
{
    Queue queue;
    constexpr int kPackets = 2000;
    std::thread producer([&] {
        for (int i = 0; i < kPackets; ++i) {
            // Sizes cycle 1 to 7 and streams alternate, even i being video on stream 0 and odd i
            // sound on stream 1, so the video counters move on every other put.
            auto pkt = make_packet(1 + i % 7, i % 2);
            pkt->pts = i;
            ASSERT_EQ(packet_queue_put(&queue.q, pkt.get(), i % 2 ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO), 0);
        }
    });
    int64_t expected = 0;
    auto out = make_packet(0, -1);
    while (expected < kPackets) {
        ASSERT_EQ(packet_queue_get(&queue.q, out.get(), 1), 0);
        EXPECT_EQ(out->pts, expected++);
        // Releases each taken payload before the target is reused.
        av_packet_unref(out.get());
    }
    producer.join();
    const auto s = packet_queue_stats(&queue.q);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.video_size, 0u);
    EXPECT_EQ(s.nb_video_packets, 0u);
}

TEST(PacketQueue, MuxerQueuesLogAbortAndEnd)
{
    std::vector<std::string> lines;
    platform::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    {
        PacketQueue q;
        // Verbose logging makes abort and end each write a start line and an end line naming the
        // queue's address, four lines in all.
        packet_queue_init(&q, PacketQueueLogging::Verbose);
        put(q, 10, 0, AVMEDIA_TYPE_VIDEO);
        packet_queue_abort(&q);
        packet_queue_end(&q);
        // End frees the packet still queued, so the count is zero afterwards.
        EXPECT_EQ(packet_queue_stats(&q).nb_packets, 0u);
        char addr[32];
        snprintf(addr, sizeof addr, "%p", static_cast<void*>(&q));
        const std::vector<std::string> messages = {
            "{packet_queue_abort:", "packet_queue_abort...(" + std::string(addr) + ")",
            "{packet_queue_abort:", "packet_queue_abortend(" + std::string(addr) + ")",
            "{packet_queue_end:",   "packet_queue_end...(" + std::string(addr) + ")",
            "{packet_queue_end:",   "packet_queue_endend(" + std::string(addr) + ")",
        };
        ASSERT_EQ(lines.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_TRUE(lines[i].starts_with("[Ravo_iOS[0.6.0] Info ] " + messages[2 * i])) << lines[i];
            EXPECT_TRUE(lines[i].ends_with(messages[2 * i + 1] + "\n")) << lines[i];
        }
        PacketQueue silent;
        // Default init logs nothing, so the line count stays at four.
        packet_queue_init(&silent);
        packet_queue_abort(&silent);
        packet_queue_end(&silent);
        EXPECT_EQ(lines.size(), 4u);
    }
    // The sink refers to the local vector lines, so it is cleared before that vector goes away.
    platform::setLogSink(nullptr);
}
