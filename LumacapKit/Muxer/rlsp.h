// Live upload "rlsp": the MPEG-TS byte stream of a broadcast goes to the service's ingest server
// as WebSocket binary frames over verified TLS (always port 443), with a server-assigned session
// ("X-Ravo-Session") that survives reconnects and is ended by a closing "TERMINATE" handshake.
//
// FFmpeg 5.1 cannot take a new URL protocol, so the muxer writes through a custom AVIOContext:
//
//   AVDictionary* opts = nullptr;
//   av_dict_set(&opts, "headers", header_block, 0);   // CR LF ended lines; never logged
//   av_dict_set(&opts, "timeout", "3000000", 0);      // µs: TCP connect and every TLS step
//   AVIOInterruptCB cb = {muxer_interrupt_cb, muxer};
//   RLSPContext* rlsp = nullptr;
//   int ret = rlsp_open(&rlsp, url, &cb, &opts);      // resolve, TLS, upgrade; < 0: AVERROR
//   av_dict_free(&opts);                              // what is left was not for rlsp
//   std::string session = rlsp_session(rlsp);         // the 24-character id, or empty
//   uint8_t* buf = static_cast<uint8_t*>(av_malloc(32768));
//   AVIOContext* pb = avio_alloc_context(buf, 32768, 1, rlsp, nullptr, rlsp_avio_write, nullptr);
//   oc->pb = pb; oc->flags |= AVFMT_FLAG_CUSTOM_IO;
//   ... av_interleaved_write_frame(...), av_write_trailer(oc), avio_flush(pb) ...
//   rlsp_close(&rlsp);                                // after the last write: TERMINATE, frees
//   av_freep(&pb->buffer); avio_context_free(&pb);
//
// A write sends everything or fails: it never returns 0 for a non-empty buffer, nor EAGAIN.
// Reconnects (with the session), their 1 s waits and the TLS steps run inside the write and ask
// the interrupt callback every 100 ms; an interrupted write returns AVERROR_EXIT. A connection is
// used by one thread at a time (open, then writes, then close); rlsp_session may be read from any.
#pragma once

#include <cstdint>
#include <span>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
}

struct RLSPContext;

// Connects to the live URL ("rlsp://host[:ignored port]/path?query") and performs the upgrade.
// Takes "headers", "location" and "timeout" out of `options` (which may be null); the other
// entries stay for the caller. `int_cb` (may be null) is copied. 0 and *ctx set on success;
// otherwise a negative AVERROR (HTTP refusals map to AVERROR_HTTP_*) and *ctx stays null.
[[nodiscard]] int rlsp_open(RLSPContext** ctx, const char* url, const AVIOInterruptCB* int_cb, AVDictionary** options);

// Sends `data` as binary frames (payloads of at most 65535 bytes), reconnecting as needed.
// Returns the number of bytes given, or a negative AVERROR: AVERROR_EXIT when interrupted,
// AVERROR(EIO) when reconnecting is over, an AVERROR_HTTP_* 4xx when the server refuses the
// session.
[[nodiscard]] int rlsp_write(RLSPContext* ctx, std::span<const uint8_t> data);

// The AVIOContext write callback; `opaque` is the RLSPContext.
int rlsp_avio_write(void* opaque, uint8_t* buf, int buf_size);

// Ends the session with the server (when one is known), closes and frees; *ctx becomes null.
// Returns 0. Safe on a null *ctx.
int rlsp_close(RLSPContext** ctx);

// Told, on the writing thread, when the connection is lost and reconnecting begins (`connected`
// 0, with the error that lost it) and when a reconnect brings it back (1, error 0). Set before
// the first write.
using RlspConnectionCallback = void (*)(void* opaque, int connected, int error);
void rlsp_set_connection_callback(RLSPContext* ctx, RlspConnectionCallback callback, void* opaque);

// The server-assigned session identifier when one counts (24 characters), else empty.
[[nodiscard]] std::string rlsp_session(const RLSPContext* ctx);
