// Thread-safe FIFO of FFmpeg packets between a producer and a consumer thread: the receiver's
// streams queue what they received for the recorder's sources, the muxer queues encoded packets
// for its writing thread. The muxer's queues log abort and end; the receiver's are silent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

struct PacketQueueNode {
    AVPacket* pkt;
    bool is_video;  // decided at put, so get undoes exactly what put counted
};

struct PacketQueue {
    std::deque<PacketQueueNode> nodes;
    bool abort_request = false;
    bool end_of_stream = false;  // nothing more comes: takers drain what is queued, then stop
    bool wake_request = false;   // one blocked taker returns empty-handed (see packet_queue_wake)
    uint64_t size = 0;
    uint32_t nb_packets = 0;
    int video_stream_index = -1;
    uint64_t video_size = 0;
    uint32_t nb_video_packets = 0;
    uint64_t byte_limit = 0;       // 0: none; see packet_queue_set_byte_limit
    bool waiting_for_key = false;  // a group was cut short: puts are dropped until a key packet
    uint64_t dropped_packets = 0;  // by the byte limit
    // The last time a taker took a packet; while one takes, a full queue holds its producer back.
    std::chrono::steady_clock::time_point last_take{};
    bool taken = false;
    bool hold_producer = false;  // a taker is coming: see packet_queue_hold_producer
    bool verbose = false;        // the muxer's queues log abort and end
    std::condition_variable cond;
    std::mutex mutex;

    PacketQueue() = default;
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;
    ~PacketQueue();
};

struct PacketQueueStats {
    uint64_t size;
    uint32_t nb_packets;
    int video_stream_index;
    uint64_t video_size;
    uint32_t nb_video_packets;
};

enum class PacketQueueLogging { Silent, Verbose };

void packet_queue_init(PacketQueue* q, PacketQueueLogging logging = PacketQueueLogging::Silent);
// Bounds the queued bytes. While a taker is at work (it took a packet within the last second), a
// put that would pass the bound waits for room, so the producer is held back and nothing is lost.
// Otherwise a put that would pass the bound first drops whole groups from the oldest: a group is a packet flagged
// AV_PKT_FLAG_KEY and the packets after it up to the next such packet, so what stays can still be decoded. When nothing
// is left to drop and the new packet is no key packet, it is dropped too, and so is every later one up to the next key
// packet.
void packet_queue_set_byte_limit(PacketQueue* q, uint64_t bytes);
// While `hold` is set, a full queue holds its producer back as if a taker were at work, even
// before the first take: for a queue whose taker has been promised but has not begun. Clearing it
// releases a waiting producer.
void packet_queue_hold_producer(PacketQueue* q, bool hold);
// Takes over the packet's data reference (the caller's packet is left blank). 0 on success (also
// when the byte limit dropped it), 1 when no node could be made; the packet then stays with the
// caller.
[[nodiscard]] int packet_queue_put(PacketQueue* q, AVPacket* pkt, int media_type);
// -1 when the queue is aborted, or has ended and is empty; 0 when a packet was moved into `pkt`
// (the caller unreferences it); 1 when the queue is empty and `block` is 0, or a wake came.
[[nodiscard]] int packet_queue_get(PacketQueue* q, AVPacket* pkt, int block);
// Like a blocking get that gives up after `timeout_ms` and then answers 1.
[[nodiscard]] int packet_queue_get_timed(PacketQueue* q, AVPacket* pkt, int timeout_ms);
void packet_queue_flush(PacketQueue* q);
// Wakes and refuses every present and future taker, even with packets queued.
void packet_queue_abort(PacketQueue* q);
// Marks the end of the stream behind what is queued: takers get every packet, then -1.
void packet_queue_end_of_stream(PacketQueue* q);
// Makes a blocked get (or the next one) answer 1 at once, so that its taker can look at its own
// flags; a get that finds a packet takes it as usual.
void packet_queue_wake(PacketQueue* q);
void packet_queue_end(PacketQueue* q);
PacketQueueStats packet_queue_stats(PacketQueue* q);
// Packets dropped by the byte limit so far.
uint64_t packet_queue_dropped(PacketQueue* q);
