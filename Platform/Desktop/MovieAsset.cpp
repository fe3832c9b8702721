#include "Platform/Desktop/MovieAsset.h"

#include <cmath>

#include "Platform/Core/AVHandles.h"
#include "Platform/Desktop/FileNames.h"

namespace platform {

namespace {

// The opened input with its stream parameters; null when it is not a movie libavformat reads.
platform::AVInputContextPtr openMovie(const QString& path)
{
    AVDictionary* options = nullptr;
    // A name in the documents folder never makes libavformat reach out of the file system.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* raw = nullptr;
    // "file:" first, so that a colon in the name is never read as a protocol.
    const QByteArray name = "file:" + encodeFileName(path);
    const int opened = avformat_open_input(&raw, name.constData(), nullptr, &options);  // frees raw on failure
    av_dict_free(&options);
    if (opened < 0)
        return nullptr;
    platform::AVInputContextPtr input(raw);
    // A movie file's header already tells its streams and length; only the others (a transport
    // stream, say) are read further, which costs a list of many recordings far more time.
    if (input->duration == AV_NOPTS_VALUE || input->nb_streams == 0)
        if (avformat_find_stream_info(input.get(), nullptr) < 0)
            return nullptr;
    return input;
}

}  // namespace

std::optional<double> movieDurationSeconds(const QString& path)
{
    const platform::AVInputContextPtr input = openMovie(path);
    if (!input || input->duration == AV_NOPTS_VALUE || input->duration < 0)
        return std::nullopt;
    const double seconds = static_cast<double>(input->duration) / AV_TIME_BASE;
    if (!std::isfinite(seconds))
        return std::nullopt;
    return seconds;
}

bool isCompatibleMovie(const QString& path)
{
    const platform::AVInputContextPtr input = openMovie(path);
    if (!input)
        return false;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVMediaType type = input->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO)
            return true;
    }
    return false;
}

}  // namespace platform
