#include "LumacapKit/Muxer/muxer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>
#include <string_view>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "Platform/Core/KitLog.h"
#include "Platform/Core/MediaClock.h"
#include "Platform/Core/Version.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include "LumacapKit/Common/h264_units.h"
#include "LumacapKit/Muxer/movie_finish.h"
#include "LumacapKit/Muxer/muxer_file.h"
#include "LumacapKit/Muxer/muxer_hls.h"
#include "LumacapKit/Muxer/muxer_live.h"

// Log lines under the name of the step that logs, not the C function's.
#define MUX_LOGI_AT(step, ...) \
    ::platform::logLine(::platform::LogLevel::Info, ::platform::kKitLogTag, step, __LINE__, __VA_ARGS__)
#define MUX_LOGE_AT(step, ...) \
    ::platform::logLine(::platform::LogLevel::Error, ::platform::kKitLogTag, step, __LINE__, __VA_ARGS__)

namespace {

// ---------------------------------------------------------------------------------------------
// Constants

constexpr AVRational kMicroseconds{1, 1000000};
constexpr int kOutputSampleRate = 44100;
constexpr AVSampleFormat kInputSampleFormat = AV_SAMPLE_FMT_S16;
constexpr int kVariableFrameSize = 1024;  // samples per frame for encoders that take any size
// How far (in samples) a sound packet's time stamp may stray from the end of the one before and
// still count as following on: the rounding of µs stamps.
constexpr int64_t kSoundJitterSamples = 2;
constexpr const char* kAacEncoderName = "aac";       // stands in for the platform AAC encoder
constexpr const char* kH264EncoderName = "libx264";  // stands in for the platform H.264 encoder
constexpr const char* kVolumeGain = "10";            // any non-zero volume amplifies tenfold
constexpr int64_t kReleaseDeadlineUs = 10000000;     // a release cuts I/O short after this
constexpr int kPipeReaderRetryMs = 20;               // how often an output looks for a pipe's reader
constexpr int64_t kDiskSyncIntervalUs = 1000000;     // written bytes reach the disk this often
constexpr uint32_t kSlowVideoPackets = 512;
constexpr uint64_t kSlowQueueBytes = 8294400;
constexpr uint64_t kQueueCapBytes = 64ull * 1024 * 1024;  // beyond it frames are refused
constexpr int kEndOfRunStream = -2;                       // stream index of the marker that ends the writing loop
constexpr int64_t kLonePictureUs = 1000000 / 30;          // how long a first picture shows before the next
// While packets flow the writer takes the queue this often, or at once when a batch is full: a
// wake-up per batch, not per packet.
constexpr auto kBatchInterval = std::chrono::milliseconds(100);
constexpr uint32_t kBatchPackets = 64;
constexpr uint64_t kBatchBytes = 2ull * 1024 * 1024;

constexpr const char* kEncoderText = "Ravo Screen Recorder for Android";
constexpr const char* kTitleText = "Screen Recording with Ravo " LUMACAP_VERSION " for iOS";
constexpr const char* kAuthorPrefix = "Ravo " LUMACAP_VERSION " for iOS | ";
constexpr const char* kCommentPrefix = "Ravo is the most professional iOS Screen Recorder! Get it from ";
constexpr const char* kDefaultHomePage = "https://www.ravonet.example";

// ---------------------------------------------------------------------------------------------
// Small helpers

int64_t now_us()
{
    return static_cast<int64_t>(platform::currentMediaTime() * 1000000.0);
}

struct HomePage {
    std::mutex mutex;
    std::string url = kDefaultHomePage;
};

HomePage& home_page()
{
    static HomePage page;
    return page;
}

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

bool has_rlsp_scheme(std::string_view url)
{
    constexpr std::string_view scheme = "rlsp:";
    if (url.size() < scheme.size())
        return false;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return false;
    return true;
}

// The file-system path of a "file" URL (plain path or "file:" prefix).
std::string file_path_of(const std::string& url)
{
    constexpr std::string_view prefix = "file:";
    if (url.compare(0, prefix.size(), prefix) == 0)
        return url.substr(prefix.size());
    return url;
}

// A path, with or without "file:": what FFmpeg would open with its file protocol.
bool is_file_url(const std::string& url)
{
    const char* protocol = avio_find_protocol_name(url.c_str());
    return protocol && std::string_view(protocol) == "file";
}

// The first HLS file that could not be made or written; 0 for none and for other outputs.
int hls_error(const Muxer* m)
{
    return m->hls_output ? m->hls_output->error() : 0;
}

bool is_live_type(int type)
{
    return muxer_output_format(type).live;
}

bool writes_fragments(int type)
{
    return std::ranges::any_of(muxer_output_format(type).options, [](const MuxerFormatOption& option) {
        return option.key && std::string_view(option.key) == "movflags";
    });
}

void report_event(Muxer* m, int event, int code, int error)
{
    MuxerListener copy;
    {
        std::lock_guard lock(m->listener_mutex);
        if (!m->listener)
            return;
        copy = *m->listener;
    }
    if (copy.callback)
        copy.callback(copy.opaque, event, code, error);
}

void report_error(Muxer* m, int error)
{
    report_event(m, kMuxerEventError, kMuxerErrorWrite, error);
}

bool past_release_deadline(Muxer* m)
{
    return muxer_interrupt_cb(m) != 0;
}

// After a put: the writer is woken for the first packet after it went idle, for a full batch and
// for the end of the run (`now`); otherwise it takes the packet with its next batch.
void wake_writer(Muxer* m, bool now)
{
    if (!now) {
        const PacketQueueStats stats = packet_queue_stats(&m->queue);
        now = stats.nb_packets >= kBatchPackets || stats.size >= kBatchBytes;
    }
    {
        std::lock_guard lock(m->wake_mutex);
        if (!now && !m->writer_idle)
            return;
        m->wake_now = true;
    }
    m->wake_cond.notify_one();
}

// The writer's wait between batches: a while when packets flowed (more come), without a limit
// when none did. The queue is looked at again under the lock, so no put goes unnoticed.
void wait_for_batch(Muxer* m, bool flowing)
{
    std::unique_lock lock(m->wake_mutex);
    if (!m->wake_now) {
        if (flowing) {
            m->wake_cond.wait_for(lock, kBatchInterval, [m] { return m->wake_now; });
        } else {
            m->writer_idle = true;
            if (packet_queue_stats(&m->queue).nb_packets == 0)
                m->wake_cond.wait(lock, [m] { return m->wake_now; });
            m->writer_idle = false;
        }
    }
    m->wake_now = false;
}

// ---------------------------------------------------------------------------------------------
// Audio filter graph: abuffer → [volume] → abuffersink, in the encoder's format.

int build_audio_graph(AudioEncoder* enc, const AVCodecContext* codec)
{
    enc->graph.reset(avfilter_graph_alloc());
    if (!enc->graph) {
        av_print_error("avfilter_graph_alloc", AVERROR(ENOMEM));
        return AVERROR(ENOMEM);
    }
    AVFilterGraph* graph = enc->graph.get();

    enc->source = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("abuffer"), "ravo_abuffer");
    if (!enc->source) {
        av_print_error("filter_src avfilter_graph_alloc_filter", AVERROR_FILTER_NOT_FOUND);
        return AVERROR_FILTER_NOT_FOUND;
    }
    char layout[64];
    av_channel_layout_describe(&enc->channel_layout, layout, sizeof layout);
    av_opt_set(enc->source, "channel_layout", layout, AV_OPT_SEARCH_CHILDREN);
    av_opt_set(enc->source, "sample_fmt", av_get_sample_fmt_name(enc->sample_format), AV_OPT_SEARCH_CHILDREN);
    av_opt_set_q(enc->source, "time_base", enc->time_base, AV_OPT_SEARCH_CHILDREN);
    av_opt_set_int(enc->source, "sample_rate", enc->sample_rate, AV_OPT_SEARCH_CHILDREN);
    if (int ret = avfilter_init_str(enc->source, nullptr); ret < 0) {
        av_print_error("filter_src avfilter_init_str.", ret);
        return ret;
    }

    if (enc->volume) {
        enc->volume_filter = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("volume"), "volume");
        if (!enc->volume_filter) {
            av_print_error("filter_volumesink avfilter_graph_alloc_filter", AVERROR_FILTER_NOT_FOUND);
            return AVERROR_FILTER_NOT_FOUND;
        }
        av_opt_set(enc->volume_filter, "volume", kVolumeGain, AV_OPT_SEARCH_CHILDREN);
        if (int ret = avfilter_init_str(enc->volume_filter, nullptr); ret < 0) {
            av_print_error("filter_volumesink avfilter_init_str", ret);
            return ret;
        }
    }

    enc->sink = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("abuffersink"), "ravo_abuffersink");
    if (!enc->sink) {
        av_print_error("filter_sink avfilter_graph_alloc_filter", AVERROR_FILTER_NOT_FOUND);
        return AVERROR_FILTER_NOT_FOUND;
    }
    const AVSampleFormat sample_fmts[] = {codec->sample_fmt, AV_SAMPLE_FMT_NONE};
    const int sample_rates[] = {codec->sample_rate, -1};
    char out_layout[64];
    av_channel_layout_describe(&codec->ch_layout, out_layout, sizeof out_layout);
    int ret = av_opt_set_int_list(enc->sink, "sample_fmts", sample_fmts, AV_SAMPLE_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
    if (ret >= 0)
        ret = av_opt_set(enc->sink, "ch_layouts", out_layout, AV_OPT_SEARCH_CHILDREN);
    if (ret >= 0)
        ret = av_opt_set_int_list(enc->sink, "sample_rates", sample_rates, -1, AV_OPT_SEARCH_CHILDREN);
    if (ret >= 0)
        ret = avfilter_init_str(enc->sink, nullptr);
    if (ret < 0) {
        av_print_error("filter_sink avfilter_init_str", ret);
        return ret;
    }

    if (enc->volume_filter) {
        ret = avfilter_link(enc->source, 0, enc->volume_filter, 0);
        if (ret >= 0)
            ret = avfilter_link(enc->volume_filter, 0, enc->sink, 0);
    } else {
        ret = avfilter_link(enc->source, 0, enc->sink, 0);
    }
    if (ret < 0) {
        av_print_error("avfilter_link", ret);
        return ret;
    }
    if ((ret = avfilter_graph_config(graph, nullptr)) < 0) {
        av_print_error("avfilter_graph_config", ret);
        return ret;
    }
    av_buffersink_set_frame_size(enc->sink, static_cast<unsigned>(enc->frame_size));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Writing thread helpers

// Encodes one frame (null drains the encoder) and writes every packet that comes out.
void encode_and_write(Muxer* m, AVCodecContext* ctx, const AVFrame* frame, int stream_index, const char* encode_step,
                      const char* step, const char* no_packet, const char* buffered)
{
    PacketPtr pkt(av_packet_alloc());
    if (!pkt)
        return;
    int got = 0;
    int ret = encode_compat(ctx, pkt.get(), frame, &got);
    if (ret < 0) {
        if (ret != AVERROR_EOF)
            av_print_error(encode_step, ret);
        return;
    }
    if (!got) {
        if (frame)
            MUX_LOGE_AT(step, "%s", no_packet);
        return;
    }
    // One frame may give more than one packet (always when draining): take them all.
    for (;;) {
        if (pkt->size > 0) {
            pkt->stream_index = stream_index;
            write_frame_with_pts(m, pkt.get());
        } else {
            MUX_LOGE_AT(step, "%s", buffered);
        }
        av_packet_unref(pkt.get());
        ret = avcodec_receive_packet(ctx, pkt.get());
        if (ret < 0) {
            if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
                av_print_error(encode_step, ret);
            return;
        }
    }
}

// Takes every frame the sink has ready and encodes it; the sink's time base is rescaled to the
// encoder's (they differ whenever the graph converts).
void pull_audio(Muxer* m)
{
    AudioEncoder* enc = m->audio_encoder.get();
    AVCodecContext* ctx = m->audio_codec_context.get();
    const AVRational sink_tb = av_buffersink_get_time_base(enc->sink);
    FramePtr out(av_frame_alloc());
    if (!out)
        return;
    while (av_buffersink_get_frame(enc->sink, out.get()) >= 0) {
        if (out->pts != AV_NOPTS_VALUE)
            out->pts = av_rescale_q(out->pts, sink_tb, ctx->time_base);
        encode_and_write(m, ctx, out.get(), m->audio_stream_index, "avcodec_encode_audio2", "audio_encode_frame",
                         "no audio packet available yet!", "Buffered audio packet!");
        av_frame_unref(out.get());
    }
}

// Into the filter graph; what comes out is encoded once per batch (pull_audio).
bool push_audio_packet(Muxer* m, AVPacket* pkt)
{
    AudioEncoder* enc = m->audio_encoder.get();
    if (!enc || !enc->sink)
        return false;
    FramePtr in(av_frame_alloc());
    if (!in)
        return false;
    in->nb_samples = pkt->size / enc->channels / 2;
    if (in->nb_samples == 0)
        return false;
    in->format = enc->sample_format;
    in->sample_rate = enc->sample_rate;
    av_channel_layout_copy(&in->ch_layout, &enc->channel_layout);
    // Time stamps given in µs come back as samples within a sample of where the sound before
    // ended: sound that follows on without a gap is kept so, or the encoder's packets would step
    // a tick off and back.
    if (enc->next_pts != AV_NOPTS_VALUE && std::llabs(pkt->pts - enc->next_pts) <= kSoundJitterSamples)
        pkt->pts = enc->next_pts;
    enc->next_pts = pkt->pts + in->nb_samples;
    in->pts = pkt->pts;
    int ret = avcodec_fill_audio_frame(in.get(), enc->channels, enc->sample_format, pkt->data,
                                       in->nb_samples * enc->channels * 2, 1);
    if (ret >= 0)
        ret = av_buffersrc_add_frame_flags(enc->source, in.get(), 0);
    if (ret < 0) {
        av_print_error("av_buffersrc_add_frame_flags", ret);
        return false;
    }
    return true;
}

void handle_raw_video_packet(Muxer* m, AVPacket* pkt)
{
    AVCodecContext* ctx = m->video_codec_context.get();
    AVFrame* frame = m->video_encoder->frame.get();
    const int w = ctx->width;
    const int h = ctx->height;
    frame->pts = pkt->pts;
    frame->data[0] = pkt->data;
    frame->data[1] = pkt->data + w * h;
    frame->data[2] = pkt->data + w * h * 5 / 4;
    // A raw picture has no parameter sets to put in front; the key flag asks for an I-frame.
    frame->pict_type = (pkt->flags & AV_PKT_FLAG_KEY) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    encode_and_write(m, ctx, frame, m->video_stream_index, "avcodec_encode_video2", "video_encode_frame",
                     "no video packet available yet!", "Buffered video packet!");
}

// At the end of a run: what the filter graph and the encoders still hold goes to the output.
void drain_encoders(Muxer* m)
{
    if (AudioEncoder* enc = m->audio_encoder.get(); enc && enc->source) {
        if (av_buffersrc_add_frame_flags(enc->source, nullptr, 0) >= 0)
            pull_audio(m);
        encode_and_write(m, m->audio_codec_context.get(), nullptr, m->audio_stream_index, "avcodec_encode_audio2",
                         "audio_encode_frame", "", "Buffered audio packet!");
    }
    if (m->video_encoder)
        encode_and_write(m, m->video_codec_context.get(), nullptr, m->video_stream_index, "avcodec_encode_video2",
                         "video_encode_frame", "", "Buffered video packet!");
}

// 0, or the error of the last bytes that could not be written out.
int close_output_io(Muxer* m)
{
    AVFormatContext* oc = m->format_context.get();
    if (m->live_output)
        return m->live_output->close(oc);
    if (m->file_output)
        return m->file_output->close(oc);
    return avio_closep(&oc->pb);
}

// The output path still names the file this muxer writes, not a link to it or another file.
bool still_our_file(const Muxer* m, const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && st.st_dev == m->file_dev && st.st_ino == m->file_ino;
}

void delete_corrupt_file(Muxer* m)
{
    const bool deletable = !m->live;
    AVFormatContext* oc = m->format_context.get();
    MUX_LOGE_AT("muxer_release", "muxer_release %d:%d with corrupt file %s!", m->type, deletable ? 1 : 0,
                m->log_url.c_str());
    if (!deletable)
        return;
    const std::string path = file_path_of(m->url);
    MUX_LOGI_AT("muxer_release", "Trying to delete the corrupt file %s", path.c_str());
    // Only the file this muxer created: a path that already existed, or that now names another
    // file, is left alone.
    if (!m->created_file || oc->pb || !still_our_file(m, path)) {
        const int err = m->created_file ? ENOENT : EEXIST;
        MUX_LOGE_AT("muxer_release", "Error on delete %s, %d, %s", path.c_str(), err, strerror(err));
        return;
    }
    if (unlink(path.c_str()) == 0) {
        MUX_LOGI_AT("muxer_release", "Succeed to delete %s!", path.c_str());
    } else {
        const int err = errno;
        MUX_LOGE_AT("muxer_release", "Error on delete %s, %d, %s", path.c_str(), err, strerror(err));
    }
}

// A pipe made beforehand to read the movie from: the one thing already at the name that an output
// writes into. Opened as the pipe that was looked at, whatever has the name by then. The open
// waits for a reader, but a stop ends the wait; the pipe stays non-blocking so that a stop also
// ends a write that a reader holds up.
int open_existing_pipe(Muxer* m, const std::string& path)
{
    const int probe = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (probe < 0)
        return AVERROR(EEXIST);
    struct stat st {};
    int fd = AVERROR(EEXIST);
    if (fstat(probe, &st) == 0 && S_ISFIFO(st.st_mode)) {
        const std::string same = "/proc/self/fd/" + std::to_string(probe);
        for (;;) {
            fd = open(same.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 || (errno != ENXIO && errno != EINTR)) {
                if (fd < 0)
                    fd = AVERROR(errno);
                break;
            }
            // No reader yet: a writer cannot wait for one on the pipe itself.
            if (muxer_interrupt_cb(m)) {
                fd = AVERROR_EXIT;
                break;
            }
            (void)poll(nullptr, 0, kPipeReaderRetryMs);
        }
    }
    close(probe);
    return fd;
}

// The output's file is written through its descriptor alone: made here, or handed over made, and
// never opened by name (a file output therefore never reaches a network protocol either).
int open_file_output(Muxer* m, int given_fd)
{
    const std::string path = file_path_of(m->url);
    int fd = given_fd >= 0 ? fcntl(given_fd, F_DUPFD_CLOEXEC, 0) : muxer_create_file(path.c_str(), kMuxerFileMode);
    if (given_fd >= 0 && fd < 0)
        fd = AVERROR(errno);
    m->created_file = given_fd < 0 && fd >= 0;
    if (fd == AVERROR(EEXIST) && given_fd < 0)
        fd = open_existing_pipe(m, path);
    if (fd < 0)
        return fd;
    struct stat st {};
    if (fstat(fd, &st) == 0) {
        m->file_dev = st.st_dev;
        m->file_ino = st.st_ino;
    }
    return FileOutput::open(m->format_context.get(), fd, writes_fragments(m->type), &m->file_output);
}

// Writes the header with the product's "encoder" text in place of FFmpeg's own (which the
// muxer's initialisation writes into both keys). 0 or a negative FFmpeg error.
int write_header_with_texts(AVFormatContext* oc)
{
    int ret = avformat_init_output(oc, nullptr);
    if (ret >= 0 && !(oc->flags & AVFMT_FLAG_BITEXACT)) {
        av_dict_set(&oc->metadata, "encoder", kEncoderText, 0);
        av_dict_set(&oc->metadata, "encoding_tool", kEncoderText, 0);
    }
    if (ret >= 0)
        ret = avformat_write_header(oc, nullptr);
    return ret < 0 ? ret : 0;
}

void set_container_texts(AVFormatContext* oc)
{
    const std::string page = muxer_home_page();
    const std::string author = kAuthorPrefix + page;
    const std::string comment = kCommentPrefix + page;
    const std::array<std::pair<const char*, const char*>, 6> texts{{
        {"title", kTitleText},
        {"author", author.c_str()},
        {"composer", author.c_str()},
        {"service_provider", author.c_str()},
        {"comment", comment.c_str()},
        {"description", comment.c_str()},
    }};
    for (const auto& [key, value] : texts)
        av_dict_set(&oc->metadata, key, value, 0);
}

bool wants_global_header(const Muxer* m)
{
    return m->format_context->oformat->flags & AVFMT_GLOBALHEADER;
}

void set_rotation(AVStream* st, int rotation)
{
    char text[10];
    snprintf(text, sizeof text, "%d", rotation);
    av_dict_set(&st->metadata, "rotate", text, 0);
    // The mov muxer ignores the tag: players rotate by the display matrix.
    if (rotation % 360 == 0)
        return;
    auto* matrix =
        reinterpret_cast<int32_t*>(av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
    if (matrix)
        av_display_rotation_set(matrix, -rotation);
}

// ---------------------------------------------------------------------------------------------
// Parameter sets of copied key frames: carried once, where the container expects them.

struct ByteRange {
    size_t begin, end;
};

// The units of Annex B bytes before the first slice: (type, its bytes with start code) each.
template <typename Visit>
void visit_units_before_slices(std::span<const uint8_t> data, Visit visit)
{
    size_t code = h264_find_start_code(data, 0);
    while (code + 3 < data.size()) {
        const int type = h264_nal_type(data[code + 3]);
        if (type >= 1 && type <= H264NalIdrSlice)
            return;  // a slice: what follows is picture data, not looked at
        const size_t next = h264_find_start_code(data, code + 3);
        const size_t begin = code > 0 && data[code - 1] == 0 ? code - 1 : code;
        const size_t end = next < data.size() && data[next - 1] == 0 ? next - 1 : next;
        visit(type, std::span(data.data() + code + 3, end - code - 3), ByteRange{begin, end});
        code = next;
    }
}

// What of a copied key frame goes to the packet. Containers with global headers hold the track's
// parameter sets in their sample description: copies of those in the frame are left out (sets
// that differ stay, a decoder needs them). Other containers carry them in band before every key
// frame: the track's are put in front unless the frame brings its own.
struct KeyFrameLayout {
    std::vector<ByteRange> kept;  // of the frame, in order
    bool prefix = false;          // the track's parameter sets go in front
};

KeyFrameLayout key_frame_layout(const Muxer* m, std::span<const uint8_t> frame)
{
    const AVCodecContext* ctx = m->video_codec_context.get();
    const std::span<const uint8_t> extradata(ctx->extradata, static_cast<size_t>(ctx->extradata_size));
    KeyFrameLayout layout;
    // HLS asks for global headers, but its segments are MPEG-TS.
    const bool inBand = !wants_global_header(m) || std::string_view(m->format_context->oformat->name) == "hls";
    if (inBand) {
        bool carries = false;
        visit_units_before_slices(
            frame, [&](int type, std::span<const uint8_t>, ByteRange) { carries = carries || type == H264NalSps; });
        layout.prefix = !carries;
        layout.kept.push_back({0, frame.size()});
        return layout;
    }
    std::vector<std::span<const uint8_t>> trackSets;
    visit_units_before_slices(extradata,
                              [&](int, std::span<const uint8_t> unit, ByteRange) { trackSets.push_back(unit); });
    size_t from = 0;
    visit_units_before_slices(frame, [&](int type, std::span<const uint8_t> unit, ByteRange range) {
        if (type != H264NalSps && type != H264NalPps)
            return;
        const bool known =
            std::ranges::any_of(trackSets, [&](std::span<const uint8_t> set) { return std::ranges::equal(set, unit); });
        if (!known)
            return;
        if (range.begin > from)
            layout.kept.push_back({from, range.begin});
        from = range.end;
    });
    if (from < frame.size())
        layout.kept.push_back({from, frame.size()});
    return layout;
}

// What the writer has written goes to the file after every batch and to the disk every second,
// so a crash or a power cut loses the fragment being gathered and no more.
void keep_on_disk(Muxer* m)
{
    AVIOContext* pb = m->format_context->pb;
    if (!m->file_output || !m->header_written || !pb)
        return;
    avio_flush(pb);
    const int64_t now = now_us();
    if (m->file_output->streamed() || now - m->synced_at < kDiskSyncIntervalUs)
        return;
    m->synced_at = now;
    (void)fdatasync(m->file_output->fd());
}

// A fragmented movie ended normally becomes a plain one, the form every reader takes best (its
// header tells the whole length; the sound's encoder delay is marked as such), without writing a
// sample again. Whenever that fails the fragmented movie stands and plays as it is: the error
// that left it fragmented, or 0.
int finish_movie(Muxer* m)
{
    // Only while the name is still this file's: one the user moved away is left as it is.
    MovieFinish finish{still_our_file(m, file_path_of(m->url)) ? 0 : AVERROR(EEXIST)};
    if (finish.error == 0)
        finish = finish_fragmented_movie(m->file_output->fd());
    if (finish.error < 0) {
        av_print_error("finish_movie", finish.error);
        if (finish.plain)
            KIT_LOGE("%s is a plain movie, the fragments' tables left inside its free space", m->log_url.c_str());
        else
            KIT_LOGE("%s stays a fragmented movie", m->log_url.c_str());
    }
    return finish.plain ? 0 : finish.error;
}

// A sender's clock that strays moves that frame's stamp alone, with a line in the log (see
// StampGuard).
void admit_time_stamp(Muxer* m, int stream_index, int64_t& rel)
{
    std::lock_guard lock(m->stamps_mutex);
    StampGuard& guard = m->stamps[static_cast<size_t>(stream_index) % m->stamps.size()];
    switch (guard.judge(rel, now_us())) {
    case StampGuard::Verdict::take: break;
    case StampGuard::Verdict::clamped:
        KIT_LOGE("muxer_write_frame stream %d: time stamp %+" PRId64 " ms away from the last, put after it",
                 stream_index, guard.distance() / 1000);
        break;
    case StampGuard::Verdict::followed:
        KIT_LOGE("muxer_write_frame stream %d: the sender's clock moved %+" PRId64 " ms, followed", stream_index,
                 guard.distance() / 1000);
        break;
    }
}

// What every frame passes before it is queued: the state of the queue (its cap, the slowness
// warning) and the run's zero point. The time stamp from the zero point, or nothing when refused.
std::optional<int64_t> admit_frame(Muxer* m, int stream_index, bool is_video, bool key, const uint8_t* data,
                                   size_t size, int64_t pts)
{
    const bool encode_mode = m->video_encoder != nullptr;
    if (m->overflowed)
        return std::nullopt;

    const PacketQueueStats stats = packet_queue_stats(&m->queue);
    if (stats.size + size > kQueueCapBytes) {
        // A stalled output must not grow memory without bound: the owner hears of it once and
        // stops the run.
        if (!m->overflowed.exchange(true)) {
            KIT_LOGE("muxer_write_frame queue over %" PRIu64 " bytes, frames refused", kQueueCapBytes);
            report_error(m, AVERROR(ENOBUFS));
        }
        return std::nullopt;
    }
    if (is_video && (!key || encode_mode)) {
        const uint64_t extradata = static_cast<uint64_t>(m->video_codec_context->extradata_size);
        if (stats.nb_video_packets > kSlowVideoPackets || stats.size + size + extradata >= kSlowQueueBytes)
            KIT_LOGE("muxer_write_frame(%p, %d, %p, %zu, %lld, %s) too slow!!!", static_cast<void*>(m), stream_index,
                     static_cast<const void*>(data), size, static_cast<long long>(pts), "video");
    }

    // The first frame of the run, of either stream, fixes the zero point and is the one looked
    // at for sync; a second producer cannot undo it.
    int64_t expected = AV_NOPTS_VALUE;
    if (m->start_pts.compare_exchange_strong(expected, pts > 0 ? pts : 0)) {
        if (encode_mode)
            m->need_sync = 0;
        else if (m->need_sync.exchange(0) && is_video && !key)
            KIT_LOGE("muxer_write_frame need sync!!!");
    }
    int64_t rel = pts - m->start_pts.load() - m->pts_offset;
    admit_time_stamp(m, stream_index, rel);
    return rel;
}

// Stamps a frame admitted with `rel` and hands it to the writer; false when it could not be queued.
bool queue_frame(Muxer* m, AVPacket* pkt, int stream_index, bool is_video, bool key, int64_t rel)
{
    const AVCodecContext* ctx = is_video ? m->video_codec_context.get() : m->audio_codec_context.get();
    if (key)
        pkt->flags |= AV_PKT_FLAG_KEY;
    else
        pkt->flags &= ~AV_PKT_FLAG_KEY;
    const AVRational tb = is_video ? ctx->time_base : m->audio_encoder->time_base;
    pkt->pts = pkt->dts = av_rescale_q(rel, kMicroseconds, tb);
    pkt->duration = 0;
    pkt->stream_index = stream_index;
    if (packet_queue_put(&m->queue, pkt, ctx->codec_type) != 0)
        return false;
    wake_writer(m, false);
    return true;
}

// The codec context of copied H.264 described by `extradata`.
CodecContextPtr copied_video_context(const Muxer* m, int width, int height, std::span<const uint8_t> extradata)
{
    CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
    if (!ctx)
        return nullptr;
    ctx->codec_type = AVMEDIA_TYPE_VIDEO;
    ctx->codec_id = AV_CODEC_ID_H264;
    ctx->width = width;
    ctx->height = height;
    ctx->time_base = kMicroseconds;
    ctx->ticks_per_frame = 2;
    if (wants_global_header(m))
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata)
        return nullptr;
    std::copy(extradata.begin(), extradata.end(), ctx->extradata);
    ctx->extradata_size = static_cast<int>(extradata.size());
    return ctx;
}

// The video stream of `ctx`; its index or a negative FFmpeg error.
int add_video_stream(Muxer* m, CodecContextPtr ctx, int rotation)
{
    AVFormatContext* oc = m->format_context.get();
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st) {
        m->video_encoder.reset();
        return AVERROR(ENOMEM);
    }
    st->id = static_cast<int>(oc->nb_streams) - 1;
    set_rotation(st, rotation);
    st->time_base = ctx->time_base;
    if (int ret = avcodec_parameters_from_context(st->codecpar, ctx.get()); ret < 0)
        return ret;
    m->video_codec_context = std::move(ctx);
    m->video_stream_index = st->id;
    m->state = MuxerStateReady;
    return st->id;
}

bool streams_may_be_added(Muxer* m)
{
    const int state = m->state.load();
    return state == MuxerStateCreated || (state == MuxerStateReady && !m->header_written);
}

}  // namespace

// =============================================================================================
// Settings

void muxer_set_home_page(const std::string& url)
{
    std::lock_guard lock(home_page().mutex);
    home_page().url = url;
}

std::string muxer_home_page()
{
    std::lock_guard lock(home_page().mutex);
    return home_page().url;
}

std::string muxer_file_extension(int type)
{
    const MuxerOutputFormat& f = muxer_output_format(type);
    if (f.type == RVMuxerFormatTS || f.live)
        return {};
    const AVOutputFormat* format = av_guess_format(f.muxer, nullptr, nullptr);
    if (!format || !format->extensions)
        return {};
    const std::string_view extensions(format->extensions);
    std::string extension = ".";
    for (char c : extensions.substr(0, extensions.find(',')))
        extension += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return extension;
}

std::string muxer_redacted_url(const std::string& url)
{
    std::string out = url.substr(0, url.find_first_of("?#"));
    const size_t scheme_end = out.find("://");
    if (scheme_end != std::string::npos) {
        const size_t host_start = scheme_end + 3;
        const size_t path_start = out.find('/', host_start);
        const size_t at = out.rfind('@', path_start == std::string::npos ? std::string::npos : path_start);
        if (at != std::string::npos && at >= host_start)
            out.erase(host_start, at + 1 - host_start);
    }
    if (out.size() != url.size() && url.find_first_of("?#") != std::string::npos)
        out += "?…";
    return out;
}

// =============================================================================================
// Set-up and streams

Muxer::~Muxer() = default;

Muxer* muxer_allocate(const char* url_text, int type, const char* headers, int* error, const AVIOInterruptCB* opening,
                      int output_fd)
{
    auto fail = [error](int ret) -> Muxer* {
        if (error)
            *error = ret;
        return nullptr;
    };
    if (error)
        *error = 0;
    static std::once_flag ffmpeg_setup;
    std::call_once(ffmpeg_setup, [] {
        av_log_set_level(AV_LOG_INFO);
        av_log_set_callback(av_log_android_callback);
    });
    if (const int ret = avformat_network_init(); ret < 0) {
        KIT_LOGE("Failed to initialize network environment!");
        return fail(ret);
    }

    auto m = std::make_unique<Muxer>();
    m->type = type;
    if (opening)
        m->opening = *opening;
    packet_queue_init(&m->queue, PacketQueueLogging::Verbose);
    m->url = url_text ? url_text : "";
    m->log_url = muxer_redacted_url(m->url);
    m->live = is_live_type(type);
    const MuxerOutputFormat& format = muxer_output_format(type);
    const bool rlsp = has_rlsp_scheme(m->url);

    MUX_LOGI_AT("allocate_format", "allocate_format(%p, %d, %s)", static_cast<void*>(m->format_context.get()), type,
                m->log_url.c_str());
    AVFormatContext* raw = nullptr;
    // Formats 7 to 9 are refused: this FFmpeg has an "rtsp" muxer that would send the screen to
    // a built-in address in place of the caller's.
    if (!format.refused)
        avformat_alloc_output_context2(&raw, nullptr, format.muxer, m->url.c_str());
    m->format_context.reset(raw);
    if (!raw) {
        MUX_LOGE_AT("allocate_format", "allocate_format(%p, %d, %s)", static_cast<void*>(raw), type,
                    m->log_url.c_str());
        MUX_LOGE_AT("allocate_format", "avformat_alloc_output_context2 '%s'", m->log_url.c_str());
        muxer_release(m.release());
        return fail(AVERROR(EINVAL));
    }
    AVFormatContext* oc = raw;
    for (const auto& option : format.options)
        if (option.key)
            av_opt_set(oc, option.key, option.value, AV_OPT_SEARCH_CHILDREN);
    set_container_texts(oc);
    // Whatever the muxer opens by itself (HLS segments) stays on the local file system.
    oc->protocol_whitelist = av_strdup("file");
    if (!rlsp)
        muxer_ignore_file_size_signal();
    oc->interrupt_callback = {muxer_interrupt_cb, m.get()};

    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
        int ret;
        if (rlsp) {
            m->live = true;
            ret = LiveOutput::open(m.get(), headers ? headers : "", &m->live_output);
            // The token in the query stays out of every dump.
            av_free(oc->url);
            oc->url = av_strdup(m->log_url.c_str());
        } else {
            ret = open_file_output(m.get(), output_fd);
        }
        if (ret < 0) {
            char text[64];
            av_strerror(ret, text, sizeof text);
            KIT_LOGE("Could not open '%s', (%d)%s", m->log_url.c_str(), ret, text);
            muxer_release(m.release());
            return fail(ret);
        }
        // The session text stays empty: the server's session id resumes and ends the broadcast,
        // so it is no token to share.
        if (m->live_output) {
            KIT_LOGI("RLSP connected %p\n", m->live_output->connection());
            m->live_output->on_connection([m = m.get()](bool connected, int lost) {
                report_event(m, kMuxerEventConnection, connected ? 1 : 0, lost);
            });
        }
    } else if (type == RVMuxerFormatHLS && is_file_url(m->url)) {
        // HLS opens its files itself: each is made here as the single file is.
        if (const int ret = HlsOutput::install(oc, file_path_of(m->url), output_fd, &m->hls_output); ret < 0) {
            muxer_release(m.release());
            return fail(ret);
        }
    }
    m->opened = true;
    av_dump_format(oc, 0, m->log_url.c_str(), 1);

    try {
        Muxer* self = m.get();
        m->thread = std::thread([self] { mux_thread(self); });
    } catch (const std::system_error&) {
        muxer_release(m.release());
        return fail(AVERROR(EAGAIN));
    }
    return m.release();
}

void muxer_set_listener(Muxer* m, void* opaque, MuxerListenerCallback callback, MuxerListenerRelease release)
{
    MuxerListener old;
    {
        std::lock_guard lock(m->listener_mutex);
        if (m->listener)
            old = *m->listener;
        else
            m->listener = std::make_unique<MuxerListener>();
        *m->listener = {opaque, callback, release};
    }
    if (old.release)
        old.release(old.opaque);
}

int muxer_add_video(Muxer* m, int transcode, int width, int height, int bit_rate, const uint8_t* sps, int sps_length,
                    const uint8_t* pps, int pps_length, int rotation)
{
    if (!streams_may_be_added(m) || m->video_stream_index >= 0)
        return AVERROR(EINVAL);
    if (width <= 0 || height <= 0 || sps_length < 0 || pps_length < 0 || (sps_length && !sps) || (pps_length && !pps))
        return AVERROR(EINVAL);

    CodecContextPtr ctx;
    if (!transcode) {
        std::vector<uint8_t> sets;
        if (sps_length)
            sets.insert(sets.end(), sps, sps + sps_length);
        if (pps_length)
            sets.insert(sets.end(), pps, pps + pps_length);
        ctx = copied_video_context(m, width, height, sets);
        if (!ctx)
            return AVERROR(ENOMEM);
    } else {
        const AVCodec* codec = avcodec_find_encoder_by_name(kH264EncoderName);
        if (!codec) {
            av_print_error("avcodec_find_encoder", AVERROR_ENCODER_NOT_FOUND);
            return AVERROR_ENCODER_NOT_FOUND;
        }
        ctx.reset(avcodec_alloc_context3(codec));
        if (!ctx)
            return AVERROR(ENOMEM);
        ctx->width = width;
        ctx->height = height;
        ctx->bit_rate = bit_rate;
        ctx->time_base = kMicroseconds;
        ctx->gop_size = 40;
        ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx->max_b_frames = 0;
        ctx->refs = 1;
        ctx->thread_count = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        ctx->thread_type = FF_THREAD_SLICE;
        // The encoder's rate control needs a frame rate; time stamps in µs alone do not give one.
        ctx->framerate = {30, 1};
        if (wants_global_header(m))
            ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* raw = nullptr;
        av_dict_set(&raw, "profile", "high", 0);
        av_dict_set(&raw, "level", "4.1", 0);
        av_dict_set(&raw, "coder", "cabac", 0);
        av_dict_set(&raw, "tune", "zerolatency", 0);  // real time
        av_dict_set(&raw, "preset", "veryfast", 0);
        if (m->live) {
            // A key frame every second at the expected 20 frames per second.
            ctx->framerate = {20, 1};
            ctx->gop_size = 20;
            ctx->keyint_min = 20;
        }
        const int ret = avcodec_open2(ctx.get(), codec, &raw);
        av_dict_free(&raw);
        if (ret < 0) {
            av_print_error("avcodec_open2", ret);
            return ret;
        }
        auto encoder = std::make_unique<SVideoEncoder>();
        encoder->frame.reset(av_frame_alloc());
        if (!encoder->frame)
            return AVERROR(ENOMEM);
        encoder->frame->width = width;
        encoder->frame->height = height;
        encoder->frame->format = AV_PIX_FMT_YUV420P;
        encoder->frame->linesize[0] = width;
        encoder->frame->linesize[1] = width / 2;
        encoder->frame->linesize[2] = width / 2;
        m->video_encoder = std::move(encoder);
    }

    return add_video_stream(m, std::move(ctx), rotation);
}

bool muxer_takes_video_as_received(const Muxer* m)
{
    // HLS asks for global headers, but its segments are MPEG-TS.
    return wants_global_header(m) && std::string_view(m->format_context->oformat->name) != "hls";
}

int muxer_add_video_record(Muxer* m, int width, int height, const uint8_t* avcC, int avcC_length, int rotation)
{
    if (!streams_may_be_added(m) || m->video_stream_index >= 0 || !muxer_takes_video_as_received(m))
        return AVERROR(EINVAL);
    if (width <= 0 || height <= 0 || avcC_length <= 0 || !avcC)
        return AVERROR(EINVAL);
    CodecContextPtr ctx = copied_video_context(m, width, height, std::span(avcC, static_cast<size_t>(avcC_length)));
    if (!ctx)
        return AVERROR(ENOMEM);
    const int index = add_video_stream(m, std::move(ctx), rotation);
    m->video_as_received = index >= 0;
    return index;
}

int muxer_add_audio(Muxer* m, int /*use_fdk*/, int channels, int sample_rate, int bit_rate, int volume)
{
    if (!streams_may_be_added(m) || m->audio_stream_index >= 0)
        return AVERROR(EINVAL);
    if (channels <= 0 || channels > 8 || sample_rate <= 0)
        return AVERROR(EINVAL);
    AVFormatContext* oc = m->format_context.get();

    auto enc = std::make_unique<AudioEncoder>();
    enc->sample_rate = sample_rate;
    enc->time_base = {1, sample_rate};
    enc->channels = channels;
    av_channel_layout_default(&enc->channel_layout, channels);
    enc->volume = volume;

    // Both "use_fdk" choices name encoders this FFmpeg lacks; the native one takes their place.
    const AVCodec* codec = avcodec_find_encoder_by_name(kAacEncoderName);
    if (!codec) {
        av_print_error("avcodec_find_encoder", AVERROR_ENCODER_NOT_FOUND);
        return AVERROR_ENCODER_NOT_FOUND;
    }
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx)
        return AVERROR(ENOMEM);
    ctx->sample_rate = kOutputSampleRate;
    av_channel_layout_default(&ctx->ch_layout, 2);
    ctx->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->bit_rate = bit_rate;
    ctx->time_base = {1, kOutputSampleRate};
    if (wants_global_header(m))
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int ret = avcodec_open2(ctx.get(), codec, nullptr); ret < 0) {
        av_print_error("avcodec_open2", ret);
        return ret;
    }
    enc->frame_size = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) ? kVariableFrameSize : ctx->frame_size;
    enc->buffer_size = av_samples_get_buffer_size(nullptr, channels, enc->frame_size, kInputSampleFormat, 1);
    enc->codec_context = ctx.get();
    // A recording must not start silently: a graph that cannot be built fails the add.
    if (int ret = build_audio_graph(enc.get(), ctx.get()); ret < 0)
        return ret;

    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st)
        return AVERROR(ENOMEM);
    st->id = static_cast<int>(oc->nb_streams) - 1;
    st->time_base = ctx->time_base;
    if (int ret = avcodec_parameters_from_context(st->codecpar, ctx.get()); ret < 0)
        return ret;
    m->audio_codec_context = std::move(ctx);
    m->audio_encoder = std::move(enc);
    m->audio_stream_index = st->id;
    m->state = MuxerStateReady;
    return st->id;
}

int muxer_get_audio_buffer_size(Muxer* m)
{
    return m->audio_encoder ? m->audio_encoder->buffer_size : 0;
}

int muxer_start(Muxer* m)
{
    if (m->state != MuxerStateReady)
        return 0;
    if (m->header_written) {  // resuming after a pause: the header is written once
        m->state = MuxerStateWriting;
        return 1;
    }
    if (const int ret = write_header_with_texts(m->format_context.get()); ret < 0) {
        KIT_LOGE("avformat_write_header");
        av_print_error("avformat_write_header", ret);
        return ret;
    }
    m->header_written = true;
    m->state = MuxerStateWriting;
    return 1;
}

int muxer_pause(Muxer* m)
{
    int expected = MuxerStateWriting;
    if (m->state.compare_exchange_strong(expected, MuxerStateReady))
        m->pause_time = now_us();
    return 1;
}

int muxer_release(Muxer* raw, int64_t* pictures_written, int* movie_error)
{
    std::unique_ptr<Muxer> m(raw);
    KIT_LOGI("muxer_release...(%p)", static_cast<void*>(raw));
    m->release_time = now_us();
    m->state = MuxerStateReleasing;

    if (m->thread.joinable()) {
        // The end marker comes after everything queued: the writer writes it all out first.
        PacketPtr end(av_packet_alloc());
        if (!end
            || (end->stream_index = kEndOfRunStream, packet_queue_put(&m->queue, end.get(), AVMEDIA_TYPE_DATA) != 0))
            packet_queue_abort(&m->queue);
        wake_writer(m.get(), true);
        m->thread.join();
    }
    packet_queue_end(&m->queue);

    MUX_LOGI_AT("close_audio_codec", "close_audio_codec(%p)", static_cast<void*>(m->audio_codec_context.get()));
    if (m->audio_encoder) {
        m->audio_codec_context.reset();
        m->audio_encoder.reset();
    }
    if (m->video_encoder) {
        MUX_LOGI_AT("close_video_codec", "close_video_codec(%p)", static_cast<void*>(m->video_codec_context.get()));
        m->video_codec_context.reset();
        m->video_encoder.reset();
    }

    // A trailer or a close that fails leaves an output that cannot be read to its end: the caller
    // hears of it.
    int result = m->trailer_result < 0 ? m->trailer_result : 1;
    int finished_movie = 0;
    if (AVFormatContext* oc = m->format_context.get()) {
        if (!(oc->oformat->flags & AVFMT_NOFILE)) {
            if (const int closed = close_output_io(m.get()); closed < 0) {
                av_print_error("avio_closep", closed);
                if (result == 1)
                    result = closed;
            }
            // The end of the movie reaches the disk before the caller hears it is finished.
            const bool file = m->file_output && !m->file_output->streamed();
            if (file && result == 1 && m->header_written && fdatasync(m->file_output->fd()) != 0) {
                result = AVERROR(errno);
                av_print_error("fdatasync", result);
            }
            if (!m->header_written || oc->nb_streams == 0)
                delete_corrupt_file(m.get());
            else if (result == 1 && file && writes_fragments(m->type))
                finished_movie = finish_movie(m.get());
            m->file_output.reset();
        }
        m->format_context.reset();
    }
    // After the output, which may still close a file of it.
    m->hls_output.reset();

    MuxerListener listener;
    {
        std::lock_guard lock(m->listener_mutex);
        if (m->listener)
            listener = *m->listener;
        m->listener.reset();
    }
    if (listener.release)
        listener.release(listener.opaque);

    m->state = MuxerStateReleased;
    if (pictures_written)
        *pictures_written = m->pictures_written;
    if (movie_error)
        *movie_error = finished_movie;
    m.reset();
    avformat_network_deinit();
    KIT_LOGI("muxer_release done!");
    return result;
}

// =============================================================================================
// Frame intake and the writing thread

size_t muxer_write_frame(Muxer* m, int stream_index, const uint8_t* data, size_t size, int64_t pts, int flag)
{
    if (m->state != MuxerStateWriting)
        return 0;
    const bool is_video = stream_index >= 0 && stream_index == m->video_stream_index;
    const bool is_audio = stream_index >= 0 && !is_video && stream_index == m->audio_stream_index;
    AVCodecContext* ctx = is_video ? m->video_codec_context.get() : is_audio ? m->audio_codec_context.get() : nullptr;
    const bool encode_mode = m->video_encoder != nullptr;
    const bool key = is_video && flag;

    if (!ctx || !data || size == 0
        || size > static_cast<size_t>(INT32_MAX) - static_cast<size_t>(ctx->extradata_size)
                      - AV_INPUT_BUFFER_PADDING_SIZE) {
        KIT_LOGE("OOM: muxer_write_frame(%p, %d, %p, %zu)", static_cast<void*>(m), stream_index,
                 static_cast<const void*>(data), size);
        return 0;
    }
    if (is_video && encode_mode) {
        const size_t picture = static_cast<size_t>(ctx->width) * ctx->height * 3 / 2;
        if (size < picture) {
            KIT_LOGE("OOM: muxer_write_frame(%p, %d, %p, %zu)", static_cast<void*>(m), stream_index,
                     static_cast<const void*>(data), size);
            return 0;
        }
    }
    if (is_video && m->video_as_received) {
        KIT_LOGE("muxer_write_frame(%p, %d, %p, %zu): this video stream takes its pictures as received",
                 static_cast<void*>(m), stream_index, static_cast<const void*>(data), size);
        return 0;
    }
    const std::optional<int64_t> rel = admit_frame(m, stream_index, is_video, key, data, size, pts);
    if (!rel)
        return 0;

    // A copied key frame carries the parameter sets once, where its container expects them.
    KeyFrameLayout layout{{{0, size}}, false};
    if (key && !encode_mode)
        layout = key_frame_layout(m, std::span(data, size));
    const size_t prefix = layout.prefix ? static_cast<size_t>(ctx->extradata_size) : 0;
    size_t total = prefix;
    for (const ByteRange& range : layout.kept)
        total += range.end - range.begin;
    PacketPtr pkt(av_packet_alloc());
    if (!pkt || av_new_packet(pkt.get(), static_cast<int>(total)) < 0) {
        KIT_LOGE("OOM: muxer_write_frame(%p, %d, %p, %zu)", static_cast<void*>(m), stream_index,
                 static_cast<const void*>(data), size);
        return 0;
    }
    uint8_t* out = pkt->data;
    if (prefix)
        out = std::copy_n(ctx->extradata, prefix, out);
    for (const ByteRange& range : layout.kept)
        out = std::copy(data + range.begin, data + range.end, out);
    if (!queue_frame(m, pkt.get(), stream_index, is_video, key, *rel)) {
        KIT_LOGE("OOM: muxer_write_frame(%p, %d, %p, %zu)", static_cast<void*>(m), stream_index,
                 static_cast<const void*>(data), size);
        return 0;
    }
    return size;
}

int muxer_write_packet(Muxer* m, int stream_index, const AVPacket* packet, int64_t pts,
                       std::span<const uint8_t> codec_data)
{
    if (m->state != MuxerStateWriting)
        return 0;
    if (stream_index < 0 || stream_index != m->video_stream_index || !m->video_as_received || !packet
        || packet->size <= 0) {
        KIT_LOGE("OOM: muxer_write_packet(%p, %d, %p)", static_cast<void*>(m), stream_index,
                 static_cast<const void*>(packet));
        return 0;
    }
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    const auto size = static_cast<size_t>(packet->size);
    const std::optional<int64_t> rel = admit_frame(m, stream_index, true, key, packet->data, size, pts);
    if (!rel)
        return 0;
    PacketPtr pkt(av_packet_alloc());
    int ret = pkt ? 0 : AVERROR(ENOMEM);
    const AVCodecContext* ctx = m->video_codec_context.get();
    const bool sameSets = std::ranges::equal(
        codec_data, std::span<const uint8_t>(ctx->extradata, static_cast<size_t>(ctx->extradata_size)));
    if (ret == 0 && (!key || sameSets || codec_data.empty())) {
        ret = av_packet_ref(pkt.get(), packet);  // the receiver's buffer itself
    } else if (ret == 0) {
        // A stream whose parameter sets the track does not describe (the phone set up anew):
        // its key pictures carry their own in front.
        const std::vector<uint8_t> sets = h264_length_prefixed_parameter_sets(codec_data);
        ret = av_new_packet(pkt.get(), static_cast<int>(sets.size() + size));
        if (ret == 0)
            std::copy(packet->data, packet->data + size, std::copy(sets.begin(), sets.end(), pkt->data));
    }
    if (ret < 0 || !queue_frame(m, pkt.get(), stream_index, true, key, *rel)) {
        KIT_LOGE("OOM: muxer_write_packet(%p, %d, %p)", static_cast<void*>(m), stream_index,
                 static_cast<const void*>(packet));
        return 0;
    }
    return 1;
}

void mux_thread(Muxer* m)
{
    KIT_LOGI("MUXING PREPARING...");
    PacketPtr pkt(av_packet_alloc());
    bool running = pkt != nullptr;
    bool flowing = false;
    while (running) {
        wait_for_batch(m, flowing);
        // Everything queued now is one batch; its sound is encoded together at its end.
        flowing = false;
        bool sound = false;
        for (;;) {
            const int ret = packet_queue_get(&m->queue, pkt.get(), 0);
            if (ret == 1)
                break;  // taken all
            if (ret < 0 || pkt->stream_index == kEndOfRunStream || past_release_deadline(m)) {
                // The end of the run, or the release's deadline is over: what is still queued
                // is given up.
                KIT_LOGI("MUXING BREAKING...");
                running = false;
                break;
            }
            flowing = true;
            if (pkt->stream_index == m->audio_stream_index)
                sound = push_audio_packet(m, pkt.get()) || sound;
            else if (m->video_encoder)
                handle_raw_video_packet(m, pkt.get());
            else
                write_frame_with_pts(m, pkt.get());
            av_packet_unref(pkt.get());
        }
        if (sound)
            pull_audio(m);
        keep_on_disk(m);
    }

    KIT_LOGI("MUXING ENDING...");
    int ret = 0;
    if (m->header_written && m->format_context->nb_streams > 0) {
        if (!past_release_deadline(m))
            drain_encoders(m);
        ret = av_write_trailer(m->format_context.get());
        // HLS passes over a segment or a playlist it could not write at its end.
        if (ret >= 0)
            ret = hls_error(m);
        if (ret < 0)
            av_print_error("av_write_trailer", ret);
    }
    m->trailer_result = ret;
    KIT_LOGI("MUXING DONE!!! ret = %d", ret);
}

int write_frame_with_pts(Muxer* m, AVPacket* pkt)
{
    AVFormatContext* oc = m->format_context.get();
    const bool audio = pkt->stream_index == m->audio_stream_index;
    if (pkt->stream_index < 0 || static_cast<unsigned>(pkt->stream_index) >= oc->nb_streams)
        return AVERROR(EINVAL);
    AVCodecContext* ctx = audio ? m->audio_codec_context.get() : m->video_codec_context.get();
    AVStream* st = oc->streams[pkt->stream_index];
    av_packet_rescale_ts(pkt, ctx->time_base, st->time_base);

    const int state = m->state;
    if (!m->header_written || (state != MuxerStateReady && state != MuxerStateWriting && state != MuxerStateReleasing)
        || past_release_deadline(m))
        return 0;

    // This FFmpeg refuses a DTS that is not after the previous one: move it one tick on. The
    // stamp guard keeps a stream's stamps going forward; what still goes back here is rounding
    // into a coarse time base, and the packet is kept all the same.
    int64_t& last = m->last_dts[static_cast<size_t>(pkt->stream_index) % m->last_dts.size()];
    if (pkt->dts != AV_NOPTS_VALUE && last != AV_NOPTS_VALUE && pkt->dts <= last) {
        if (pkt->dts < last) {
            m->moved_packets += 1;
            KIT_LOGE("write_frame_with_pts moved packet %d of stream %d: dts %" PRId64 " after %" PRId64,
                     m->moved_packets, pkt->stream_index, pkt->dts, last);
        }
        pkt->dts = last + 1;
        if (pkt->pts != AV_NOPTS_VALUE && pkt->pts < pkt->dts)
            pkt->pts = pkt->dts;
    }
    // Copied video comes without durations; the last picture's would be 0, and an MP4's edit
    // list would then end before it is shown. The interval to the previous picture stands in; the
    // first picture has none, and a movie of it alone must still show it.
    if (!audio && pkt->duration <= 0 && pkt->dts != AV_NOPTS_VALUE)
        pkt->duration =
            last != AV_NOPTS_VALUE ? pkt->dts - last : av_rescale_q(kLonePictureUs, kMicroseconds, st->time_base);
    if (pkt->dts != AV_NOPTS_VALUE)
        last = pkt->dts;

    // A failed HLS file ends the output: nothing more is gathered for it.
    int ret = hls_error(m);
    if (ret >= 0)
        ret = av_interleaved_write_frame(oc, pkt);
    // HLS passes over a playlist it could not write.
    if (ret >= 0)
        ret = hls_error(m);
    if (ret >= 0 && !audio)
        m->pictures_written += 1;
    if (ret >= 0)
        return ret;
    av_print_error("av_interleaved_write_frame", ret);
    report_error(m, ret);
    return ret;
}

int encode_compat(AVCodecContext* ctx, AVPacket* pkt, const AVFrame* frame, int* got_packet)
{
    *got_packet = 0;
    int ret = avcodec_send_frame(ctx, frame);
    if (ret < 0)
        return ret;
    ret = avcodec_receive_packet(ctx, pkt);
    if (ret == AVERROR(EAGAIN))
        return 0;
    if (ret < 0)
        return ret;
    *got_packet = 1;
    return 0;
}

int muxer_interrupt_cb(void* opaque)
{
    auto* m = static_cast<Muxer*>(opaque);
    if (!m->opened && m->opening.callback && m->opening.callback(m->opening.opaque))
        return 1;
    const int state = m->state;
    if (state == MuxerStateReleased)
        return 1;
    if (state == MuxerStateReleasing)
        return now_us() - m->release_time > kReleaseDeadlineUs ? 1 : 0;
    return 0;
}

void av_print_error(const char* step, int error)
{
    char text[128];
    if (av_strerror(error, text, sizeof text) < 0)
        snprintf(text, sizeof text, "%s", strerror(-error));
    KIT_LOGE("%s: %s (%d)", step, text, error);
}

void av_log_android_callback(void* avcl, int level, const char* fmt, va_list vl)
{
    if (level > AV_LOG_INFO || ::platform::libraryMessagesQuiet())
        return;
    // Per thread: FFmpeg logs from the writer, the live connection and the decoders at once.
    thread_local char line[1024];
    thread_local int print_prefix = 1;
    line[0] = '\0';
    av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &print_prefix);
    if (level > AV_LOG_ERROR && level < AV_LOG_INFO)
        return;  // warnings are not shown, but still decide where the next line starts
    std::string_view text(line);
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);  // the log line brings its own newline
    ::platform::logLine(level == AV_LOG_INFO ? ::platform::LogLevel::Info : ::platform::LogLevel::Error,
                        ::platform::kKitLogTag, __func__, __LINE__, "%.*s", static_cast<int>(text.size()), text.data());
}
