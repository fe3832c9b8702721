// Thread-safe FIFO of FFmpeg packets between one producer and one consumer thread.
// The receiver's streams use it silently; the muxer's queues log abort and end.
#pragma once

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
    uint64_t size = 0;
    uint32_t nb_packets = 0;
    int video_stream_index = -1;
    uint64_t video_size = 0;
    uint32_t nb_video_packets = 0;
    bool verbose = false;  // the muxer's queues log abort and end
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
// Takes over the packet's data reference (the caller's packet is left blank). 0 on success,
// 1 when no node could be made; the packet then stays with the caller.
[[nodiscard]] int packet_queue_put(PacketQueue* q, AVPacket* pkt, int media_type);
// -1 when the queue is aborted, 0 when a packet was moved into `pkt` (the caller unreferences
// it), 1 when the queue is empty and `block` is 0.
[[nodiscard]] int packet_queue_get(PacketQueue* q, AVPacket* pkt, int block);
// Like a blocking get that gives up after `timeout_ms` and then answers 1.
[[nodiscard]] int packet_queue_get_timed(PacketQueue* q, AVPacket* pkt, int timeout_ms);
void packet_queue_flush(PacketQueue* q);
void packet_queue_abort(PacketQueue* q);
void packet_queue_end(PacketQueue* q);
PacketQueueStats packet_queue_stats(PacketQueue* q);
