/*
 * Receives the sender's sound as RTP datagrams on a UDP data port, keeps only those from the
 * control peer that pass a sequence filter, and queues the decrypted payloads as packets. Callers
 * on their own threads take packets from that queue, decode them and convert each to interleaved
 * S16 stereo. airtunes_start opens the decoder and both sockets, then starts receiveLoop.
 * Datagrams are dropped until airtunes_set_keys and airtunes_set_peer have run; their values reach
 * the receive thread through atomics. airtunes_stop clears running, aborts the queue, shuts both
 * sockets and joins the thread before it closes them.
 */
#include "LumacapKit/Receiver/airtunes.h"

#include "LumacapKit/Receiver/air.h"
#include "LumacapKit/Receiver/air_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace {

// The sequence number sits in bytes 2 and 3 of this header, big-endian, and the encrypted payload
// starts right after it.
constexpr size_t kRtpHeaderSize = 12;
// recvfrom discards whatever part of a datagram does not fit in this buffer.
constexpr size_t kReceiveBufferSize = 32768;
// The loop checks running after every wake, so with no traffic a stop is seen within this period.
constexpr int kPollPeriodMs = 5;
// Taken after every null from a wait that did not time out, so a caller that loops on an aborted
// queue does not spin.
constexpr auto kEmptyPause = std::chrono::milliseconds(10);
constexpr int kSoundMediaType = AVMEDIA_TYPE_AUDIO;
// About 5.5 s of sound: enough for any taker that keeps up; a stream nobody takes stays bounded.
constexpr uint32_t kMaxQueuedPackets = 512;
constexpr size_t kAesBlock = 16;

// The decoder of the sender's configuration; null (after the log line) when none opens.
platform::AVCodecContextPtr openDecoder(std::span<const std::string_view> names)
{
    // Names are tried in order and the first decoder found is used.
    const AVCodec* codec = nullptr;
    for (std::string_view name : names) {
        codec = avcodec_find_decoder_by_name(std::string(name).c_str());
        if (codec)
            break;
    }
    platform::AVCodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context)
        return nullptr;
    // The stream never carries its own configuration, so the fixed one is given as extradata.
    // av_mallocz zeroes the padding bytes that FFmpeg reads past the end.
    context->extradata = static_cast<uint8_t*>(av_mallocz(kAirAudioConfig.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context->extradata) {
        memcpy(context->extradata, kAirAudioConfig.data(), kAirAudioConfig.size());
        context->extradata_size = static_cast<int>(kAirAudioConfig.size());
    }
    // A failed extradata allocation is reported through the same log and null return as a failed
    // open.
    int result = context->extradata ? avcodec_open2(context.get(), codec, nullptr) : AVERROR(ENOMEM);
    if (result < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(result, text, sizeof text);
        air_log("avcodec_open2 %d, %s", result, text);
        return nullptr;
    }
    return context;
}

// A datagram passes when its number is ahead of the last one queued by 1 to kSequenceWindow (a
// gap of lost datagrams). Any other number moves the window only as the last of kSequenceRun
// consecutive numbers arriving one after another: the datagrams are not authenticated, so one
// forged number must not make the sender's next ones look late (a forged run is undone the same
// way by the sender's own run).
constexpr uint16_t kSequenceWindow = 512;
constexpr uint32_t kSequenceRun = 4;

// Unsigned 16-bit subtraction handles wraparound. With last 65530 and s 4, ahead is 10 and s
// passes. s == last gives 0 and is refused as a duplicate, and s = last − 1 gives 65535, which is
// also refused.
bool inWindow(uint16_t s, uint16_t last)
{
    auto ahead = static_cast<uint16_t>(s - last);
    return ahead != 0 && ahead <= kSequenceWindow;
}

// True when `sequence` is to be queued; keeps the filter's state.
bool passesSequenceFilter(AirTunesServer& server, uint16_t sequence)
{
    // The first datagram always passes, and so does every datagram while no sequence has been
    // recorded.
    if (!server.haveLastSequence || inWindow(sequence, server.lastSequence)) {
        server.runLength = 0;
        return true;
    }
    // Example: last is 100 and 5000, 5001, 5002, 5003 arrive. The run grows 1, 2, 3, 4 and only
    // 5003 passes. Any number that breaks the chain starts a new run at 1.
    const bool followsRun = server.runLength > 0 && sequence == static_cast<uint16_t>(server.runSequence + 1);
    server.runLength = followsRun ? server.runLength + 1 : 1;
    server.runSequence = sequence;
    if (server.runLength < kSequenceRun)
        return false;
    // The run is cleared so that moving the window again needs a whole new run. handleDatagram
    // then records this number as the last one.
    server.runLength = 0;
    return true;
}

// The payload as one packet: its whole 16-byte blocks decrypted, the tail copied as received.
platform::AVPacketPtr decryptPayload(AirTunesServer& server, EVP_CIPHER_CTX* cipher, std::span<const uint8_t> payload)
{
    platform::AVPacketPtr packet(av_packet_alloc());
    // av_new_packet sizes the packet to the payload, so an empty payload yields an empty packet
    // that decodePacket later refuses.
    if (!packet || av_new_packet(packet.get(), static_cast<int>(payload.size())) < 0)
        return nullptr;
    // Example: a 1000-byte payload gives whole = 992; the last 8 bytes are copied as received.
    size_t whole = payload.size() / kAesBlock * kAesBlock;
    if (whole > 0) {
        int out = 0;
        // The cipher is reset with the session key and IV for every datagram, so each payload
        // decrypts on its own with no chaining from earlier ones. Padding is off because only
        // whole blocks are passed in.
        if (EVP_DecryptInit_ex(cipher, EVP_aes_128_cbc(), nullptr, server.sessionKey.data(), server.iv.data()) != 1
            || EVP_CIPHER_CTX_set_padding(cipher, 0) != 1
            || EVP_DecryptUpdate(cipher, packet->data, &out, payload.data(), static_cast<int>(whole)) != 1
            || static_cast<size_t>(out) != whole)
            return nullptr;
    }
    memcpy(packet->data + whole, payload.data() + whole, payload.size() - whole);
    return packet;
}

void queuePacket(AirTunesServer& server, platform::AVPacketPtr packet)
{
    PacketQueue& queue = server.decoder->queue;
    // When the queue is at the cap, the oldest packet is taken without blocking and dropped, so
    // the newest sound is the one kept.
    if (packet_queue_stats(&queue).nb_packets >= kMaxQueuedPackets) {
        platform::AVPacketPtr oldest(av_packet_alloc());
        if (oldest && packet_queue_get(&queue, oldest.get(), 0) == 0)
            server.counters.overflowPackets += 1;
    }
    if (packet_queue_put(&queue, packet.get(), kSoundMediaType) == 0)
        server.counters.queuedPackets += 1;
}

void handleDatagram(AirTunesServer& server, EVP_CIPHER_CTX* cipher, std::span<const uint8_t> datagram,
                    const sockaddr_in& from)
{
    uint32_t peer = server.peerAddress.load();
    // The acquire load pairs with the release store in airtunes_set_keys, which makes sessionKey
    // and iv visible here.
    if (!server.keysReady.load(std::memory_order_acquire) || peer == 0 || from.sin_family != AF_INET
        || from.sin_addr.s_addr != peer) {
        server.counters.foreignDatagrams += 1;
        return;
    }
    if (datagram.size() < kRtpHeaderSize) {
        server.counters.shortDatagrams += 1;
        return;
    }
    auto sequence = static_cast<uint16_t>((datagram[2] << 8) | datagram[3]);
    if (!passesSequenceFilter(server, sequence)) {
        server.counters.lateDatagrams += 1;
        return;
    }
    // Datagrams stopped here have already passed the filter, and only dataDatagrams counts them.
    if (server.soundMode != 1 || server.decoder->aborted.load())
        return;
    // The window moves only for datagrams that go on to be decrypted. While soundMode is not 1, or
    // after an abort, it stays where it was.
    server.lastSequence = sequence;
    server.haveLastSequence = true;
    if (platform::AVPacketPtr packet = decryptPayload(server, cipher, datagram.subspan(kRtpHeaderSize)))
        queuePacket(server, std::move(packet));
}

void receiveLoop(AirTunesServer* server)
{
    // One cipher context serves the thread's whole life. If it could not be made, every datagram
    // is read and then dropped.
    AirCipherContext cipher(EVP_CIPHER_CTX_new());
    std::vector<uint8_t> buffer(kReceiveBufferSize);
    while (server->running.load() == 1) {
        pollfd sockets[2] = {{server->dataSocket.get(), POLLIN, 0}, {server->controlSocket.get(), POLLIN, 0}};
        int ready = poll(sockets, 2, kPollPeriodMs);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        if (ready < 0) {
            air_log("select error %d", errno);
            break;
        }
        if (sockets[1].revents & (POLLIN | POLLERR)) {
            // Read and dropped; the data socket waits for the next pass.
            if (recv(sockets[1].fd, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0)
                server->counters.controlDatagrams += 1;
            continue;
        }
        if (!(sockets[0].revents & (POLLIN | POLLERR)))
            continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(sockets[0].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
        // A missing cipher context also drops the datagram.
        if (n < 0 || !cipher)
            continue;  // a receive error drops the datagram
        handleDatagram(*server, cipher.get(), std::span(buffer).first(static_cast<size_t>(n)), from);
        // Counted after handling, whatever became of the datagram.
        server->counters.dataDatagrams += 1;
    }
    // Also set when the loop ends on a poll error, so running reads 0 once the thread is gone.
    server->running = 0;
    // Wipes the last received bytes before the buffer is freed.
    OPENSSL_cleanse(buffer.data(), buffer.size());
}

// Interleaved S16 stereo at 44,100 Hz, packed (linesize[0] is the byte count of the samples).
platform::AVFramePtr convert(AudioDecoder& decoder, const AVFrame& decoded)
{
    // The resampler is built for the first frame and rebuilt only when the sample format changes.
    // A change in channel layout alone reuses the old one.
    if (!decoder.resampler || decoder.resamplerInputFormat != decoded.format) {
        AVChannelLayout stereo{};
        av_channel_layout_default(&stereo, kAirAudioChannels);
        AVChannelLayout input{};
        // When the decoder reports no layout, the input is taken to be stereo.
        if (decoded.ch_layout.nb_channels > 0) {
            if (av_channel_layout_copy(&input, &decoded.ch_layout) < 0)
                return nullptr;
        } else {
            input = stereo;
        }
        SwrContext* context = nullptr;
        // The decoder does not report the rate: it is the configuration's.
        int result = swr_alloc_set_opts2(&context, &stereo, AV_SAMPLE_FMT_S16, kAirAudioSampleRate, &input,
                                         static_cast<AVSampleFormat>(decoded.format), kAirAudioSampleRate, 0, nullptr);
        av_channel_layout_uninit(&input);
        decoder.resampler.reset(context);
        // Marked invalid before init, so a failed init makes the next frame try again.
        decoder.resamplerInputFormat = -1;
        if (result < 0 || swr_init(context) < 0) {
            decoder.resampler.reset();
            return nullptr;
        }
        decoder.resamplerInputFormat = decoded.format;
    }
    platform::AVFramePtr frame(av_frame_alloc());
    if (!frame)
        return nullptr;
    frame->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&frame->ch_layout, kAirAudioChannels);
    frame->sample_rate = kAirAudioSampleRate;
    frame->nb_samples = decoded.nb_samples;
    // With alignment 1 the single packed plane has no row padding. The byte count is set exactly
    // below, for example 480 samples × 2 channels × 2 bytes = 1920.
    if (av_frame_get_buffer(frame.get(), 1) < 0)
        return nullptr;
    // Input and output rates are equal, so an output room of nb_samples is enough. converted may
    // still be smaller when the resampler holds samples back.
    int converted = swr_convert(decoder.resampler.get(), frame->data, frame->nb_samples,
                                const_cast<const uint8_t**>(decoded.extended_data), decoded.nb_samples);
    if (converted <= 0)
        return nullptr;
    frame->nb_samples = converted;
    frame->linesize[0] = converted * kAirAudioChannels * 2;
    frame->pts = decoded.pts;
    return frame;
}

platform::AVFramePtr decodePacket(AudioDecoder& decoder, const AVPacket& packet)
{
    // An empty packet would put the decoder into draining.
    if (!decoder.codec || packet.size <= 0)
        return nullptr;
    // The codec and the resampler are shared by every caller, so the send, the receive and the
    // conversion all run under the lock.
    std::lock_guard lock(decoder.decodeMutex);
    if (avcodec_send_packet(decoder.codec.get(), &packet) < 0)
        return nullptr;
    platform::AVFramePtr decoded(av_frame_alloc());
    // One packet in, one frame out. A receive that yields no frame yet returns null and drops the
    // packet's output.
    if (!decoded || avcodec_receive_frame(decoder.codec.get(), decoded.get()) < 0)
        return nullptr;
    return convert(decoder, *decoded);
}

}  // namespace

AirTunesServer::~AirTunesServer()
{
    // The thread is joined before the keys are wiped, so nothing reads them while they are
    // cleared.
    airtunes_stop(*this);
    OPENSSL_cleanse(sessionKey.data(), sessionKey.size());
    OPENSSL_cleanse(iv.data(), iv.size());
}

std::shared_ptr<AirTunesServer> airtunes_start(int soundMode)
{
    return airtunes_start(soundMode, kAirAudioDecoders);
}

std::shared_ptr<AirTunesServer> airtunes_start(int soundMode, std::span<const std::string_view> decoders)
{
    auto server = std::make_shared<AirTunesServer>();
    server->running = 1;
    server->decoder = std::make_unique<AudioDecoder>();
    // The queue is ready before anything can abort it or put into it.
    packet_queue_init(&server->decoder->queue);
    server->decoder->codec = openDecoder(decoders);
    server->dataSocket.adopt(open_port(&server->dataPort, true));
    server->controlSocket.adopt(open_port(&server->controlPort, true));
    // The half-built server is released here. Its destructor runs airtunes_stop, which aborts the
    // queue and closes whichever socket did open; no thread exists yet to join.
    if (server->dataSocket.get() < 0 || server->controlSocket.get() < 0)
        return nullptr;
    server->soundMode = soundMode;
    // The queue is aborted before the thread starts, so takers get null and datagrams are dropped
    // from the start.
    if (!server->decoder->codec)
        airtunes_abort(*server);  // nothing will ever be decoded
    // A raw pointer is safe to hand over because the destructor stops and joins this thread before
    // the server's memory goes.
    server->thread = std::thread(receiveLoop, server.get());
    return server;
}

void airtunes_set_keys(AirTunesServer& server, const AirSessionKey& sessionKey, const std::array<uint8_t, 16>& iv)
{
    server.sessionKey = sessionKey;
    server.iv = iv;
    // The release store comes after both copies, so a reader that sees true also sees the keys.
    server.keysReady.store(true, std::memory_order_release);
}

void airtunes_set_peer(AirTunesServer& server, uint32_t peerAddress)
{
    server.peerAddress = peerAddress;
}

void airtunes_abort(AirTunesServer& server)
{
    if (!server.decoder)
        return;
    server.decoder->aborted = true;
    packet_queue_abort(&server.decoder->queue);
}

void airtunes_stop(AirTunesServer& server)
{
    // The loop sees running at its next wake, within the poll period. The sockets are closed only
    // after the join, so the thread never polls a closed descriptor.
    server.running = 0;
    airtunes_abort(server);
    server.dataSocket.shutdown();
    server.controlSocket.shutdown();
    if (server.thread.joinable())
        server.thread.join();
    server.dataSocket.close();
    server.controlSocket.close();
}

AVFrame* airtunes_get_frame(AirTunesServer& server, int timeoutMs)
{
    // airtunes_start sets the decoder for every server it returns.
    AudioDecoder& decoder = *server.decoder;
    platform::AVPacketPtr packet(av_packet_alloc());
    if (!packet)
        return nullptr;
    // 0 means a packet was taken and 1 means the timed wait ran out. Anything else, such as an
    // abort, leads to null after the pause.
    int got = timeoutMs < 0 ? packet_queue_get(&decoder.queue, packet.get(), 1)
                            : packet_queue_get_timed(&decoder.queue, packet.get(), timeoutMs);
    if (got == 1)
        return nullptr;  // the bounded wait ran out
    platform::AVFramePtr frame = got == 0 ? decodePacket(decoder, *packet) : nullptr;
    if (!frame)
        std::this_thread::sleep_for(kEmptyPause);
    // The caller owns the returned frame.
    return frame.release();
}

bool air_has_audio(Air* air)
{
    return air_sound_stream(air) != nullptr;
}

AVFrame* air_get_audio_frame(Air* air)
{
    std::shared_ptr<AirTunesServer> server = air_sound_stream(air);
    // The shared pointer keeps the server alive for the whole wait, even if a TEARDOWN drops the
    // stream meanwhile.
    return server ? airtunes_get_frame(*server, -1) : nullptr;
}

AVFrame* air_get_audio_frame_timed(Air* air, int timeoutMs)
{
    std::shared_ptr<AirTunesServer> server = air_sound_stream(air);
    // Negative timeouts become 0, so this variant never waits without bound.
    return server ? airtunes_get_frame(*server, std::max(timeoutMs, 0)) : nullptr;
}
