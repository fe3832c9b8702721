// The mirrored-video stream server (stream type 110). A SETUP of type 110 creates it, and its
// TEARDOWN, a replacing SETUP or air_stop stops it. The handle and the readers of the accessors
// hold it by shared pointer: airplay_stop quiesces it (sockets shut down, threads joined) and the
// memory goes with the last holder.
//
// The sender connects to the data port once and sends packets behind 128-byte little-endian
// headers: payload size (u32 at 0), type (u8 at 4: 0 video, 1 avcC record, others dropped) and an
// NTP time stamp (fraction u32 at 8, seconds u32 at 12). Video payloads are AES-128-CTR encrypted
// with one keystream that runs on from payload to payload.
#pragma once

#include "LumacapKit/Receiver/air_ekey.h"
#include "LumacapKit/Receiver/air_events.h"
#include "LumacapKit/Receiver/air_net.h"
#include "LumacapKit/Receiver/video_decoder.h"
#include "Platform/Core/AVHandles.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

enum class AirPlayState : int32_t {
    Started = 1,    // waiting for the connection or the first codec data
    CodecData = 2,  // codec data received
    Stopping = 3,   // airplay_stop
    Failed = -1,    // the connection failed, ended or sent what the server refuses
};

inline constexpr size_t kAirPlayHeaderSize = 128;
// Nothing is allocated from a size above these: a header that announces more ends the stream.
inline constexpr uint32_t kAirPlayMaxPayload = 16 * 1024 * 1024;
inline constexpr uint32_t kAirPlayMaxCodecData = 64 * 1024;
// Received video waits in the decoder context's queue up to this many bytes when nobody takes
// it; beyond, the oldest groups of pictures make room.
inline constexpr uint64_t kAirPlayQueueBytes = 16 * 1024 * 1024;

struct AirStreamKeys {
    std::array<uint8_t, 16> key{};
    std::array<uint8_t, 16> iv{};  // the first counter block
};

// SHA-512 over "AirPlayStreamKey" (or "AirPlayStreamIV"), the connection id in decimal and the
// session key; the first 16 bytes of each digest.
[[nodiscard]] AirStreamKeys airplay_derive_keys(const AirSessionKey& sessionKey, uint64_t streamConnectionId);

struct AirPlayServer {
    AirPlayServer() = default;
    AirPlayServer(const AirPlayServer&) = delete;
    AirPlayServer& operator=(const AirPlayServer&) = delete;
    ~AirPlayServer();

    std::atomic<AirPlayState> state{AirPlayState::Started};
    // airplay_finish: the stream was torn down; the data thread reads what the sender still sends.
    std::atomic<bool> finishing{false};
    int decodeFlag = 0;
    uint16_t dataPort = 0;
    uint32_t peerAddress = 0;  // the only address a data connection is taken from (network order)
    StoppableSocket dataListenSocket;
    StoppableSocket connectionSocket;

    // What the stream key and counter are derived from, and the result; the data thread waits
    // for them before it reads the first header.
    AirSessionKey sessionKey{};
    uint64_t streamConnectionId = 0;
    AirStreamKeys keys{};
    bool keyed = false;
    std::mutex keyMutex;
    std::condition_variable keyCondition;

    // Guards the decoder context and the flags below: the data thread replaces the context,
    // takers copy it out and work on their copy. `events` tells of new codec data, the end of
    // the data thread and wakes.
    std::mutex mutex;
    std::condition_variable events;
    std::shared_ptr<VideoDecoder> decoder;
    bool dataEnded = false;  // the data thread is done: nothing more will be queued
    bool wakeRequested = false;
    bool holdForTaker = false;  // see airplay_hold_for_taker; given to every decoder context

    // Told when codec data comes and when the data thread ends; null when nobody watches.
    std::shared_ptr<AirEvents> watchers;

    std::thread thread;

    [[nodiscard]] bool running() const
    {
        AirPlayState s = state.load();
        return s == AirPlayState::Started || s == AirPlayState::CodecData;
    }
};

// A server listening on its TCP data port for a connection from `peerAddress` (network byte
// order), with its data thread started; null when its port cannot be opened or listen. `watchers`
// is told of its codec data and of its end.
[[nodiscard]] std::shared_ptr<AirPlayServer> airplay_start(int decodeFlag, uint32_t peerAddress,
                                                           std::shared_ptr<AirEvents> watchers = nullptr);
// While `hold` is set, a full queue holds the data thread (and so the sender) back instead of
// dropping the oldest pictures, even before anyone has taken one: a taker has been promised.
void airplay_hold_for_taker(AirPlayServer& server, bool hold);
// Derives the stream key and counter; the data thread reads nothing before this.
void airplay_set_session_key(AirPlayServer& server, const AirSessionKey& sessionKey, uint64_t streamConnectionId);
// The sender has torn the stream down: no new connection is taken any more (one the sender made
// before is), and the data thread queues what the connection still delivers (a burst may still be
// on its way) until the sender closes it or sends nothing for the receive time-out. airplay_stop
// still ends it at once.
void airplay_finish(AirPlayServer& server);
// State 3; wakes the data thread wherever it waits and joins it once it has queued what the
// connection still held, and closes the sockets. What is queued stays for whoever still holds
// the server, behind the end of the stream. Safe to call more than once.
void airplay_stop(AirPlayServer& server);

// ---- Taking the stream, for a reader that holds the server for a whole run. The waits below
// end early at airplay_wake and need no lock of the reader's.

// A copy of the current avcC record, waiting up to `timeout` for one; null when none came in
// time, the stream ended without one, or a wake came.
[[nodiscard]] platform::AVPacketPtr airplay_wait_codec_data(AirPlayServer& server, std::chrono::milliseconds timeout);
// Pass-through: the next received packet in start-code form (SPS and PPS before IDR pictures),
// with its key flag and time stamps, waiting up to `timeout` (0: not at all). 0 with `packet`
// filled (empty when the filter refused it); 1 when none came in time or a wake came; -1 once the
// stream has ended and everything received was taken.
[[nodiscard]] int airplay_take_video_packet(AirPlayServer& server, AVPacket* packet, std::chrono::milliseconds timeout);
// Pass-through without a copy: the next received packet as the phone sent it (NAL units behind
// 4-byte lengths, the receiver's own buffer by reference), with its key flag and time stamps and
// the codec data (avcC record) of the stream it came in. Answers as airplay_take_video_packet.
[[nodiscard]] int airplay_take_received_video_packet(AirPlayServer& server, AVPacket* packet,
                                                     std::chrono::milliseconds timeout,
                                                     std::shared_ptr<const std::vector<uint8_t>>* codecData);
// Re-encoding: the next received packet decoded and converted into `frame` as
// air_get_video_frame does, waiting up to `timeout`. 0 (the frame untouched when the packet gave
// no picture), 1 and -1 as above, or FFmpeg's negative error when decoding failed.
[[nodiscard]] int airplay_take_video_frame(AirPlayServer& server, AVFrame* frame, std::chrono::milliseconds timeout);
// Ends the current and next wait of the server's reader at once.
void airplay_wake(AirPlayServer& server);
// How many received pictures wait to be taken.
[[nodiscard]] size_t airplay_queued_pictures(AirPlayServer& server);

// ---- The streams queued on a watcher's events (see AirEvents)

struct AirQueuedStream {
    std::shared_ptr<AirPlayServer> stream;  // the oldest queued stream, once it has its codec data
    bool othersPending = false;             // streams are still queued
    // Oldest streams that ended without codec data, out of the queue: the caller lets them go
    // outside every lock.
    std::vector<std::shared_ptr<AirPlayServer>> ended;
};
// Takes the oldest queued stream out of the queue once it has its codec data (ended or not), or
// once it has ended without; the streams set up after it wait until then, so that streams are
// told in the order they were set up.
[[nodiscard]] AirQueuedStream airplay_take_queued_stream(AirEvents& events);
