/*
 * Builds and drives the decoding context of one avcC record. video_decoder_create copies the
 * record into the decoder's extradata, readies the start-code filter from the same parameters, and
 * opens the decoder only when asked. A received packet passes through video_decoder_to_annexb,
 * then video_decoder_decode fills the reused picture. One of the two conversion functions then
 * copies that picture out as planar 4:2:0, either into one packet buffer or into a newly allocated
 * frame. Both conversions share the scaler cached on the context, so every step relies on the
 * caller holding takeMutex.
 */
#include "LumacapKit/Receiver/video_decoder.h"

#include "LumacapKit/Receiver/air_log.h"

#include <algorithm>
#include <thread>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr const char* kDecoderName = "h264";
constexpr const char* kFilterName = "h264_mp4toannexb";

std::string errorText(int code)
{
    // The buffer is zeroed, and the returned string copies the text, so it outlives this local
    // array.
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The cached scaler from `picture` to planar 4:2:0 of the same size. The source format is the
// one the decoder reports, so that other chroma layouts convert instead of being misread.
SwsContext* scalerFor(VideoDecoder& context, const AVFrame* picture)
{
    // The old scaler is released into sws_getCachedContext, which reuses it when size and formats
    // match and otherwise replaces it. When that fails the context is left holding null, so the
    // next picture builds a scaler from scratch.
    SwsContext* scaler = sws_getCachedContext(
        context.scaler.release(), picture->width, picture->height, static_cast<AVPixelFormat>(picture->format),
        picture->width, picture->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    context.scaler.reset(scaler);
    return scaler;
}

}  // namespace

VideoDecoder::~VideoDecoder()
{
    // The queue is ended before the filter, scaler and decoder are freed; the picture goes with
    // its member's destructor.
    packet_queue_end(&queue);
    filter.reset();
    scaler.reset();
    decoder.reset();
}

std::unique_ptr<VideoDecoder> video_decoder_create(std::span<const uint8_t> codecData, int decodeFlag,
                                                   uint64_t byteLimit)
{
    auto context = std::make_unique<VideoDecoder>();
    context->codecData.assign(codecData.begin(), codecData.end());
    packet_queue_init(&context->queue);
    packet_queue_set_byte_limit(&context->queue, byteLimit);

    const AVCodec* codec = avcodec_find_decoder_by_name(kDecoderName);
    const AVBitStreamFilter* filterType = av_bsf_get_by_name(kFilterName);
    // On this path and every later null return, the partly built context is freed by its
    // unique_ptr.
    if (!codec || !filterType) {
        air_log("video decoder: %s or %s is missing", kDecoderName, kFilterName);
        return nullptr;
    }
    context->decoder.reset(avcodec_alloc_context3(codec));
    context->picture.reset(av_frame_alloc());
    if (!context->decoder || !context->picture)
        return nullptr;
    AVCodecContext* decoder = context->decoder.get();
    // FFmpeg reads extradata with AV_INPUT_BUFFER_PADDING_SIZE bytes beyond its end, and
    // av_mallocz leaves those bytes zero. The buffer then belongs to the codec context and is
    // freed with it.
    decoder->extradata = static_cast<uint8_t*>(av_mallocz(codecData.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!decoder->extradata)
        return nullptr;
    std::copy(codecData.begin(), codecData.end(), decoder->extradata);
    decoder->extradata_size = static_cast<int>(codecData.size());
    // hardware_concurrency may report 0 when it cannot tell, so at least one thread is used; on 8
    // cores the value is 8.
    decoder->thread_count = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Slice threads: frame threads would hold back one picture per thread, a delay a live mirror
    // cannot afford.
    decoder->thread_type = FF_THREAD_SLICE;

    AVBSFContext* filter = nullptr;
    int result = av_bsf_alloc(filterType, &filter);
    // Owned at once, so any failure below still frees the filter.
    context->filter.reset(filter);
    if (result >= 0)
        result = avcodec_parameters_from_context(filter->par_in, decoder);
    if (result >= 0)
        result = av_bsf_init(filter);
    if (result < 0) {
        air_log("av_bsf_init %d, %s", result, errorText(result).c_str());
        return nullptr;
    }

    // Without the flag the context can still convert packets to start-code form, but decoding
    // needs an open decoder.
    if (decodeFlag) {
        result = avcodec_open2(decoder, codec, nullptr);
        if (result < 0) {
            air_log("avcodec_open2 %d, %s", result, errorText(result).c_str());
            return nullptr;
        }
    }
    return context;
}

void video_decoder_to_annexb(VideoDecoder& context, AVPacket* queued, AVPacket* out)
{
    // Kept before sending, because av_bsf_send_packet takes the packet's contents and leaves it
    // blank on success.
    const int64_t pts = queued->pts;
    const int64_t dts = queued->dts;
    const int flags = queued->flags;
    av_packet_unref(out);
    int result = av_bsf_send_packet(context.filter.get(), queued);
    if (result >= 0)
        result = av_bsf_receive_packet(context.filter.get(), out);
    if (result < 0) {
        // What the filter refused leaves nothing behind for the next packet.
        av_bsf_flush(context.filter.get());
        av_packet_unref(out);
        // On failure `queued` may still hold its data, so it is released here.
        av_packet_unref(queued);
    }
    // Written back even after a failure, so an empty `out` still carries the original stamps and
    // key flag.
    out->pts = pts;
    out->dts = dts;
    out->flags = flags;
}

DecodeOutcome video_decoder_decode(VideoDecoder& context, const AVPacket* queued)
{
    int gotPicture = 0;
    int result = avcodec_send_packet(context.decoder.get(), queued);
    // EAGAIN from the send means output is waiting, so a ready picture is still taken out.
    if (result >= 0 || result == AVERROR(EAGAIN)) {
        result = avcodec_receive_frame(context.decoder.get(), context.picture.get());
        // Each call takes at most one picture out.
        gotPicture = result >= 0;
    }
    if (gotPicture)
        return {DecodeResult::Picture};
    // EAGAIN (more input needed) and EOF (drained) are not errors. Any other send or receive code
    // ends in Failed.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
        return {DecodeResult::NoPicture};
    air_log("avcodec_decode_video2 %d, %d, %s", result, gotPicture, errorText(result).c_str());
    return {DecodeResult::Failed, result};
}

int video_decoder_picture_to_packet(VideoDecoder& context, AVPacket* out)
{
    const AVFrame* picture = context.picture.get();
    SwsContext* scaler = scalerFor(context, picture);
    if (!scaler)
        return AVERROR(EINVAL);
    // Alignment 1 packs the planes with no padding. For 1920x1080 this is 2,073,600 + 2 × 518,400
    // = 3,110,400 bytes.
    int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, picture->width, picture->height, 1);
    if (size < 0)
        return size;
    av_packet_unref(out);
    int result = av_new_packet(out, size);
    if (result < 0)
        return result;
    uint8_t* planes[4] = {};
    int strides[4] = {};
    // For 1920x1080 the planes start at offsets 0, 2,073,600 and 2,592,000 of the packet's one
    // buffer.
    av_image_fill_arrays(planes, strides, out->data, AV_PIX_FMT_YUV420P, picture->width, picture->height, 1);
    sws_scale(scaler, picture->data, picture->linesize, 0, picture->height, planes, strides);
    out->pts = picture->best_effort_timestamp;
    out->dts = picture->best_effort_timestamp;
    return 0;
}

int video_decoder_picture_to_frame(VideoDecoder& context, AVFrame* frame)
{
    const AVFrame* picture = context.picture.get();
    SwsContext* scaler = scalerFor(context, picture);
    if (!scaler)
        return AVERROR(EINVAL);
    // On success av_image_alloc returns the buffer size, which is positive, so only a negative
    // result is an error.
    int result = av_image_alloc(frame->data, frame->linesize, picture->width, picture->height, AV_PIX_FMT_YUV420P, 1);
    if (result < 0)
        return result;
    frame->width = picture->width;
    frame->height = picture->height;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->color_range = AVCOL_RANGE_MPEG;
    frame->pts = picture->best_effort_timestamp;
    sws_scale(scaler, picture->data, picture->linesize, 0, picture->height, frame->data, frame->linesize);
    return 0;
}
