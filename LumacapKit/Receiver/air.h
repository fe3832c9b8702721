// The screen-mirroring receiver: one handle per session. air_start advertises the receiver,
// waits for one control connection on its own thread and answers it; air_stop ends everything.
#pragma once

#include "LumacapKit/Receiver/air_ekey.h"
#include "Platform/Core/AVHandles.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct Air;
struct AirEvents;
struct AirPlayServer;
struct AirTunesServer;
struct AVFrame;

// Starts a receiver named `name` (UTF-8, at most 1,023 bytes are kept) that offers a display of
// width × height at maxFps. soundMode 1 keeps the mirrored sound; decodeFlag 1 decodes the
// mirrored video. `privateKey` is the receiver's X25519 key (its public half is "pk" of GET
// /info). The control port is open when it returns; null when the handle cannot be made or the
// port cannot be opened (logged; errno then says why). Each connection that comes before a session is set up is served
// (eight at once, at most four from one address, so that one address cannot keep a phone out);
// the first whose SETUP carries a session key that unwraps owns the session, and its end ends the
// session.
[[nodiscard]] Air* air_start(std::span<const uint8_t, 6> mac, const char* name, int width, int height, int maxFps,
                             int soundMode, int decodeFlag, const AirPrivateKey& privateKey);

// Ends the session, withdraws the advertising, stops the streams, frees the handle and nulls
// the caller's pointer. Returns promptly from every state. Stop the users of the accessors first.
void air_stop(Air** air);

// True while the control session runs (connections are awaited or served).
[[nodiscard]] bool air_is_running(const Air* air);
// True while a mirrored-video stream server exists.
[[nodiscard]] bool air_has_mirror(Air* air);

// The control port; 0 for a null handle.
[[nodiscard]] uint16_t air_get_control_port(const Air* air);

// What wakes a watcher of the receiver (see air_events.h): shared, so the caller may hold it past
// air_stop, which notifies it once more.
[[nodiscard]] std::shared_ptr<AirEvents> air_events(Air* air);
// Why the phone will not find the receiver by name (its DNS-SD registration did not go
// through, e.g. "Daemon not running"); empty while nothing is known to be wrong. Told through
// air_events when it is learnt.
[[nodiscard]] std::string air_advertising_problem(Air* air);
// While `hold` is set, every mirror stream (the current one and those set up later) keeps what
// it receives for a taker that has been promised: when its queue is full the sender is held back
// instead of the oldest pictures being dropped. Clear it when no taker will come.
void air_hold_mirror_streams(Air* air, bool hold);

// While `queue` is set, every mirror stream (the current one, then each set up later) is queued
// once, in that order, on air_events for a watcher, which takes them with
// airplay_take_queued_stream; the queue holds each until it is taken, at most
// AirEvents::kMaxQueuedStreams (a stream set up beyond them is not told, logged). Clearing it lets
// the untaken ones go.
void air_queue_mirror_streams(Air* air, bool queue);

// The stream servers, shared with the caller (null when none); the handle may drop or replace
// its own reference at any moment, the caller's stays usable until it lets go.
[[nodiscard]] std::shared_ptr<AirPlayServer> air_mirror_stream(Air* air);
[[nodiscard]] std::shared_ptr<AirTunesServer> air_sound_stream(Air* air);

// The mirrored video, for the video recorder. Each answers at once when there is no mirror stream.
// A copy of the current avcC record, taken under the stream's lock; null when there is no mirror
// stream, no decoder context or no codec data.
[[nodiscard]] platform::AVPacketPtr air_get_codec_data(Air* air);
// Decode flag 0: the next packet in start-code form (SPS and PPS before IDR pictures), 0; -1 when
// none is queued, the queue is aborted or there is no stream or decoder context.
// Decode flag set: the next picture as one planar 4:2:0 buffer (Y, U, V without row padding), 0;
// 1 after a 100 ms pause when the queue is empty; -1 when aborted or the packet gave no picture;
// FFmpeg's negative error when decoding failed.
[[nodiscard]] int32_t air_get_video_packet(Air* air, AVPacket* packet);
// With the decode flag set: the next picture converted into `frame` (planar 4:2:0, limited range,
// new planes from av_image_alloc that the caller frees with av_freep(&frame->data[0])), 0; 0 with
// the frame untouched when the packet gave no picture; 1 after a 10 ms pause when the queue is
// empty; -1 when aborted or there is no stream or decoder context; FFmpeg's negative error when
// decoding failed.
[[nodiscard]] int32_t air_get_video_frame(Air* air, AVFrame* frame);
// The same two, waiting up to timeoutMs for a packet instead (without holding any lock the
// receiver needs); 1 when none came in time, -1 also once the stream has ended and everything
// received was taken.
[[nodiscard]] int32_t air_get_video_packet_timed(Air* air, AVPacket* packet, int timeoutMs);
[[nodiscard]] int32_t air_get_video_frame_timed(Air* air, AVFrame* frame, int timeoutMs);
// The decode flag given to air_start; -1 for a null handle.
[[nodiscard]] int32_t air_is_decoding(Air* air);

// ---- Mirrored sound, for the recorder's mirrored-sound pump
// True while a mirrored-sound stream server exists.
[[nodiscard]] bool air_has_audio(Air* air);
// The next decoded sound frame, owned by the caller (av_frame_free): interleaved signed 16-bit
// stereo at 44,100 Hz, 480 samples, 1,920 bytes in data[0] (linesize[0] is that count). Null at
// once without a sound stream. Otherwise waits for the next sound packet without bound; null after
// a 10 ms pause when the stream was stopped or ended, or the packet gave no frame.
[[nodiscard]] AVFrame* air_get_audio_frame(Air* air);
// The same, but waits at most timeoutMs for a packet and answers null when none came, so that a
// taker never keeps a stop waiting.
[[nodiscard]] AVFrame* air_get_audio_frame_timed(Air* air, int timeoutMs);
