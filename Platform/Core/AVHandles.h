// Owning handles for FFmpeg objects.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace platform {

// Deleters and unique_ptr aliases that pass each FFmpeg object to its matching free function when
// the pointer is dropped. The free functions that take a pointer's address null only the deleter's
// own copy. AVFormatContext has two deleters: an output context is only freed, while an opened
// input must go through avformat_close_input, which also frees it. The alias chosen when the
// pointer is made decides which one runs.
struct AVFrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct AVPacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct AVCodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct SwrContextDeleter {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
struct AVFilterGraphDeleter {
    void operator()(AVFilterGraph* graph) const { avfilter_graph_free(&graph); }
};
// Frees the context only; an opened output is closed by its owner first.
struct AVFormatContextDeleter {
    void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};

// An opened input: closed and freed together.
struct AVInputContextDeleter {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

using AVFramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketDeleter>;
using AVCodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextDeleter>;
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextDeleter>;
using AVFilterGraphPtr = std::unique_ptr<AVFilterGraph, AVFilterGraphDeleter>;
using AVFormatContextPtr = std::unique_ptr<AVFormatContext, AVFormatContextDeleter>;
using AVInputContextPtr = std::unique_ptr<AVFormatContext, AVInputContextDeleter>;

}  // namespace platform
