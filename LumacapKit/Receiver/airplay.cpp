#include "LumacapKit/Receiver/airplay.h"

#include "LumacapKit/Common/h264_units.h"
#include "LumacapKit/Common/stamp_guard.h"
#include "LumacapKit/Receiver/air_handle.h"
#include "LumacapKit/Receiver/air_log.h"
#include "Platform/Core/MediaClock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* kStreamKeyText = "AirPlayStreamKey";
constexpr const char* kStreamIvText = "AirPlayStreamIV";
constexpr timeval kReceiveTimeout{5, 0};
constexpr auto kPacketWait = 100ms;  // air_get_video_packet with the decode flag, on an empty queue
constexpr auto kFrameWait = 10ms;    // air_get_video_frame on an empty queue

enum class PayloadType : uint8_t { Video = 0, CodecData = 1 };

std::array<uint8_t, 16> deriveHalf(const char* label, const AirSessionKey& sessionKey, uint64_t streamConnectionId)
{
    std::string text = label + std::to_string(streamConnectionId);
    std::vector<uint8_t> input(text.begin(), text.end());
    input.insert(input.end(), sessionKey.begin(), sessionKey.end());
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha512(), nullptr);
    std::array<uint8_t, 16> half{};
    std::memcpy(half.data(), digest, half.size());
    OPENSSL_cleanse(input.data(), input.size());
    OPENSSL_cleanse(digest, sizeof digest);
    return half;
}

// Moves the state on from 1 or 2 only: a stop (3) is never overwritten by the data thread.
void setStateIfRunning(AirPlayServer& server, AirPlayState next)
{
    AirPlayState current = server.state.load();
    while ((current == AirPlayState::Started || current == AirPlayState::CodecData)
           && !server.state.compare_exchange_weak(current, next)) {
    }
}

uint32_t readLe32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

struct Header {
    uint32_t payloadSize;
    uint8_t type;
    uint64_t timeUs;
};

Header parseHeader(const uint8_t* bytes)
{
    uint64_t fraction = readLe32(bytes + 8);
    uint64_t seconds = readLe32(bytes + 12);
    return {readLe32(bytes), bytes[4], seconds * 1000000 + ((fraction * 1000000) >> 32)};
}

// Reads exactly `bytes`. A receive time-out only looks at the state; the bytes already read are
// kept, so the stream stays framed. Returns the count read, or the failing recv's result
// (0 at the end of the connection, -1 with errno) when it stopped short.
ssize_t receiveAll(AirPlayServer& server, int fd, std::span<uint8_t> bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = recv(fd, bytes.data() + done, bytes.size() - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && server.running() && !server.finishing.load())
            continue;
        return n;
    }
    return static_cast<ssize_t>(done);
}

// Reads and forgets a payload of a type the stream does not use.
ssize_t skipPayload(AirPlayServer& server, int fd, uint32_t size)
{
    uint8_t scratch[16 * 1024];
    while (size > 0) {
        uint32_t chunk = std::min<uint32_t>(size, sizeof scratch);
        ssize_t n = receiveAll(server, fd, std::span(scratch, chunk));
        if (n != static_cast<ssize_t>(chunk))
            return n;
        size -= chunk;
    }
    return 1;
}

// A connection waits to be accepted on the listening socket.
bool connectionWaits(const StoppableSocket& listener)
{
    pollfd descriptor{listener.get(), POLLIN, 0};
    return poll(&descriptor, 1, 0) > 0 && (descriptor.revents & POLLIN) != 0;
}

// Accepts the one data connection, from the control connection's peer only. Once the stream is
// torn down, only a connection made before is taken.
bool acceptConnection(AirPlayServer& server)
{
    while (server.running()) {
        if (server.finishing.load() && !connectionWaits(server.dataListenSocket)) {
            setStateIfRunning(server, AirPlayState::Failed);
            return false;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(server.dataListenSocket.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (server.running() && !server.finishing.load())
                air_log("airplay accept failed %d", errno);
            setStateIfRunning(server, AirPlayState::Failed);
            return false;
        }
        if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != server.peerAddress) {
            char text[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            air_log("airplay refused a data connection from %s", text);
            UniqueFd refused(fd);
            continue;
        }
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReceiveTimeout, sizeof kReceiveTimeout);
        server.connectionSocket.adopt(fd);
        // airplay_stop sets the state before it shuts the socket down: one of the two sees the other.
        return server.running();
    }
    return false;
}

AirCipherContext makeCipher(AirPlayServer& server)
{
    std::unique_lock lock(server.keyMutex);
    server.keyCondition.wait(lock, [&] { return server.keyed || !server.running(); });
    if (!server.keyed)
        return nullptr;
    AirCipherContext cipher(EVP_CIPHER_CTX_new());
    if (!cipher
        || EVP_DecryptInit_ex(cipher.get(), EVP_aes_128_ctr(), nullptr, server.keys.key.data(), server.keys.iv.data())
               != 1)
        return nullptr;
    return cipher;
}

// A new decoder context when the record differs from the current one. Packets still queued in
// the old one are dropped: they belong to parameters the new pictures do not use.
bool takeCodecData(AirPlayServer& server, std::span<const uint8_t> record)
{
    std::shared_ptr<VideoDecoder> current;
    {
        std::lock_guard lock(server.mutex);
        current = server.decoder;
    }
    if (current && std::ranges::equal(current->codecData, record))
        return true;
    if (current)
        packet_queue_abort(&current->queue);
    std::shared_ptr<VideoDecoder> next = video_decoder_create(record, server.decodeFlag, kAirPlayQueueBytes);
    {
        std::lock_guard lock(server.mutex);
        server.decoder = next;
        // Under the lock, so that whoever sees the new context also sees state 2 and the hold.
        if (next) {
            packet_queue_hold_producer(&next->queue, server.holdForTaker);
            setStateIfRunning(server, AirPlayState::CodecData);
        }
    }
    server.events.notify_all();
    if (server.watchers)
        server.watchers->notify();
    return next != nullptr;
}

// Reads packets until the connection ends. A stop shuts the connection down, after which the
// kernel still hands over what it had received: that is queued too, then the stream ends.
void receiveStream(AirPlayServer& server, int fd, EVP_CIPHER_CTX* cipher)
{
    std::optional<uint64_t> origin;
    std::vector<uint8_t> record;
    bool dropLogged = false;
    bool earlyLogged = false;
    StampGuard stamps(StampGuard::kSenderLeadUs, StampGuard::kSenderLagUs);
    platform::AVPacketPtr packet(av_packet_alloc());
    if (!packet)
        return setStateIfRunning(server, AirPlayState::Failed);
    for (;;) {
        uint8_t headerBytes[kAirPlayHeaderSize];
        ssize_t n = receiveAll(server, fd, headerBytes);
        if (n != static_cast<ssize_t>(sizeof headerBytes)) {
            if (server.running())
                air_log("error when recv airplay header: %zd %d", n, n < 0 ? errno : 0);
            return setStateIfRunning(server, AirPlayState::Failed);
        }
        Header header = parseHeader(headerBytes);
        if (header.payloadSize == 0)
            continue;
        if (!origin)
            origin = header.timeUs;
        if (header.payloadSize > kAirPlayMaxPayload) {
            air_log("airplay payload too large %u", header.payloadSize);
            return setStateIfRunning(server, AirPlayState::Failed);
        }

        auto payloadFailed = [&](ssize_t result) {
            if (server.running())
                air_log("error when recv airplay payload: %zd %d", result, result < 0 ? errno : 0);
            setStateIfRunning(server, AirPlayState::Failed);
        };
        if (header.type == static_cast<uint8_t>(PayloadType::Video)) {
            const int size = static_cast<int>(header.payloadSize);
            if (av_new_packet(packet.get(), size) < 0) {
                air_log("airplay payload cannot be held %u", header.payloadSize);
                return setStateIfRunning(server, AirPlayState::Failed);
            }
            n = receiveAll(server, fd, std::span(packet->data, header.payloadSize));
            if (n != size)
                return payloadFailed(n);
            // Decrypted even when it is dropped: the keystream runs on for the payloads after it.
            int written = 0;
            EVP_DecryptUpdate(cipher, packet->data, &written, packet->data, size);
            std::shared_ptr<VideoDecoder> context;
            {
                std::lock_guard lock(server.mutex);
                context = server.decoder;
            }
            if (!context) {
                av_packet_unref(packet.get());
                continue;
            }
            // Time runs from the stream's first packet: a picture stamped before it is a stray of
            // the phone's clock and is taken as the start (the muxer keeps time going forward).
            if (header.timeUs < *origin && !earlyLogged) {
                earlyLogged = true;
                air_log("airplay video time stamp before the stream's start, taken as the start");
            }
            int64_t pts = header.timeUs < *origin ? 0 : static_cast<int64_t>(header.timeUs - *origin);
            // A picture stamped off the stream's course (behind the one before, ahead of the time
            // that passed, or far behind it) is put one step after the one before; a clock that
            // moved for good is followed.
            const auto verdict = stamps.judge(pts, static_cast<int64_t>(platform::currentMediaTime() * 1000000.0));
            if (verdict == StampGuard::Verdict::clamped)
                air_log("airplay video time stamp %+lld ms off its stream's course, put after the one before",
                        static_cast<long long>(stamps.distance() / 1000));
            if (verdict == StampGuard::Verdict::followed)
                air_log("airplay video clock moved %+lld ms, followed",
                        static_cast<long long>(stamps.distance() / 1000));
            packet->pts = packet->dts = pts;
            // Told here once; the flag travels with the packet to the muxer.
            if (h264_length_prefixed_has_idr(std::span(packet->data, static_cast<size_t>(size))))
                packet->flags |= AV_PKT_FLAG_KEY;
            if (packet_queue_put(&context->queue, packet.get(), AVMEDIA_TYPE_VIDEO) != 0)
                av_packet_unref(packet.get());
            if (!dropLogged && packet_queue_dropped(&context->queue) > 0) {
                dropLogged = true;
                air_log("airplay video queue over %llu bytes with nobody taking it: the oldest pictures are dropped",
                        static_cast<unsigned long long>(kAirPlayQueueBytes));
            }
        } else if (header.type == static_cast<uint8_t>(PayloadType::CodecData)) {
            if (header.payloadSize > kAirPlayMaxCodecData) {
                air_log("airplay codec data too large %u", header.payloadSize);
                return setStateIfRunning(server, AirPlayState::Failed);
            }
            record.resize(header.payloadSize);
            n = receiveAll(server, fd, record);
            if (n != static_cast<ssize_t>(record.size()))
                return payloadFailed(n);
            if (!takeCodecData(server, record))
                return setStateIfRunning(server, AirPlayState::Failed);
        } else {
            n = skipPayload(server, fd, header.payloadSize);
            if (n <= 0)
                return payloadFailed(n);
        }
    }
}

void dataThread(AirPlayServer* server)
{
    if (acceptConnection(*server)) {
        AirCipherContext cipher = makeCipher(*server);
        if (cipher)
            receiveStream(*server, server->connectionSocket.get(), cipher.get());
        else
            setStateIfRunning(*server, AirPlayState::Failed);
    }
    // Nothing more comes: a taker gets what is queued and then the end, instead of waiting.
    {
        std::lock_guard lock(server->mutex);
        if (server->decoder)
            packet_queue_end_of_stream(&server->decoder->queue);
        server->dataEnded = true;
    }
    server->events.notify_all();
    if (server->watchers)
        server->watchers->notify();
}

}  // namespace

AirStreamKeys airplay_derive_keys(const AirSessionKey& sessionKey, uint64_t streamConnectionId)
{
    return {deriveHalf(kStreamKeyText, sessionKey, streamConnectionId),
            deriveHalf(kStreamIvText, sessionKey, streamConnectionId)};
}

std::shared_ptr<AirPlayServer> airplay_start(int decodeFlag, uint32_t peerAddress, std::shared_ptr<AirEvents> watchers)
{
    auto server = std::make_shared<AirPlayServer>();
    server->decodeFlag = decodeFlag;
    server->peerAddress = peerAddress;
    server->watchers = std::move(watchers);
    UniqueFd socket(open_port(&server->dataPort, false));
    if (!socket)
        return nullptr;
    int result = listen(socket.get(), 1);
    if (result != 0) {
        air_log("airplay_start failed to listen %d, %d, %d", server->dataPort, result, errno);
        return nullptr;
    }
    server->dataListenSocket.adopt(socket.release());
    server->thread = std::thread(dataThread, server.get());
    return server;
}

void airplay_set_session_key(AirPlayServer& server, const AirSessionKey& sessionKey, uint64_t streamConnectionId)
{
    std::lock_guard lock(server.keyMutex);
    server.sessionKey = sessionKey;
    server.streamConnectionId = streamConnectionId;
    server.keys = airplay_derive_keys(sessionKey, streamConnectionId);
    server.keyed = true;
    server.keyCondition.notify_all();
}

void airplay_hold_for_taker(AirPlayServer& server, bool hold)
{
    std::lock_guard lock(server.mutex);
    server.holdForTaker = hold;
    if (server.decoder)
        packet_queue_hold_producer(&server.decoder->queue, hold);
}

void airplay_finish(AirPlayServer& server)
{
    server.finishing = true;
    // Not connected and no connection waiting: nothing is on its way. A connection the sender
    // made before its teardown may still wait to be accepted; the data thread ends behind it.
    if (server.connectionSocket.get() < 0 && !connectionWaits(server.dataListenSocket))
        server.dataListenSocket.shutdown();
}

void airplay_stop(AirPlayServer& server)
{
    server.state = AirPlayState::Stopping;
    {
        std::lock_guard lock(server.keyMutex);
        server.keyCondition.notify_all();
    }
    // A data thread held back for a taker would keep the stop waiting: it queues what is left as
    // any other producer does.
    airplay_hold_for_taker(server, false);
    server.connectionSocket.shutdown();
    server.dataListenSocket.shutdown();
    if (server.thread.joinable())
        server.thread.join();
    server.connectionSocket.close();
    server.dataListenSocket.close();
}

AirPlayServer::~AirPlayServer()
{
    airplay_stop(*this);
    OPENSSL_cleanse(sessionKey.data(), sessionKey.size());
    OPENSSL_cleanse(keys.key.data(), keys.key.size());
    OPENSSL_cleanse(keys.iv.data(), keys.iv.size());
}

// ---- Taking the stream

namespace {

using Clock = std::chrono::steady_clock;

platform::AVPacketPtr copyCodecData(const VideoDecoder& context)
{
    const std::vector<uint8_t>& record = context.codecData;
    platform::AVPacketPtr packet(av_packet_alloc());
    if (record.empty() || !packet || av_new_packet(packet.get(), static_cast<int>(record.size())) < 0)
        return nullptr;
    std::copy(record.begin(), record.end(), packet->data);
    return packet;
}

// The next received packet, waiting until `deadline`, and the context it came from: 0 with the
// packet, 1 none in time or woken, -1 ended. A context replaced by new codec data sends the
// taker on to the new one.
int takeQueued(AirPlayServer& server, AVPacket* queued, std::shared_ptr<VideoDecoder>& context,
               Clock::time_point deadline)
{
    for (;;) {
        {
            std::unique_lock lock(server.mutex);
            if (!server.decoder) {
                server.events.wait_until(lock, deadline,
                                         [&] { return server.decoder || server.dataEnded || server.wakeRequested; });
                if (!server.decoder) {
                    const bool woken = std::exchange(server.wakeRequested, false);
                    return server.dataEnded && !woken ? -1 : 1;
                }
            }
            context = server.decoder;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int got = left.count() > 0
                            ? packet_queue_get_timed(&context->queue, queued, static_cast<int>(left.count()))
                            : packet_queue_get(&context->queue, queued, 0);
        if (got >= 0)
            return got;
        std::lock_guard lock(server.mutex);
        if (server.decoder == context)
            return -1;
    }
}

}  // namespace

platform::AVPacketPtr airplay_wait_codec_data(AirPlayServer& server, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(server.mutex);
    server.events.wait_for(lock, timeout, [&] { return server.decoder || server.dataEnded || server.wakeRequested; });
    server.wakeRequested = false;
    return server.decoder ? copyCodecData(*server.decoder) : nullptr;
}

namespace {

// Takes the next received packet and hands it with its context, held, to `use`.
template <typename Use>
int takeAndUse(AirPlayServer& server, std::chrono::milliseconds timeout, Use use)
{
    platform::AVPacketPtr queued(av_packet_alloc());
    if (!queued)
        return AVERROR(ENOMEM);
    std::shared_ptr<VideoDecoder> context;
    const int got = takeQueued(server, queued.get(), context, Clock::now() + timeout);
    if (got != 0)
        return got;
    std::lock_guard lock(context->takeMutex);
    return use(*context, queued.get());
}

// The next received packet decoded: `convert` takes the picture.
template <typename Convert>
int takeDecoded(AirPlayServer& server, std::chrono::milliseconds timeout, int noPicture, Convert convert)
{
    return takeAndUse(server, timeout, [&](VideoDecoder& context, AVPacket* queued) {
        const DecodeOutcome outcome = video_decoder_decode(context, queued);
        switch (outcome.result) {
        case DecodeResult::Picture: return convert(context);
        case DecodeResult::NoPicture: return noPicture;
        case DecodeResult::Failed: break;
        }
        return outcome.error;
    });
}

}  // namespace

int airplay_take_video_packet(AirPlayServer& server, AVPacket* packet, std::chrono::milliseconds timeout)
{
    return takeAndUse(server, timeout, [packet](VideoDecoder& context, AVPacket* queued) {
        video_decoder_to_annexb(context, queued, packet);
        return 0;
    });
}

int airplay_take_received_video_packet(AirPlayServer& server, AVPacket* packet, std::chrono::milliseconds timeout,
                                       std::shared_ptr<const std::vector<uint8_t>>* codecData)
{
    std::shared_ptr<VideoDecoder> context;
    av_packet_unref(packet);
    const int got = takeQueued(server, packet, context, Clock::now() + timeout);
    if (got == 0 && codecData)
        *codecData = std::shared_ptr<const std::vector<uint8_t>>(context, &context->codecData);
    return got;
}

int airplay_take_video_frame(AirPlayServer& server, AVFrame* frame, std::chrono::milliseconds timeout)
{
    return takeDecoded(server, timeout, 0,
                       [frame](VideoDecoder& context) { return video_decoder_picture_to_frame(context, frame); });
}

void airplay_wake(AirPlayServer& server)
{
    std::shared_ptr<VideoDecoder> context;
    {
        std::lock_guard lock(server.mutex);
        server.wakeRequested = true;
        context = server.decoder;
    }
    server.events.notify_all();
    if (context)
        packet_queue_wake(&context->queue);
}

size_t airplay_queued_pictures(AirPlayServer& server)
{
    std::shared_ptr<VideoDecoder> context;
    {
        std::lock_guard lock(server.mutex);
        context = server.decoder;
    }
    return context ? packet_queue_stats(&context->queue).nb_video_packets : 0;
}

// ---- The streams queued for a watcher

AirQueuedStream airplay_take_queued_stream(AirEvents& events)
{
    AirQueuedStream taken;
    std::lock_guard lock(events.mutex);
    while (!events.streams.empty()) {
        AirPlayServer& oldest = *events.streams.front();
        bool hasCodecData = false;
        bool ended = false;
        {
            std::lock_guard streamLock(oldest.mutex);
            hasCodecData = oldest.decoder != nullptr;
            ended = oldest.dataEnded;
        }
        if (hasCodecData)
            taken.stream = std::move(events.streams.front());
        else if (ended)
            taken.ended.push_back(std::move(events.streams.front()));
        else
            break;  // it may yet get codec data: the streams set up after it wait their turn
        events.streams.pop_front();
        if (taken.stream)
            break;
    }
    taken.othersPending = !events.streams.empty();
    return taken;
}

// ---- Accessors of the handle

namespace {

bool hasContext(AirPlayServer& server)
{
    std::lock_guard lock(server.mutex);
    return server.decoder != nullptr;
}

}  // namespace

platform::AVPacketPtr air_get_codec_data(Air* air)
{
    std::shared_ptr<AirPlayServer> server = air_mirror_stream(air);
    if (!server)
        return nullptr;
    std::lock_guard lock(server->mutex);
    return server->decoder ? copyCodecData(*server->decoder) : nullptr;
}

int32_t air_get_video_packet(Air* air, AVPacket* packet)
{
    std::shared_ptr<AirPlayServer> server = air_mirror_stream(air);
    if (!server || !packet || !hasContext(*server))
        return -1;
    if (!server->decodeFlag) {
        const int result = airplay_take_video_packet(*server, packet, 0ms);
        return result == 0 ? 0 : -1;
    }
    // Waits for a packet rather than sleeping: a picture that comes meanwhile is answered at once.
    return air_get_video_packet_timed(air, packet, static_cast<int>(kPacketWait.count()));
}

int32_t air_get_video_frame(Air* air, AVFrame* frame)
{
    return air_get_video_frame_timed(air, frame, static_cast<int>(kFrameWait.count()));
}

int32_t air_get_video_packet_timed(Air* air, AVPacket* packet, int timeoutMs)
{
    std::shared_ptr<AirPlayServer> server = air_mirror_stream(air);
    if (!server || !packet)
        return -1;
    const std::chrono::milliseconds timeout(std::max(timeoutMs, 0));
    if (!server->decodeFlag)
        return airplay_take_video_packet(*server, packet, timeout);
    return takeDecoded(*server, timeout, -1,
                       [packet](VideoDecoder& context) { return video_decoder_picture_to_packet(context, packet); });
}

int32_t air_get_video_frame_timed(Air* air, AVFrame* frame, int timeoutMs)
{
    std::shared_ptr<AirPlayServer> server = air_mirror_stream(air);
    if (!server || !frame || !hasContext(*server))
        return -1;
    return airplay_take_video_frame(*server, frame, std::chrono::milliseconds(std::max(timeoutMs, 0)));
}

int32_t air_is_decoding(Air* air)
{
    return air ? air->decodeFlag : -1;
}
