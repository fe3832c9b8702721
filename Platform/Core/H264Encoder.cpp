/*
 * Opens a libx264 encoder through libavcodec from an H264EncoderConfig. It checks the size and
 * time base, copies the generic settings into a new context, then sets libx264's private options
 * in a chain that stops at the first error, and opens the codec. On any failure `encoder` stays
 * empty and the error is returned.
 */
#include "H264Encoder.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace platform {
namespace {

// "ultrafast" would turn CABAC and the 8x8 transform off, and with them High profile.
constexpr const char* kPreset = "veryfast";
constexpr const char* kRealTimeTune = "zerolatency";

const char* profileName(H264Profile profile)
{
    // Any profile other than High gives "main".
    return profile == H264Profile::High ? "high" : "main";
}

}  // namespace

int openH264Encoder(const H264EncoderConfig& config, AVCodecContextPtr& encoder)
{
    // Emptied first, so every failing path leaves no half-built encoder behind.
    encoder.reset();
    // For example, a width of 0 or a time base of 1/0 returns EINVAL before any codec lookup.
    if (config.width <= 0 || config.height <= 0 || config.timeBase.num <= 0 || config.timeBase.den <= 0)
        return AVERROR(EINVAL);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec)
        return AVERROR_ENCODER_NOT_FOUND;
    AVCodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context)
        return AVERROR(ENOMEM);

    context->width = config.width;
    context->height = config.height;
    context->pix_fmt = config.pixelFormat;
    context->time_base = config.timeBase;
    context->framerate = config.frameRate;
    // Puts the parameter sets in extradata rather than in the stream.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Zero or below keeps libx264's default.
    if (config.keyFrameInterval > 0)
        context->gop_size = config.keyFrameInterval;
    if (config.averageBitRate > 0)
        context->bit_rate = config.averageBitRate;
    // No B-frames, so pictures leave in the order they came.
    if (!config.allowFrameReordering)
        context->max_b_frames = 0;

    // libx264's own options live in priv_data, not in the generic context fields.
    void* options = context->priv_data;
    int ret = av_opt_set(options, "preset", kPreset, 0);
    if (ret >= 0 && config.realTime)
        ret = av_opt_set(options, "tune", kRealTimeTune, 0);
    if (ret >= 0)
        ret = av_opt_set(options, "profile", profileName(config.profile), 0);
    if (ret >= 0 && config.level)
        ret = av_opt_set(options, "level", config.level, 0);
    if (ret >= 0)
        ret = av_opt_set_int(options, "coder", config.cabac ? 1 : 0, 0);
    // A key frame asked for by the caller is an IDR picture, where a decoder can start.
    if (ret >= 0)
        ret = av_opt_set_int(options, "forced-idr", 1, 0);
    if (ret < 0)
        return ret;

    // On failure the smart pointer frees the unopened context.
    ret = avcodec_open2(context.get(), codec, nullptr);
    if (ret < 0)
        return ret;
    encoder = std::move(context);
    return 0;
}

}  // namespace platform
