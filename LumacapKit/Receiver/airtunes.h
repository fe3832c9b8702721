// The mirrored-sound stream server (stream type 96): created by a SETUP of type 96, stopped by
// its TEARDOWN, a replacing SETUP or air_stop. Held by shared pointer like the video server:
// airtunes_stop quiesces, the memory goes with the last holder.
//
// The sender's sound arrives on the data port as RTP datagrams whose payloads are AAC-ELD frames
// encrypted with AES-128-CBC (whole blocks only; the tail is sent in the clear). The receive
// thread decrypts and queues them; the takers of air_get_audio_frame decode them on their own
// threads. The control port's datagrams are read and dropped.
#pragma once

#include "LumacapKit/Common/packet_queue.h"
#include "LumacapKit/Receiver/air_ekey.h"
#include "LumacapKit/Receiver/air_net.h"
#include "Platform/Core/AVHandles.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

// The sender's AudioSpecificConfig: AAC-ELD, 44,100 Hz, 2 channels, 480-sample frames.
inline constexpr std::array<uint8_t, 4> kAirAudioConfig = {0xF8, 0xE8, 0x50, 0x00};
inline constexpr int kAirAudioSampleRate = 44100;
inline constexpr int kAirAudioChannels = 2;
inline constexpr int kAirAudioFrameSamples = 480;
// One frame handed out: interleaved signed 16-bit stereo.
inline constexpr int kAirAudioFrameBytes = kAirAudioFrameSamples * kAirAudioChannels * 2;

// Decoders tried in order: the one the sender's encoder pairs with, then FFmpeg's own, which
// decodes AAC-ELD from the same configuration.
inline constexpr std::string_view kAirAudioDecoders[] = {"libfdk_aac", "aac"};

// Decrypted AAC-ELD packets and what turns them into frames.
struct AudioDecoder {
    PacketQueue queue;
    // Null when no decoder could be opened: the stream then stays silent.
    platform::AVCodecContextPtr codec;
    // Made for the first decoded frame's format; converts to what air_get_audio_frame promises.
    platform::SwrContextPtr resampler;
    int resamplerInputFormat = -1;
    // Takers decode one at a time.
    std::mutex decodeMutex;
    // Set with the queue's abort: the receive thread stops putting.
    std::atomic<bool> aborted{false};
};

// What the receive thread did with the datagrams it got; for diagnostics and tests.
struct AirTunesCounters {
    std::atomic<uint64_t> dataDatagrams{0};     // received on the data port and handled, whatever became of them
    std::atomic<uint64_t> controlDatagrams{0};  // received on the control port and dropped
    std::atomic<uint64_t> foreignDatagrams{0};  // not from the control peer, or before the keys
    std::atomic<uint64_t> shortDatagrams{0};    // shorter than the RTP header
    std::atomic<uint64_t> lateDatagrams{0};     // dropped by the sequence filter
    std::atomic<uint64_t> queuedPackets{0};
    std::atomic<uint64_t> overflowPackets{0};  // dropped from the head of a full queue
};

struct AirTunesServer {
    AirTunesServer() = default;
    AirTunesServer(const AirTunesServer&) = delete;
    AirTunesServer& operator=(const AirTunesServer&) = delete;
    ~AirTunesServer();

    // 1 while the receive thread shall run; 0 to stop it, and 0 after it has ended.
    std::atomic<int32_t> running{0};
    std::unique_ptr<AudioDecoder> decoder;
    std::thread thread;
    int soundMode = 0;
    uint16_t dataPort = 0;
    uint16_t controlPort = 0;
    StoppableSocket dataSocket;
    StoppableSocket controlSocket;

    // Set once by airtunes_set_keys, before the SETUP reply names the ports; the receive thread
    // reads them only after keysReady.
    AirSessionKey sessionKey{};
    std::array<uint8_t, 16> iv{};
    std::atomic<bool> keysReady{false};
    // The control connection's peer (IPv4, network byte order); datagrams from elsewhere are
    // dropped. 0 until airtunes_set_peer.
    std::atomic<uint32_t> peerAddress{0};

    // Receive thread only: the sequence number of the last queued datagram, if any yet, and the
    // run of consecutive numbers outside its window that may move it (see the sequence filter).
    uint16_t lastSequence = 0;
    bool haveLastSequence = false;
    uint16_t runSequence = 0;
    uint32_t runLength = 0;

    AirTunesCounters counters;
};

// A server with its two UDP ports open and its receive thread running; null when a port cannot be
// opened. soundMode 1 queues the sound; other values drop it. When no decoder of `decoders` opens, the failure is
// logged and the stream stays silent: air_get_audio_frame answers null.
[[nodiscard]] std::shared_ptr<AirTunesServer> airtunes_start(int soundMode);
[[nodiscard]] std::shared_ptr<AirTunesServer> airtunes_start(int soundMode, std::span<const std::string_view> decoders);
void airtunes_set_keys(AirTunesServer& server, const AirSessionKey& sessionKey, const std::array<uint8_t, 16>& iv);
void airtunes_set_peer(AirTunesServer& server, uint32_t peerAddress);
// Wakes every taker waiting in the queue; they and later takers get null. The datagrams that still
// come are dropped.
void airtunes_abort(AirTunesServer& server);
// Ends the receive thread and aborts the queue; returns within a few milliseconds.
void airtunes_stop(AirTunesServer& server);

// One frame out of the server's queue (see air_get_audio_frame); timeoutMs < 0 waits without
// bound. Null after a 10 ms pause when the queue was aborted or no frame came out; null at once
// when the bounded wait ran out.
[[nodiscard]] AVFrame* airtunes_get_frame(AirTunesServer& server, int timeoutMs);
