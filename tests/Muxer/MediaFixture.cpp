/*
 * Builds test media and inspects files written by the muxer. make_h264_clip encodes synthetic YUV
 * pictures with libx264 and splits each output packet into Annex B NAL units, keeping the latest
 * SPS and PPS apart from the picture data, while make_sine and make_yuv_picture supply raw samples
 * and pictures. probe_media opens a file with libavformat, records stream parameters, tags and
 * every packet, and decodes each stream to count errors, time frames, measure audio RMS and luma
 * range; probe_bytes and live_upload_fault apply it to bytes in memory. ffmpeg_decode_errors runs
 * the ffmpeg command line on a file and returns what it printed.
 */
#include "MediaFixture.h"

#include "LumacapKit/Muxer/muxer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

namespace {

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct InputFree {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using CodecPtr = CodecContextPtr;  // the deleters of the muxer's own handles
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Prefixing the four-byte start code keeps every stored unit in Annex B form, so units can be
// concatenated into one stream.
void append_with_start_code(std::vector<uint8_t>& out, const std::vector<uint8_t>& nal)
{
    static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), nal.begin(), nal.end());
}

// One encoder packet becomes one clip frame: SPS (type 7) and PPS (type 8) units replace the
// clip's stored copies, so only the latest are kept, and every other unit is appended to the
// frame's bytes. A packet holding only parameter sets still pushes a frame, with empty bytes.
void take_packet(H264Clip& clip, const AVPacket* pkt)
{
    H264Frame frame;
    frame.key = pkt->flags & AV_PKT_FLAG_KEY;
    for (const auto& nal : split_nal_units(pkt->data, static_cast<size_t>(pkt->size))) {
        // The low five bits of the first byte are the H.264 NAL unit type; an empty unit counts as
        // type 0 and goes into the frame.
        const int type = nal.empty() ? 0 : nal[0] & 0x1f;
        if (type == 7) {
            clip.sps.clear();
            append_with_start_code(clip.sps, nal);
        } else if (type == 8) {
            clip.pps.clear();
            append_with_start_code(clip.pps, nal);
        } else {
            append_with_start_code(frame.bytes, nal);
        }
    }
    clip.frames.push_back(std::move(frame));
}

}  // namespace

// Splits on the three-byte start code 00 00 01; zeros just before a start code are trimmed from
// the unit they end, so four-byte start codes also leave clean units, and bytes before the first
// start code are discarded. Example: 00 00 00 01 67 AA 00 00 01 68 BB gives {67 AA} and {68 BB}:
// the match at index 1 opens a unit at 4, the match at 6 closes it, and the tail from 9 is added
// after the loop.
std::vector<std::vector<uint8_t>> split_nal_units(const uint8_t* data, size_t size)
{
    std::vector<std::vector<uint8_t>> units;
    size_t i = 0;
    size_t start = SIZE_MAX;
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && data[end - 1] == 0)
                    --end;
                units.emplace_back(data + start, data + end);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // start < size keeps a start code at the very end from adding an empty unit; input with no
    // start code returns an empty list.
    if (start != SIZE_MAX && start < size)
        units.emplace_back(data + start, data + size);
    return units;
}

// Lays out one I420 picture: width*height luma bytes, then both chroma planes, 3/2 of the luma
// size in all. Luma is the ramp x + y + 3*index wrapped to a byte and chroma is 128 + index % 64.
// Example: 4x2 at index 1 gives 12 bytes, luma at x 3, y 1 equal to 7, chroma 129.
std::vector<uint8_t> make_yuv_picture(int width, int height, int index)
{
    std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 3 / 2);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(x + y + index * 3);
    std::fill(picture.begin() + static_cast<long>(width) * height, picture.end(),
              static_cast<uint8_t>(128 + index % 64));
    return picture;
}

// Throws std::runtime_error when libx264 is missing or will not open. gop_size equal to fps asks
// for a key frame at least once per second of frames, and zero B-frames keep packets in display
// order. With noise every plane is random bytes from a generator seeded with 7, encoded at crf 0
// and 20 Mb/s; otherwise luma is a moving ramp over flat grey chroma.
H264Clip make_h264_clip(int width, int height, int fps, int frames, bool noise)
{
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec)
        throw std::runtime_error("libx264 missing");
    CodecPtr ctx(avcodec_alloc_context3(codec));
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = {1, fps};
    ctx->framerate = {fps, 1};
    ctx->gop_size = fps;
    ctx->max_b_frames = 0;
    if (noise)
        ctx->bit_rate = 20000000;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    if (noise)
        av_dict_set(&options, "crf", "0", 0);
    const int opened = avcodec_open2(ctx.get(), codec, &options);
    av_dict_free(&options);
    if (opened < 0)
        throw std::runtime_error("libx264 does not open");

    H264Clip clip;
    clip.width = width;
    clip.height = height;
    clip.fps = fps;
    FramePtr frame(av_frame_alloc());
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(frame.get(), 0);
    PacketPtr pkt(av_packet_alloc());
    std::mt19937 random(7);
    auto receive_all = [&] {
        while (avcodec_receive_packet(ctx.get(), pkt.get()) == 0) {
            take_packet(clip, pkt.get());
            av_packet_unref(pkt.get());
        }
    };
    for (int i = 0; i < frames; ++i) {
        // The encoder can keep a reference to the previous frame's buffer, so the frame is made
        // writable before it is overwritten.
        av_frame_make_writable(frame.get());
        for (int plane = 0; plane < 3; ++plane) {
            const int h = plane ? height / 2 : height;
            const int w = plane ? width / 2 : width;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    frame->data[plane][y * frame->linesize[plane] + x] =
                        noise ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(plane ? 128 : x + y + i * 4);
        }
        frame->pts = i;
        avcodec_send_frame(ctx.get(), frame.get());
        receive_all();
    }
    // A null frame starts the flush, and the final receive_all gathers packets the encoder still
    // held.
    avcodec_send_frame(ctx.get(), nullptr);
    receive_all();
    return clip;
}

// Returns interleaved 16-bit samples with the same sine on every channel; amplitude 1.0 maps to
// 32767. Example: 48000 Hz, 2 channels, 0.5 s give 24000 sample frames, 48000 values.
std::vector<int16_t> make_sine(int sample_rate, int channels, double seconds, double amplitude, double frequency)
{
    const auto samples = static_cast<size_t>(sample_rate * seconds);
    std::vector<int16_t> pcm(samples * static_cast<size_t>(channels));
    for (size_t i = 0; i < samples; ++i) {
        const double v = amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(i) / sample_rate);
        for (int c = 0; c < channels; ++c)
            pcm[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                static_cast<int16_t>(std::lround(v * 32767));
    }
    return pcm;
}

// Matches the media type string probe_media stores, such as "video" or "audio", returning the
// first match or nullptr.
const ProbedStream* Probe::find(const std::string& type) const
{
    for (const auto& s : streams)
        if (s.type == type)
            return &s;
    return nullptr;
}

namespace {

// An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so the loop walks the whole
// dictionary; keys are lowercased, so an entry differing only in case replaces an earlier one.
std::map<std::string, std::string> tags_of(const AVDictionary* dict)
{
    std::map<std::string, std::string> tags;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX))) {
        std::string key = e->key;
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
        tags[key] = e->value;
    }
    return tags;
}

// Sends one packet, or nullptr to drain, then receives frames until the decoder needs input or has
// finished. A refused packet, a failed receive and each frame flagged as damaged count as decode
// errors, and flagged frames are still recorded. Float planar audio adds every squared sample to
// sum_squares and each channel's sample count to sample_count, and stores the frame's own RMS;
// video stores the lowest and highest luma byte over the visible rows.
void decode_into(AVCodecContext* ctx, AVRational time_base, const AVPacket* pkt, AVFrame* frame, ProbedStream& s,
                 double& sum_squares, int64_t& sample_count)
{
    if (avcodec_send_packet(ctx, pkt) < 0) {
        s.decode_errors += 1;
        return;
    }
    for (;;) {
        const int ret = avcodec_receive_frame(ctx, frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return;
        if (ret < 0) {
            s.decode_errors += 1;
            return;
        }
        if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT))
            s.decode_errors += 1;
        s.decoded_frames += 1;
        DecodedFrame decoded;
        decoded.time = frame->best_effort_timestamp == AV_NOPTS_VALUE
                           ? 0
                           : static_cast<double>(frame->best_effort_timestamp) * av_q2d(time_base);
        if (ctx->codec_type == AVMEDIA_TYPE_AUDIO && frame->format == AV_SAMPLE_FMT_FLTP) {
            double frame_sum = 0;
            for (int c = 0; c < frame->ch_layout.nb_channels; ++c) {
                const auto* samples = reinterpret_cast<const float*>(frame->extended_data[c]);
                for (int i = 0; i < frame->nb_samples; ++i)
                    frame_sum += static_cast<double>(samples[i]) * samples[i];
                sample_count += frame->nb_samples;
            }
            sum_squares += frame_sum;
            const int values = frame->nb_samples * frame->ch_layout.nb_channels;
            decoded.rms = values ? std::sqrt(frame_sum / values) : 0;
        }
        if (ctx->codec_type == AVMEDIA_TYPE_VIDEO && frame->data[0]) {
            decoded.luma_min = 255;
            for (int y = 0; y < frame->height; ++y) {
                const uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
                const auto [low, high] = std::minmax_element(row, row + frame->width);
                decoded.luma_min = std::min<int>(decoded.luma_min, *low);
                decoded.luma_max = std::max<int>(decoded.luma_max, *high);
            }
        }
        s.frames.push_back(decoded);
        av_frame_unref(frame);
    }
}

}  // namespace

// Reads only the container header: duration in seconds, or -1 when the file does not open or
// states none.
double header_duration(const std::string& path)
{
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    const double seconds = raw->duration == AV_NOPTS_VALUE ? -1 : static_cast<double>(raw->duration) / AV_TIME_BASE;
    avformat_close_input(&raw);
    return seconds;
}

// Returns a Probe with opened set only when opening and stream analysis both succeed; a format
// name forces that demuxer, an empty one lets libavformat detect it. One pass records each stream
// and opens its decoder, a second reads and decodes every packet, and a final drain per decoder
// collects delayed frames before each stream's RMS is computed.
Probe probe_media(const std::string& path, const std::string& format)
{
    Probe probe;
    AVFormatContext* raw = nullptr;
    const AVInputFormat* input = format.empty() ? nullptr : av_find_input_format(format.c_str());
    if (avformat_open_input(&raw, path.c_str(), input, nullptr) < 0)
        return probe;
    std::unique_ptr<AVFormatContext, InputFree> ic(raw);
    if (avformat_find_stream_info(ic.get(), nullptr) < 0)
        return probe;
    probe.opened = true;
    probe.format = ic->iformat->name;
    probe.duration = ic->duration == AV_NOPTS_VALUE ? 0 : static_cast<double>(ic->duration) / AV_TIME_BASE;
    probe.tags = tags_of(ic->metadata);
    if (ic->nb_programs > 0)
        probe.program_tags = tags_of(ic->programs[0]->metadata);

    std::vector<CodecPtr> decoders;
    std::vector<double> sums(ic->nb_streams, 0);
    std::vector<int64_t> counts(ic->nb_streams, 0);
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVStream* st = ic->streams[i];
        ProbedStream s;
        s.codec = avcodec_get_name(st->codecpar->codec_id);
        s.type = av_get_media_type_string(st->codecpar->codec_type) ? av_get_media_type_string(st->codecpar->codec_type)
                                                                    : "";
        s.width = st->codecpar->width;
        s.height = st->codecpar->height;
        s.sample_rate = st->codecpar->sample_rate;
        s.channels = st->codecpar->ch_layout.nb_channels;
        s.profile = st->codecpar->profile;
        s.has_b_frames = st->codecpar->video_delay;
        s.start_time =
            st->start_time == AV_NOPTS_VALUE ? 0 : static_cast<double>(st->start_time) * av_q2d(st->time_base);
        s.tags = tags_of(st->metadata);
        size_t size = 0;
        if (const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
            matrix && size >= 9 * sizeof(int32_t)) {
            s.has_display_matrix = true;
            s.rotation = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
        }
        probe.streams.push_back(s);
        CodecPtr dec;
        if (const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id)) {
            dec.reset(avcodec_alloc_context3(codec));
            avcodec_parameters_to_context(dec.get(), st->codecpar);
            // Bitstream and checksum damage become decoder errors, so decode_errors reflects
            // damaged input.
            dec->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
            // A stream without a decoder that opens keeps a null entry: its packets are counted
            // and kept but never decoded.
            if (avcodec_open2(dec.get(), codec, nullptr) < 0)
                dec.reset();
        }
        decoders.push_back(std::move(dec));
    }

    PacketPtr pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    while (av_read_frame(ic.get(), pkt.get()) >= 0) {
        const auto index = static_cast<size_t>(pkt->stream_index);
        ProbedStream& s = probe.streams[index];
        const AVStream* st = ic->streams[index];
        s.packets += 1;
        if (pkt->flags & AV_PKT_FLAG_KEY)
            s.key_packets += 1;
        if (pkt->flags & AV_PKT_FLAG_DISCARD)
            s.discarded_packets += 1;
        ProbedPacket p;
        p.stream = pkt->stream_index;
        p.pts = pkt->pts;
        p.dts = pkt->dts;
        p.time = pkt->dts == AV_NOPTS_VALUE ? 0 : static_cast<double>(pkt->dts) * av_q2d(st->time_base);
        p.key = pkt->flags & AV_PKT_FLAG_KEY;
        p.data.assign(pkt->data, pkt->data + pkt->size);
        if (pkt->pts != AV_NOPTS_VALUE) {
            const double start = static_cast<double>(pkt->pts) * av_q2d(st->time_base);
            const double end = static_cast<double>(pkt->pts + pkt->duration) * av_q2d(st->time_base);
            // The first packet sets both ends; after that the span widens to the earliest pts and
            // the latest pts plus duration.
            s.first_time = s.packets == 1 ? start : std::min(s.first_time, start);
            s.end_time = s.packets == 1 ? end : std::max(s.end_time, end);
        }
        probe.packets.push_back(std::move(p));
        if (decoders[index])
            decode_into(decoders[index].get(), st->time_base, pkt.get(), frame.get(), s, sums[index], counts[index]);
        av_packet_unref(pkt.get());
    }
    for (size_t i = 0; i < decoders.size(); ++i) {
        if (decoders[i])
            decode_into(decoders[i].get(), ic->streams[i]->time_base, nullptr, frame.get(), probe.streams[i], sums[i],
                        counts[i]);
        if (counts[i])
            probe.streams[i].rms = std::sqrt(sums[i] / static_cast<double>(counts[i]));
    }
    return probe;
}

// probe_media works on paths, so the bytes are first written to a file in a temporary directory.
Probe probe_bytes(const std::vector<uint8_t>& bytes, const std::string& format)
{
    TempDir dir;
    const std::string path = dir.path("received");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return probe_media(path, format);
}

// Returns an empty string for an acceptable live upload, otherwise the first failed check: at
// least ten 188-byte transport stream packets starting with the 0x47 sync byte, an mpegts demux
// with H.264 video, more than min_frames decoded pictures, and no decode errors.
std::string live_upload_fault(const std::vector<uint8_t>& bytes, int min_frames)
{
    if (bytes.size() < 188 * 10 || bytes[0] != 0x47)
        return "not MPEG-TS (" + std::to_string(bytes.size()) + " bytes)";
    const Probe probe = probe_bytes(bytes, "mpegts");
    const ProbedStream* video = probe.opened ? probe.find("video") : nullptr;
    if (!video || video->codec != "h264")
        return "no H.264 video";
    if (video->decoded_frames <= min_frames)
        return std::to_string(video->decoded_frames) + " pictures decoded";
    if (video->decode_errors != 0)
        return std::to_string(video->decode_errors) + " decode errors";
    return {};
}

// Runs ffmpeg at the error log level to decode the file into the null muxer, with stdin from
// /dev/null and stdout and stderr in one pipe, and returns what it printed. The parent closes its
// write end before reading so read sees end of file once the child exits.
std::string ffmpeg_decode_errors(const std::string& path)
{
    int out[2];
    if (pipe(out) != 0)
        return "no pipe for ffmpeg";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string said;
    char chunk[4096];
    ssize_t got = 0;
    while (spawned == 0 && (got = read(out[0], chunk, sizeof chunk)) > 0)
        said.append(chunk, static_cast<size_t>(got));
    close(out[0]);
    if (spawned != 0)
        return "ffmpeg cannot be started";
    int status = 0;
    waitpid(pid, &status, 0);
    // Silence with a non-zero or abnormal exit still yields a message, built from the raw wait
    // status, so an empty return means a clean decode.
    if (said.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        said = "ffmpeg ended with status " + std::to_string(status);
    return said;
}
