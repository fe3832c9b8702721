#include "LumacapKit/Common/packet_queue.h"

#include <chrono>
#include <new>
#include <optional>

#include "Platform/Core/KitLog.h"

void packet_queue_init(PacketQueue* q, PacketQueueLogging logging)
{
    packet_queue_flush(q);
    std::lock_guard lock(q->mutex);
    q->abort_request = false;
    q->end_of_stream = false;
    q->wake_request = false;
    q->waiting_for_key = false;
    q->dropped_packets = 0;
    q->video_stream_index = -1;
    q->verbose = logging == PacketQueueLogging::Verbose;
}

void packet_queue_set_byte_limit(PacketQueue* q, uint64_t bytes)
{
    std::lock_guard lock(q->mutex);
    q->byte_limit = bytes;
}

void packet_queue_hold_producer(PacketQueue* q, bool hold)
{
    {
        std::lock_guard lock(q->mutex);
        q->hold_producer = hold;
    }
    q->cond.notify_all();
}

namespace {

bool is_key(const AVPacket* pkt)
{
    return (pkt->flags & AV_PKT_FLAG_KEY) != 0;
}

// Unlinks the head and takes it off the counts; the lock is held by the caller.
PacketQueueNode unlink_head(PacketQueue* q)
{
    PacketQueueNode node = q->nodes.front();
    q->nodes.pop_front();
    q->nb_packets -= 1;
    q->size -= static_cast<uint64_t>(node.pkt->size);
    if (node.is_video) {
        q->video_size -= static_cast<uint64_t>(node.pkt->size);
        q->nb_video_packets -= 1;
    }
    return node;
}

void drop_head(PacketQueue* q)
{
    PacketQueueNode node = unlink_head(q);
    q->dropped_packets += 1;
    av_packet_free(&node.pkt);
}

constexpr auto kTakerIdle = std::chrono::seconds(1);

// True while someone takes packets, or one is promised; the lock is held by the caller.
bool taker_at_work(const PacketQueue* q)
{
    return q->hold_producer || (q->taken && std::chrono::steady_clock::now() - q->last_take < kTakerIdle);
}

// Makes room for `incoming` under the byte limit; false when `incoming` itself is to be dropped.
// The lock is held by the caller.
bool make_room(PacketQueue* q, const AVPacket* incoming)
{
    if (q->waiting_for_key) {
        if (!is_key(incoming))
            return false;
        q->waiting_for_key = false;
    }
    const auto incoming_size = static_cast<uint64_t>(incoming->size);
    bool dropped = false;
    while (!q->nodes.empty() && q->size + incoming_size > q->byte_limit) {
        drop_head(q);  // the oldest group: its first packet and all up to the next key packet
        while (!q->nodes.empty() && !is_key(q->nodes.front().pkt))
            drop_head(q);
        dropped = true;
    }
    if (dropped && q->nodes.empty() && !is_key(incoming)) {
        q->waiting_for_key = true;  // what it refers to is gone
        return false;
    }
    return true;
}

}  // namespace

int packet_queue_put(PacketQueue* q, AVPacket* pkt, int media_type)
{
    AVPacket* node = av_packet_alloc();
    if (!node)
        return 1;
    const bool is_video = media_type == AVMEDIA_TYPE_VIDEO;
    {
        std::unique_lock lock(q->mutex);
        // A taker at work gets the time to make room: the producer (the network thread) waits,
        // and the sender is slowed by the connection's own flow control instead of losing pictures.
        while (q->byte_limit && !q->abort_request && !q->nodes.empty()
               && q->size + static_cast<uint64_t>(pkt->size) > q->byte_limit && taker_at_work(q))
            q->cond.wait_for(lock, std::chrono::milliseconds(100));
        if (q->byte_limit && !make_room(q, pkt)) {
            q->dropped_packets += 1;
            av_packet_unref(pkt);
            av_packet_free(&node);
            return 0;
        }
        try {
            q->nodes.push_back({node, is_video});
        } catch (const std::bad_alloc&) {
            av_packet_free(&node);
            return 1;
        }
        av_packet_move_ref(node, pkt);
        q->nb_packets += 1;
        q->size += static_cast<uint64_t>(node->size);
        if (is_video) {
            q->video_stream_index = node->stream_index;
            q->video_size += static_cast<uint64_t>(node->size);
            q->nb_video_packets += 1;
        }
    }
    q->cond.notify_all();
    return 0;
}

namespace {

// Moves the head into `pkt`; the lock is held by the caller.
void take_head(PacketQueue* q, AVPacket* pkt)
{
    PacketQueueNode node = unlink_head(q);
    av_packet_unref(pkt);  // a caller may hand in a packet it used before
    av_packet_move_ref(pkt, node.pkt);
    av_packet_free(&node.pkt);
    q->last_take = std::chrono::steady_clock::now();
    q->taken = true;
    if (q->byte_limit)
        q->cond.notify_all();  // a producer may wait for this room
}

// Waits for a packet while `block`, until `deadline` when one is given (1 when it passes).
int get_packet(PacketQueue* q, AVPacket* pkt, bool block, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    std::unique_lock lock(q->mutex);
    for (;;) {
        if (q->abort_request)
            return -1;
        if (!q->nodes.empty()) {
            take_head(q, pkt);
            return 0;
        }
        if (q->end_of_stream)
            return -1;
        if (!block)
            return 1;
        if (q->wake_request) {
            q->wake_request = false;
            return 1;
        }
        if (!deadline)
            q->cond.wait(lock);
        else if (q->cond.wait_until(lock, *deadline) == std::cv_status::timeout && q->nodes.empty() && !q->end_of_stream
                 && !q->wake_request)
            return q->abort_request ? -1 : 1;
    }
}

}  // namespace

int packet_queue_get(PacketQueue* q, AVPacket* pkt, int block)
{
    return get_packet(q, pkt, block != 0, std::nullopt);
}

int packet_queue_get_timed(PacketQueue* q, AVPacket* pkt, int timeout_ms)
{
    return get_packet(q, pkt, true, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
}

void packet_queue_flush(PacketQueue* q)
{
    std::lock_guard lock(q->mutex);
    for (auto& node : q->nodes)
        av_packet_free(&node.pkt);
    q->nodes.clear();
    q->size = 0;
    q->nb_packets = 0;
    q->video_size = 0;
    q->nb_video_packets = 0;
}

void packet_queue_abort(PacketQueue* q)
{
    if (q->verbose)
        KIT_LOGI("packet_queue_abort...(%p)", static_cast<void*>(q));
    {
        std::lock_guard lock(q->mutex);
        q->abort_request = true;
    }
    q->cond.notify_all();
    if (q->verbose)
        KIT_LOGI("packet_queue_abortend(%p)", static_cast<void*>(q));
}

void packet_queue_end_of_stream(PacketQueue* q)
{
    {
        std::lock_guard lock(q->mutex);
        q->end_of_stream = true;
    }
    q->cond.notify_all();
}

void packet_queue_wake(PacketQueue* q)
{
    {
        std::lock_guard lock(q->mutex);
        q->wake_request = true;
    }
    q->cond.notify_all();
}

void packet_queue_end(PacketQueue* q)
{
    if (q->verbose)
        KIT_LOGI("packet_queue_end...(%p)", static_cast<void*>(q));
    packet_queue_flush(q);
    if (q->verbose)
        KIT_LOGI("packet_queue_endend(%p)", static_cast<void*>(q));
}

PacketQueueStats packet_queue_stats(PacketQueue* q)
{
    std::lock_guard lock(q->mutex);
    return {q->size, q->nb_packets, q->video_stream_index, q->video_size, q->nb_video_packets};
}

uint64_t packet_queue_dropped(PacketQueue* q)
{
    std::lock_guard lock(q->mutex);
    return q->dropped_packets;
}

PacketQueue::~PacketQueue()
{
    for (auto& node : nodes)
        av_packet_free(&node.pkt);
}
