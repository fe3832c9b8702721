// The decoder context of one avcC record of the mirrored video: the queue of decrypted packets
// (length-prefixed NAL units), the "h264" decoder, the "h264_mp4toannexb" filter and the cached
// scaler to planar 4:2:0. It lives from its codec data to the next different codec data.
#pragma once

#include "LumacapKit/Common/packet_queue.h"
#include "Platform/Core/AVHandles.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/bsf.h>
#include <libswscale/swscale.h>
}

struct BsfContextFree {
    void operator()(AVBSFContext* filter) const { av_bsf_free(&filter); }
};
struct SwsContextFree {
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};

struct VideoDecoder {
    VideoDecoder() = default;
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;
    ~VideoDecoder();

    std::vector<uint8_t> codecData;  // the avcC record that built this context
    PacketQueue queue;
    std::mutex takeMutex;                                // one taker at a time uses what follows
    platform::AVCodecContextPtr decoder;                 // carries the avcC as extradata; opened with the decode flag
    std::unique_ptr<SwsContext, SwsContextFree> scaler;  // made on first use, remade only when the size changes
    std::unique_ptr<AVBSFContext, BsfContextFree> filter;
    platform::AVFramePtr picture;  // the decoder's output, reused
};

// A context for `codecData`; with `decodeFlag` set its decoder is open. Its queue holds at most
// `byteLimit` bytes (whole groups of pictures make room). Null, after a log line, when the
// decoder cannot be opened or the filter does not take the record.
[[nodiscard]] std::unique_ptr<VideoDecoder> video_decoder_create(std::span<const uint8_t> codecData, int decodeFlag,
                                                                 uint64_t byteLimit);

// `queued` (a received packet, length-prefixed) in start-code form with its key flag and time
// stamps: the filter puts SPS and PPS before IDR pictures. `out` is empty when the filter refused
// it. The caller holds takeMutex.
void video_decoder_to_annexb(VideoDecoder& context, AVPacket* queued, AVPacket* out);

enum class DecodeResult { Picture, NoPicture, Failed };
struct DecodeOutcome {
    DecodeResult result;
    int error = 0;  // FFmpeg's code when Failed
};

// Decodes `queued` into context.picture. The caller holds takeMutex.
[[nodiscard]] DecodeOutcome video_decoder_decode(VideoDecoder& context, const AVPacket* queued);

// context.picture as planar 4:2:0 of the same size, converted by the cached bilinear scaler into
// one buffer held by `out` (Y, then U, then V, rows without padding); pts and dts are the
// picture's best-effort time stamp. 0, or a negative FFmpeg error.
[[nodiscard]] int video_decoder_picture_to_packet(VideoDecoder& context, AVPacket* out);

// context.picture converted into `frame`: its size, planar 4:2:0, limited range, the best-effort
// time stamp, and planes from av_image_alloc (alignment 1) that the caller frees with
// av_freep(&frame->data[0]). 0, or a negative FFmpeg error.
[[nodiscard]] int video_decoder_picture_to_frame(VideoDecoder& context, AVFrame* frame);
