// The movie muxer: turns the recorder's H.264 packets and 16-bit PCM sound into one output, a
// movie file in a chosen container or a live MPEG-TS upload over "rlsp". Procedural over
// FFmpeg: allocate, set the listener, add the streams, start, write frames from any thread,
// release. One writing thread per muxer owns every write to the output.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <sys/types.h>
#include <thread>

#include "LumacapKit/Common/packet_queue.h"
#include "LumacapKit/Common/stamp_guard.h"
#include "LumacapKit/Muxer/muxer_formats.h"
#include "Platform/Core/AVHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
}

// Lifecycle values of `Muxer::state`.
enum MuxerState : int32_t {
    MuxerStateCreated = 0,
    MuxerStateReady = 2,  // streams added, not writing (also after a pause)
    MuxerStateWriting = 3,
    MuxerStateReleasing = 5,
    MuxerStateReleased = 6,
};

// The events a listener receives: a packet could not be written; the live output's connection
// was lost and is being retried (code 0, with the error) or is back (code 1).
inline constexpr int kMuxerEventError = 1;
inline constexpr int kMuxerErrorWrite = 102;
inline constexpr int kMuxerEventConnection = 2;

using MuxerListenerCallback = void (*)(void* opaque, int event, int code, int error);
using MuxerListenerRelease = void (*)(void* opaque);

struct MuxerListener {
    void* opaque = nullptr;
    MuxerListenerCallback callback = nullptr;
    MuxerListenerRelease release = nullptr;
};

using CodecContextPtr = platform::AVCodecContextPtr;
using FilterGraphPtr = platform::AVFilterGraphPtr;
using FramePtr = platform::AVFramePtr;
using FormatContextPtr = platform::AVFormatContextPtr;

// The sound input's description and the filter graph that brings it to the encoder's format.
struct AudioEncoder {
    int32_t sample_rate = 0;
    int32_t channels = 0;
    AVChannelLayout channel_layout{};
    AVSampleFormat sample_format = AV_SAMPLE_FMT_S16;
    AVRational time_base{1, 1000000};   // of queued sound: one tick per input sample (set with the rate)
    int64_t next_pts = AV_NOPTS_VALUE;  // where the sound queued last ends; writer only
    int32_t frame_size = 0;             // samples per encoder frame
    int32_t buffer_size = 0;            // input bytes per encoder frame
    int32_t volume = 0;                 // non-zero: the volume filter is present
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    AVFilterContext* volume_filter = nullptr;
    FilterGraphPtr graph;
    AVCodecContext* codec_context = nullptr;  // the same object as Muxer::audio_codec_context
};

// Encode mode: one frame describing a planar 4:2:0 picture of the stream's size.
struct SVideoEncoder {
    FramePtr frame;
};

class FileOutput;
class HlsOutput;
class LiveOutput;

struct Muxer {
    std::atomic<int32_t> state{MuxerStateCreated};
    int32_t type = 0;
    FormatContextPtr format_context;
    CodecContextPtr video_codec_context;
    CodecContextPtr audio_codec_context;
    std::unique_ptr<SVideoEncoder> video_encoder;
    std::unique_ptr<AudioEncoder> audio_encoder;
    std::atomic<bool> header_written{false};
    char session[64] = {};
    std::atomic<int32_t> video_stream_index{-1};
    std::atomic<int32_t> audio_stream_index{-1};
    std::atomic<int64_t> start_pts{AV_NOPTS_VALUE};
    int64_t pts_offset = 0;
    std::atomic<int64_t> pause_time{0};
    std::atomic<int64_t> need_sync{1};
    std::atomic<int64_t> release_time{0};
    PacketQueue queue;
    std::thread thread;
    std::unique_ptr<MuxerListener> listener;

    // Our own bookkeeping.
    std::string url;                          // the output URL as given
    std::string log_url;                      // the same without query or user part: what logs and dumps show
    bool live = false;                        // output of the live kind (types 6 to 10): never deleted
    bool video_as_received = false;           // the video stream takes received pictures by reference
    std::unique_ptr<LiveOutput> live_output;  // the "rlsp" connection behind a custom I/O context
    std::unique_ptr<FileOutput> file_output;  // the file's descriptor behind a custom I/O context
    std::unique_ptr<HlsOutput> hls_output;    // HLS: the segments and playlist it makes
    bool created_file = false;                // this muxer created the output file
    dev_t file_dev = 0;
    ino_t file_ino = 0;
    int64_t synced_at = 0;  // host clock (µs) of the last hand-over to the disk; writer only
    std::mutex listener_mutex;
    std::mutex stamps_mutex;
    std::array<StampGuard, 2> stamps;  // by stream index; guarded by stamps_mutex
    AVIOInterruptCB opening{};         // the owner's stop, asked until the output is open
    std::atomic<bool> opened{false};
    std::atomic<bool> overflowed{false};                              // the queue cap was hit: frames are refused
    std::array<int64_t, 2> last_dts{AV_NOPTS_VALUE, AV_NOPTS_VALUE};  // per stream, writer only
    int moved_packets = 0;                                            // writer only
    int64_t pictures_written = 0;                                     // video packets the output took; writer only
    int trailer_result = 0;                                           // writer only; read after it has ended
    // The writer's wake-ups: it takes what is queued in batches (mux_thread).
    std::mutex wake_mutex;
    std::condition_variable wake_cond;
    bool writer_idle = false;  // it waits for the next packet without a time limit
    bool wake_now = false;     // take the queue at once: the first packet, a full batch, the end

    Muxer() = default;
    Muxer(const Muxer&) = delete;
    Muxer& operator=(const Muxer&) = delete;
    ~Muxer();
};

// The service's home page that ends the container's product texts; the app sets it from its
// configuration before the first recording.
void muxer_set_home_page(const std::string& url);
std::string muxer_home_page();
// The file-name extension of a file output format: "." and the first extension FFmpeg gives its
// container, in upper case (".MP4" for RVMuxerFormatMP4). Empty for live outputs and unknown numbers.
std::string muxer_file_extension(int type);

// URL text, output format, header block (only a live output receives it; "" when none). Null
// when the output cannot be made, with the negative FFmpeg error in `*error` when given.
// `opening` (may be null) is asked while the output opens (a live connection's handshake), so
// that the owner's stop ends a hanging open at once. A single-file output is created here
// (muxer_create_file: never over anything that has the name; a pipe made beforehand is the one
// thing at the name it writes into), or, with `output_fd`, is the file made so beforehand, written
// through a copy of that descriptor without opening the name. HLS makes each of its files the same
// way as it goes (muxer_hls.h); its `output_fd` is the file its first playlist replaces.
[[nodiscard]] Muxer* muxer_allocate(const char* url, int type, const char* headers, int* error = nullptr,
                                    const AVIOInterruptCB* opening = nullptr, int output_fd = -1);
void muxer_set_listener(Muxer* m, void* opaque, MuxerListenerCallback callback, MuxerListenerRelease release);
// SPS and PPS each begin with the start code 00 00 00 01. Returns the stream index or a
// negative FFmpeg error.
[[nodiscard]] int muxer_add_video(Muxer* m, int transcode, int width, int height, int bit_rate, const uint8_t* sps,
                                  int sps_length, const uint8_t* pps, int pps_length, int rotation);
// Whether video may be added as received: the container keeps the parameter sets in its track
// description (an avcC record) and pictures as NAL units behind 4-byte lengths, as the phone sends.
[[nodiscard]] bool muxer_takes_video_as_received(const Muxer* m);
// A copied video stream described by the mirrored stream's avcC record; its pictures come by
// muxer_write_packet only. Returns the stream index or a negative FFmpeg error.
[[nodiscard]] int muxer_add_video_record(Muxer* m, int width, int height, const uint8_t* avcC, int avcC_length,
                                         int rotation);
[[nodiscard]] int muxer_add_audio(Muxer* m, int use_fdk, int channels, int sample_rate, int bit_rate, int volume);
[[nodiscard]] int muxer_get_audio_buffer_size(Muxer* m);
// 1 when the output is writing, 0 when it cannot start now, or the negative FFmpeg error of its
// header.
[[nodiscard]] int muxer_start(Muxer* m);
int muxer_pause(Muxer* m);
// Copies one frame into the queue: returns `size` when queued, 0 when refused. For video the
// flag marks a key frame. Time stamps are µs on the caller's clock.
size_t muxer_write_frame(Muxer* m, int stream_index, const uint8_t* data, size_t size, int64_t pts, int flag);
// Queues a received picture (NAL units behind 4-byte lengths, its key flag) on a stream added by
// muxer_add_video_record, by reference: no copy, unless `codec_data` (the avcC record of the
// stream it came in) is not the track's, when a key picture gets that record's parameter sets in
// front. 1 when queued, 0 when refused. pts in µs on the caller's clock.
[[nodiscard]] int muxer_write_packet(Muxer* m, int stream_index, const AVPacket* packet, int64_t pts,
                                     std::span<const uint8_t> codec_data);
// Writes out what is queued, drains the encoders, writes the trailer and frees the muxer.
// 1 when the output was finished (or, never started, deleted); the negative FFmpeg error of the
// trailer or of the close when the output could not be finished. `pictures_written` (may be
// null) receives the number of video packets the output took; `movie_error` (may be null) the
// error that left a fragmented movie fragmented (it plays, but its end could not be made plain),
// 0 when none.
int muxer_release(Muxer* m, int64_t* pictures_written = nullptr, int* movie_error = nullptr);

// The writing thread's body and its parts.
void mux_thread(Muxer* m);
int write_frame_with_pts(Muxer* m, AVPacket* pkt);
[[nodiscard]] int encode_compat(AVCodecContext* ctx, AVPacket* pkt, const AVFrame* frame, int* got_packet);
int muxer_interrupt_cb(void* opaque);
void av_print_error(const char* step, int error);
// FFmpeg's messages in the media kit's log format (information and errors only).
void av_log_android_callback(void* avcl, int level, const char* fmt, va_list vl);

// The URL as logs may show it: without user part, query and fragment.
std::string muxer_redacted_url(const std::string& url);
