/*
 * Opens the live upload and plugs it into the muxer: rlsp_open connects with the caller's header
 * block, then a write-only AVIOContext whose write callback is rlsp_avio_write becomes the format
 * context's pb, so every muxed byte goes out through the connection. close flushes that context,
 * ends the session and frees the buffer; the destructor runs it with no format context.
 * on_connection passes losses and returns of the connection to a stored std::function.
 */
#include "LumacapKit/Muxer/muxer_live.h"

#include "LumacapKit/Muxer/muxer.h"
#include "LumacapKit/Muxer/rlsp.h"

namespace {

// A whole number of 188-byte transport packets, so every upload write ends on one.
constexpr int kLiveBufferSize = 174 * 188;
// Microseconds, which rlsp_open reads as the limit of each blocking step: 3 s per step, not for
// the whole connect.
constexpr const char* kLiveTimeoutUs = "3000000";

}  // namespace

int LiveOutput::open(Muxer* m, const std::string& headers, std::unique_ptr<LiveOutput>* out)
{
    auto live = std::make_unique<LiveOutput>();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "headers", headers.c_str(), 0);
    av_dict_set(&options, "timeout", kLiveTimeoutUs, 0);
    const AVIOInterruptCB int_cb{muxer_interrupt_cb, m};
    int ret = rlsp_open(&live->rlsp_, m->url.c_str(), &int_cb, &options);
    av_dict_free(&options);
    if (ret < 0)
        return ret;

    auto* buffer = static_cast<uint8_t*>(av_malloc(kLiveBufferSize));
    if (buffer)
        live->pb_ = avio_alloc_context(buffer, kLiveBufferSize, 1, live->rlsp_, nullptr, rlsp_avio_write, nullptr);
    if (!live->pb_) {
        av_free(buffer);
        return AVERROR(ENOMEM);  // the destructor ends the session
    }
    AVFormatContext* oc = m->format_context.get();
    oc->pb = live->pb_;
    // Custom I/O keeps avformat from opening or closing this pb itself.
    oc->flags |= AVFMT_FLAG_CUSTOM_IO;
    *out = std::move(live);
    return 0;
}

int LiveOutput::close(AVFormatContext* oc)
{
    int error = 0;
    if (pb_) {
        avio_flush(pb_);
        error = pb_->error;
    }
    rlsp_close(&rlsp_);
    if (pb_) {
        av_freep(&pb_->buffer);
        avio_context_free(&pb_);
    }
    if (oc)
        oc->pb = nullptr;
    return error;
}

void LiveOutput::on_connection(std::function<void(bool connected, int error)> tell)
{
    tell_ = std::move(tell);
    rlsp_set_connection_callback(
        rlsp_,
        [](void* opaque, int connected, int error) {
            auto* self = static_cast<LiveOutput*>(opaque);
            if (self->tell_)
                self->tell_(connected != 0, error);
        },
        this);
}

LiveOutput::~LiveOutput()
{
    (void)close(nullptr);
}
