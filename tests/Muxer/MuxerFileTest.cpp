// File outputs of the muxer, read back with libavformat and FFmpeg's decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <condition_variable>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <thread>
#include <vector>

#include "LumacapKit/Muxer/movie_finish.h"
#include "LumacapKit/Muxer/muxer_file.h"
#include "MediaFixture.h"
#include "MuxerRun.h"
#include "Polling.h"
#include "Platform/Core/KitLog.h"

namespace {

constexpr const char* kEncoderText = "Ravo Screen Recorder for Android";
constexpr const char* kTitle = "Screen Recording with Ravo 0.6.0 for iOS";
constexpr const char* kHomePage = "https://home.test";
const std::string kAuthor = std::string("Ravo 0.6.0 for iOS | ") + kHomePage;
const std::string kComment = std::string("Ravo is the most professional iOS Screen Recorder! Get it from ") + kHomePage;

const H264Clip& two_second_clip()
{
    static const H264Clip clip = make_h264_clip(320, 240, 30, 60);
    return clip;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

int write_video(Muxer* m, const H264Frame& f, int64_t pts)
{
    return static_cast<int>(
        muxer_write_frame(m, m->video_stream_index, f.bytes.data(), f.bytes.size(), pts, f.key ? 1 : 0));
}

std::vector<const ProbedPacket*> packets_of(const Probe& p, const std::string& type)
{
    std::vector<const ProbedPacket*> out;
    for (const auto& pkt : p.packets)
        if (p.streams[static_cast<size_t>(pkt.stream)].type == type)
            out.push_back(&pkt);
    return out;
}

// ---------------------------------------------------------------------------------------------
// One table over the file formats

struct FormatCase {
    int type;
    const char* file;
    const char* demuxer;
    std::vector<std::string> texts;  // container texts that the format keeps (mov names the author "artist")
    bool program_texts;              // MPEG-TS keeps title and provider in its service table
    bool encoder_text;
    bool rotation;
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << "type " << c.type << " (" << c.file << ")";
}

class MuxerFormatTest : public ::testing::TestWithParam<FormatCase> {
protected:
    static void SetUpTestSuite() { muxer_set_home_page(kHomePage); }
};

TEST_P(MuxerFormatTest, WritesAFileThatFFmpegReadsAndDecodes)
{
    const FormatCase& c = GetParam();
    const H264Clip& clip = two_second_clip();
    TempDir dir;
    const std::string path = dir.path(c.file);
    RunOptions o;
    o.type = c.type;
    o.rotation = 270;
    const RunCounts counts = record_clip(path, clip, o);
    ASSERT_EQ(counts.video_frames, 60);

    const Probe p = probe_media(path);
    ASSERT_TRUE(p.opened) << path;
    EXPECT_EQ(p.format, c.demuxer);
    const ProbedStream* video = p.find("video");
    const ProbedStream* audio = p.find("audio");
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(video->codec, "h264");
    EXPECT_EQ(audio->codec, "aac");
    EXPECT_EQ(audio->sample_rate, 44100);
    EXPECT_EQ(audio->channels, 2);
    EXPECT_NEAR(p.duration, 2.0, 0.15);
    EXPECT_EQ(video->packets, 60);
    EXPECT_EQ(video->decoded_frames, 60);
    EXPECT_EQ(video->decode_errors, 0);
    EXPECT_EQ(audio->decode_errors, 0);
    EXPECT_GT(audio->decoded_frames, 80);  // two seconds of 1024-sample frames

    for (const auto& key : c.texts) {
        const std::string expected = key == "title"                               ? kTitle
                                     : (key == "comment" || key == "description") ? kComment
                                                                                  : kAuthor;
        ASSERT_TRUE(p.tags.count(key)) << key;
        EXPECT_EQ(p.tags.at(key), expected) << key;
    }
    if (c.program_texts) {
        EXPECT_EQ(p.program_tags.count("service_name") ? p.program_tags.at("service_name") : "", kTitle);
        EXPECT_EQ(p.program_tags.count("service_provider") ? p.program_tags.at("service_provider") : "", kAuthor);
    }
    if (c.encoder_text) {
        ASSERT_TRUE(p.tags.count("encoder"));
        EXPECT_EQ(p.tags.at("encoder"), kEncoderText);
    }
    if (c.rotation) {
        EXPECT_TRUE(video->has_display_matrix);
        EXPECT_DOUBLE_EQ(video->rotation, -90);  // what players turn by for a stream tagged 270
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, MuxerFormatTest,
    ::testing::Values(
        FormatCase{RVMuxerFormatHLS, "live.m3u8", "hls", {}, false, false, false},
        FormatCase{RVMuxerFormatMatroska,
                   "out.mkv",
                   "matroska,webm",
                   {"title", "author", "composer", "comment", "description", "service_provider"},
                   false,
                   true,
                   false},
        FormatCase{RVMuxerFormatMP4,
                   "out.mp4",
                   "mov,mp4,m4a,3gp,3g2,mj2",
                   {"title", "composer", "comment", "description"},
                   false,
                   true,
                   true},
        FormatCase{
            RVMuxerFormatMOV, "out.mov", "mov,mp4,m4a,3gp,3g2,mj2", {"title", "artist", "comment"}, false, true, true},
        FormatCase{RVMuxerFormatFLV,
                   "out.flv",
                   "flv",
                   {"title", "author", "composer", "comment", "description", "service_provider"},
                   false,
                   true,
                   false},
        FormatCase{0, "zero.ts", "mpegts", {}, true, false, false},
        FormatCase{11, "eleven.ts", "mpegts", {}, true, false, false}),
    [](const ::testing::TestParamInfo<FormatCase>& param) { return "type" + std::to_string(param.param.type); });

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Movies are readable while they are written, and whole once finished

class MuxerMovieTest : public ::testing::TestWithParam<int> {};

TEST_P(MuxerMovieTest, IsReadableWhileWrittenAndWholeOnceFinished)
{
    TempDir dir;
    const std::string path = dir.path(GetParam() == RVMuxerFormatMOV ? "movie.mov" : "movie.mp4");
    const H264Clip& clip = two_second_clip();
    Muxer* m = muxer_allocate(path.c_str(), GetParam(), "");
    ASSERT_NE(m, nullptr);
    RunOptions o;
    o.rotation = 270;
    add_streams_and_start(m, clip, o);
    ASSERT_EQ(write_clip(m, clip, o).video_frames, 60);

    // Not yet released: the first second (up to the second key frame) is a movie of its own.
    Probe early;
    lumacap_test::pollUntil(
        [&] {
            early = probe_media(path);
            // (a fragment the writer is still handing over may show cut: looked at again)
            return early.opened && early.find("video") && early.find("video")->decoded_frames >= 30
                   && early.find("video")->decode_errors == 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20));
    ASSERT_TRUE(early.opened);
    ASSERT_NE(early.find("video"), nullptr);
    EXPECT_GE(early.find("video")->decoded_frames, 30);
    EXPECT_EQ(early.find("video")->decode_errors, 0);
    EXPECT_NE(early.find("audio"), nullptr);
    EXPECT_DOUBLE_EQ(early.find("video")->rotation, -90);

    ASSERT_EQ(muxer_release(m), 1);
    const Probe p = probe_media(path);
    ASSERT_NE(p.find("video"), nullptr);
    EXPECT_EQ(p.find("video")->decoded_frames, 60);
    EXPECT_NEAR(p.duration, 2.0, 0.15);
    EXPECT_NEAR(header_duration(path), p.duration, 0.05) << "the header alone tells the whole length";
    EXPECT_EQ(p.tags.count("encoder") ? p.tags.at("encoder") : "", kEncoderText);
    EXPECT_DOUBLE_EQ(p.find("video")->rotation, -90);
    ASSERT_NE(p.find("audio"), nullptr);
    EXPECT_NEAR(p.find("audio")->start_time, p.find("video")->start_time, 0.001) << "picture and sound begin together";
    for (const auto& entry : std::filesystem::directory_iterator(dir.dir()))
        EXPECT_EQ(entry.path().filename(), std::filesystem::path(path).filename()) << "nothing left beside it";
}

// The packets of `type` as (data, pts, dts, key) to compare files by.
std::vector<std::tuple<std::vector<uint8_t>, int64_t, int64_t, bool>> packet_list(const Probe& p,
                                                                                  const std::string& type)
{
    std::vector<std::tuple<std::vector<uint8_t>, int64_t, int64_t, bool>> list;
    for (const ProbedPacket* pkt : packets_of(p, type))
        list.emplace_back(pkt->data, pkt->pts, pkt->dts, pkt->key);
    return list;
}

std::vector<char> file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Until the writer has written everything queued and waits for more.
void wait_until_written(Muxer* m)
{
    ASSERT_TRUE(lumacap_test::pollUntil(
        [m] {
            std::lock_guard lock(m->wake_mutex);
            return m->writer_idle && packet_queue_stats(&m->queue).nb_packets == 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(5)));
}

// The clip a second at a time, as a phone sends it: each key frame waits until the writer has
// written the second before, so that each fragment of a movie is a second of the clip.
RunCounts write_clip_by_the_second(Muxer* m, const H264Clip& clip, const RunOptions& o)
{
    return write_clip(m, clip, o, [&](size_t i) {
        if (i > 0 && clip.frames[i].key)
            wait_until_written(m);
    });
}

// A movie of two seconds written by the muxer to `path`, whose name another file took while it was
// written: the muxer leaves that file alone, and the movie at `moved` fragmented.
void write_fragmented_movie(int format, const std::string& path, const std::string& moved,
                            const H264Clip& clip = two_second_clip())
{
    Muxer* m = muxer_allocate(path.c_str(), format, "");
    ASSERT_NE(m, nullptr);
    RunOptions o;
    add_streams_and_start(m, clip, o);
    ASSERT_EQ(write_clip_by_the_second(m, clip, o).video_frames, static_cast<int>(clip.frames.size()));
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    std::ofstream(path) << "the user's";
    ASSERT_EQ(muxer_release(m), 1);
    EXPECT_EQ(file_bytes(path), std::vector<char>({'t', 'h', 'e', ' ', 'u', 's', 'e', 'r', '\'', 's'}));
    EXPECT_LT(header_duration(moved), 0.5) << "a fragmented header does not know the length";
}

// Every picture and sound packet of `fragmented` is in `p` with its time and bytes, and decodes.
void expect_same_packets(const Probe& p, const Probe& fragmented)
{
    for (const char* type : {"video", "audio"}) {
        ASSERT_NE(p.find(type), nullptr) << type;
        EXPECT_EQ(p.find(type)->decode_errors, 0) << type;
        EXPECT_TRUE(packet_list(p, type) == packet_list(fragmented, type)) << type << " packets differ";
    }
    EXPECT_EQ(p.find("video")->decoded_frames, 60);
}

// A movie whose name another file took while it was written stays fragmented, and the other file
// is left alone. Finishing it then moves no sample: the same packets at the same times, with the
// whole length in the header. A finish that cannot write (the file may not grow) leaves it byte
// for byte as it was.
TEST_P(MuxerMovieTest, FinishingMovesNoSampleAndOneThatCannotWriteLeavesTheMovieAsItWas)
{
    TempDir dir;
    const bool mov = GetParam() == RVMuxerFormatMOV;
    const std::string path = dir.path(mov ? "movie.mov" : "movie.mp4");
    const std::string moved = dir.path(mov ? "moved.mov" : "moved.mp4");
    ASSERT_NO_FATAL_FAILURE(write_fragmented_movie(GetParam(), path, moved));

    const Probe fragmented = probe_media(moved);
    ASSERT_NE(fragmented.find("video"), nullptr);
    ASSERT_NE(fragmented.find("audio"), nullptr);
    EXPECT_EQ(fragmented.find("video")->decoded_frames, 60);
    const std::vector<char> before = file_bytes(moved);

    const int fd = open(moved.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        // The disk is full for this file: not one more byte.
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        const auto previous = signal(SIGXFSZ, SIG_IGN);
        rlimit full = old;
        full.rlim_cur = static_cast<rlim_t>(before.size());
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
        const MovieFinish failed = finish_fragmented_movie(fd);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        signal(SIGXFSZ, previous);
        EXPECT_EQ(failed.error, AVERROR(EFBIG));
        EXPECT_FALSE(failed.plain);
        EXPECT_EQ(file_bytes(moved), before) << "left as it was";
    }
    const MovieFinish finished = finish_fragmented_movie(fd);
    EXPECT_EQ(finished.error, 0);
    EXPECT_TRUE(finished.plain);
    close(fd);

    const Probe plain = probe_media(moved);
    ASSERT_NO_FATAL_FAILURE(expect_same_packets(plain, fragmented));
    EXPECT_NEAR(header_duration(moved), plain.duration, 0.05) << "the header alone tells the whole length";
    EXPECT_NEAR(plain.duration, 2.0, 0.15);
    EXPECT_NEAR(plain.find("audio")->start_time, plain.find("video")->start_time, 0.001);
    EXPECT_DOUBLE_EQ(plain.find("video")->rotation, 0);
    EXPECT_EQ(plain.tags.count("encoder") ? plain.tags.at("encoder") : "", kEncoderText);
    EXPECT_LE(file_bytes(moved).size(), before.size() + 16384) << "the samples are where they were";
}

// The finish stopped after each of its steps, as a crash there would stop it: the movie still
// opens with every packet at its time, and decodes; from the second step on it reads as a plain
// movie.
TEST_P(MuxerMovieTest, AFinishStoppedAfterAnyStepLeavesAMovieThatReadsWhole)
{
    TempDir dir;
    const bool mov = GetParam() == RVMuxerFormatMOV;
    const std::string moved = dir.path(mov ? "moved.mov" : "moved.mp4");
    ASSERT_NO_FATAL_FAILURE(write_fragmented_movie(GetParam(), dir.path(mov ? "movie.mov" : "movie.mp4"), moved));
    const Probe fragmented = probe_media(moved);
    ASSERT_NE(fragmented.find("video"), nullptr);
    ASSERT_NE(fragmented.find("audio"), nullptr);
    for (int steps = 1; steps < kMovieFinishSteps; ++steps) {
        SCOPED_TRACE("stopped after step " + std::to_string(steps));
        const std::string partial = dir.path("step" + std::to_string(steps) + (mov ? ".mov" : ".mp4"));
        std::filesystem::copy_file(moved, partial);
        const int fd = open(partial.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const MovieFinish stopped = finish_fragmented_movie(fd, steps);
        close(fd);
        EXPECT_EQ(stopped.error, 0);
        EXPECT_EQ(stopped.plain, steps >= 2);
        const Probe p = probe_media(partial);
        ASSERT_TRUE(p.opened);
        ASSERT_NO_FATAL_FAILURE(expect_same_packets(p, fragmented));
        if (steps >= 2)
            EXPECT_NEAR(header_duration(partial), p.duration, 0.05) << "the plain description is the one read";
        else
            EXPECT_LT(header_duration(partial), 0.5) << "the fragmented description is still the one read";
    }
}

// The size the box header at `at` of `bytes` gives; 0 past the end.
uint64_t box_size(const std::vector<char>& bytes, uint64_t at)
{
    if (at + 4 > bytes.size())
        return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    return (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
}

// The top-level boxes of a movie file: where each starts and its type.
std::vector<std::pair<uint64_t, std::string>> top_level_boxes(const std::string& path)
{
    const std::vector<char> bytes = file_bytes(path);
    std::vector<std::pair<uint64_t, std::string>> boxes;
    for (uint64_t at = 0; at + 8 <= bytes.size();) {
        boxes.emplace_back(at, std::string(bytes.data() + at + 4, 4));
        if (box_size(bytes, at) < 8)
            break;
        at += box_size(bytes, at);
    }
    return boxes;
}

// The process may write files up to `bytes` long while it lives. SIGXFSZ is left as it is: the
// output must not let a write past the limit end the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes)
    {
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_), 0);
        rlimit limited = old_;
        limited.rlim_cur = static_cast<rlim_t>(bytes);
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    ~FileSizeLimit() { EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old_), 0); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
};

// The file cannot grow past the middle of a fragment (or of the trailer's table), as when the
// disk fills: the write fails, the run hears of it and ends with the error, and the movie ends
// at its last whole fragment, every picture in it decoding.
TEST_P(MuxerMovieTest, AWriteThatFailsCutsTheMovieBackToItsLastWholeFragment)
{
    TempDir dir;
    const std::string extension = GetParam() == RVMuxerFormatMOV ? ".mov" : ".mp4";
    static const H264Clip clip = make_h264_clip(320, 240, 30, 180);  // six fragments
    RunOptions o;
    o.type = GetParam();
    // The same run written whole: how long it grows, where its last fragment and its trailer
    // begin. (Another run may gather a sound packet into another fragment: the limits are put
    // well inside fragments, and the fragments are looked at in each file.)
    const std::string reference = dir.path("reference" + extension);
    ASSERT_NO_FATAL_FAILURE(write_fragmented_movie(GetParam(), dir.path("whole" + extension), reference, clip));
    const auto boxes = top_level_boxes(reference);
    const uint64_t reference_size = file_bytes(reference).size();
    ASSERT_GE(boxes.size(), 3u);
    ASSERT_EQ(boxes.back().second, "mfra");
    const uint64_t trailer = boxes.back().first;
    const uint64_t last_fragment = boxes[boxes.size() - 3].first;
    ASSERT_EQ(boxes[boxes.size() - 3].second, "moof");

    for (const uint64_t limit : {reference_size / 2, reference_size * 3 / 4, (trailer + reference_size) / 2}) {
        SCOPED_TRACE("the file may not grow past " + std::to_string(limit) + " bytes");
        const std::string path = dir.path("limited" + std::to_string(limit) + extension);
        ListenerCounts listener;
        int released = 0;
        {
            FileSizeLimit limited(limit);
            Muxer* m = muxer_allocate(path.c_str(), GetParam(), "");
            ASSERT_NE(m, nullptr);
            muxer_set_listener(m, &listener, count_event, count_release);
            add_streams_and_start(m, clip, o);
            (void)write_clip_by_the_second(m, clip, o);
            released = muxer_release(m);
        }
        EXPECT_EQ(released, AVERROR(EFBIG)) << "the movie could not be finished";
        if (limit < last_fragment) {  // a fragment written while the run went on
            EXPECT_GE(listener.events, 1);
            EXPECT_EQ(listener.last_error, AVERROR(EFBIG));
        }
        // The same run may interleave a sound packet differently: the fragments are looked at
        // in this file.
        const std::vector<char> bytes = file_bytes(path);
        const auto kept = top_level_boxes(path);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.back().second, "mdat") << "it ends with a fragment's data";
        EXPECT_EQ(kept.back().first + box_size(bytes, kept.back().first), bytes.size()) << "and ends where that ends";
        EXPECT_LE(bytes.size(), limit);
        EXPECT_EQ(ffmpeg_decode_errors(path), "");
        const Probe p = probe_media(path);
        ASSERT_NE(p.find("video"), nullptr);
        EXPECT_GE(p.find("video")->decoded_frames, 1);
        EXPECT_EQ(p.find("video")->decode_errors, 0);
    }
}

// Records the clip into `path` in a child process that is killed the moment its file would grow
// past `limit` bytes: the file is left as a kill at that byte leaves it. True when it was killed.
bool record_killed_at(const std::string& path, int type, const H264Clip& clip, uint64_t limit)
{
    const pid_t child = fork();
    if (child == 0) {
        struct sigaction die {};
        die.sa_handler = [](int) { raise(SIGKILL); };
        sigaction(SIGXFSZ, &die, nullptr);
        rlimit limited{};
        getrlimit(RLIMIT_FSIZE, &limited);
        limited.rlim_cur = static_cast<rlim_t>(limit);
        setrlimit(RLIMIT_FSIZE, &limited);
        RunOptions o;
        o.type = type;
        if (Muxer* m = muxer_allocate(path.c_str(), type, "")) {
            add_streams_and_start(m, clip, o);
            (void)write_clip_by_the_second(m, clip, o);
            (void)muxer_release(m);
        }
        _exit(0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Killed at any byte of a fragment or of the trailer's table, the movie reads whole up to the
// fragment before: no reader meets a fragment whose data is missing.
TEST_P(MuxerMovieTest, KilledWhileAFragmentIsWrittenItReadsWholeToTheFragmentBefore)
{
    TempDir dir;
    const std::string extension = GetParam() == RVMuxerFormatMOV ? ".mov" : ".mp4";
    static const H264Clip clip = make_h264_clip(320, 240, 30, 90);  // three fragments
    const std::string reference = dir.path("reference" + extension);
    ASSERT_NO_FATAL_FAILURE(write_fragmented_movie(GetParam(), dir.path("whole" + extension), reference, clip));
    const auto boxes = top_level_boxes(reference);
    const uint64_t reference_size = file_bytes(reference).size();
    std::vector<uint64_t> limits;  // a quarter and three quarters into each fragment after the first, and the trailer
    for (size_t i = 0, fragments = 0; i < boxes.size(); ++i) {
        const bool fragment = boxes[i].second == "moof" && ++fragments > 1;
        if (!fragment && boxes[i].second != "mfra")
            continue;
        const uint64_t end = i + 2 < boxes.size() ? boxes[i + 2].first : reference_size;
        for (const uint64_t part : {1, 3})
            limits.push_back(boxes[i].first + (end - boxes[i].first) * part / 4);
    }
    ASSERT_GE(limits.size(), 6u);

    for (const uint64_t limit : limits) {
        SCOPED_TRACE("killed as the file reached " + std::to_string(limit) + " bytes");
        const std::string path = dir.path("killed" + std::to_string(limit) + extension);
        ASSERT_TRUE(record_killed_at(path, GetParam(), clip, limit));
        EXPECT_EQ(ffmpeg_decode_errors(path), "");
        const Probe p = probe_media(path);
        ASSERT_NE(p.find("video"), nullptr);
        EXPECT_GE(p.find("video")->decoded_frames, 30) << "the first fragment at least";
        EXPECT_EQ(p.find("video")->decoded_frames, p.find("video")->packets);
        EXPECT_EQ(p.find("video")->decode_errors, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Movies, MuxerMovieTest, ::testing::Values(RVMuxerFormatMP4, RVMuxerFormatMOV),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return param.param == RVMuxerFormatMOV ? std::string("mov") : std::string("mp4");
                         });

// ---------------------------------------------------------------------------------------------
// Sound

TEST(MuxerAudioTest, BufferSizeIsOneEncoderFrameOfInput)
{
    TempDir dir;
    for (const auto& [channels, bytes] : {std::pair{1, 2048}, std::pair{2, 4096}}) {
        Muxer* m = muxer_allocate(dir.path("size.ts").c_str(), 0, "");
        ASSERT_NE(m, nullptr);
        ASSERT_GE(muxer_add_audio(m, 0, channels, 44100, 64000, 0), 0);
        EXPECT_EQ(muxer_get_audio_buffer_size(m), bytes) << channels;
        muxer_release(m);
    }
}

TEST(MuxerAudioTest, VolumeMakesAQuietSineTenTimesLouder)
{
    TempDir dir;
    double rms[2] = {};
    for (int volume : {0, 1}) {
        const std::string path = dir.path("volume" + std::to_string(volume) + ".mkv");
        RunOptions o;
        o.type = RVMuxerFormatMatroska;
        o.channels = 2;
        o.volume = volume;
        o.amplitude = 0.01;
        record_clip(path, two_second_clip(), o);
        const Probe p = probe_media(path);
        ASSERT_NE(p.find("audio"), nullptr);
        rms[volume] = p.find("audio")->rms;
    }
    const double sine_rms = 0.01 / std::sqrt(2.0);
    EXPECT_NEAR(rms[0], sine_rms, sine_rms * 0.1) << "unchanged without the volume filter";
    EXPECT_NEAR(rms[1], 10 * sine_rms, sine_rms) << "ten times louder with it";
}

// ---------------------------------------------------------------------------------------------
// Time stamps and key frames

// Each test writes the two-second clip into files of its own temporary folder.
class MuxerTimestampTest : public ::testing::Test {
protected:
    // A muxer on `file` with the clip's picture stream, and a sound stream when `sound`, added and
    // started; nullptr when it cannot be made.
    Muxer* start(const std::string& file, int type, bool sound = false)
    {
        path = dir.path(file);
        Muxer* m = muxer_allocate(path.c_str(), type, "");
        if (m == nullptr)
            return nullptr;
        if (sound)
            add_streams_and_start(m, clip, RunOptions{});
        else
            add_video_and_start(m, clip);
        return m;
    }

    TempDir dir;
    std::string path;
    const H264Clip& clip = two_second_clip();
};

TEST_F(MuxerTimestampTest, FirstFrameBecomesZeroAndLaterOnesKeepTheirDistance)
{
    Muxer* m = start("zero.mkv", RVMuxerFormatMatroska);
    ASSERT_NE(m, nullptr);
    write_video(m, clip.frames[0], 5000000);
    write_video(m, clip.frames[1], 5000000 + 40000);
    write_video(m, clip.frames[2], 5000000 + 80000);
    muxer_release(m);

    const Probe p = probe_media(path);
    const auto video = packets_of(p, "video");
    ASSERT_EQ(video.size(), 3u);
    EXPECT_EQ(video[0]->pts, 0);
    EXPECT_EQ(video[1]->pts, 40);  // ms in Matroska
    EXPECT_EQ(video[2]->pts, 80);
}

TEST_F(MuxerTimestampTest, AnMp4ShowsItsLastCopiedPicture)
{
    Muxer* m = start("last.mp4", RVMuxerFormatMP4);
    ASSERT_NE(m, nullptr);
    // 25 pictures a second: the last one begins on a whole millisecond of the movie's clock.
    for (int i = 0; i < 5; ++i)
        write_video(m, clip.frames[static_cast<size_t>(i)], 40000 * i);
    muxer_release(m);

    const Probe p = probe_media(path);
    const ProbedStream* video = p.find("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->packets, 5);
    EXPECT_EQ(video->discarded_packets, 0);  // inside the edit list, so shown
    EXPECT_EQ(video->decoded_frames, 5);
}

TEST_F(MuxerTimestampTest, SoundThatArrivesFirstFixesTheZeroPointForBothStreams)
{
    Muxer* m = start("audio-first.mp4", RVMuxerFormatMP4, true);
    ASSERT_NE(m, nullptr);
    write_sine(m, 1000000, 2.0);
    for (size_t i = 0; i < 30; ++i)
        write_video(m, clip.frames[i], 1500000 + static_cast<int64_t>(i) * 33333);
    muxer_release(m);

    const Probe p = probe_media(path);
    ASSERT_NE(p.find("video"), nullptr);
    EXPECT_NEAR(p.find("video")->start_time - p.find("audio")->start_time, 0.5, 0.001);
}

size_t count_of(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle)
{
    size_t count = 0;
    for (auto at = hay.begin(); (at = std::search(at, hay.end(), needle.begin(), needle.end())) != hay.end(); ++at)
        ++count;
    return count;
}

std::vector<uint8_t> without_start_code(const std::vector<uint8_t>& unit)
{
    return {unit.begin() + 4, unit.end()};
}

// Key frames carry the track's parameter sets exactly once: in band in MPEG-TS, in the sample
// description alone in MP4 and Matroska; sets the frame brings that differ from the track's stay.
TEST_F(MuxerTimestampTest, KeyFramesCarryTheParameterSetsOnceWhereTheContainerExpectsThem)
{
    static const H264Clip other = make_h264_clip(352, 288, 30, 1);
    enum class InFrame { None, TrackSets, OtherSets };
    struct Row {
        const char* name;
        int type;
        const char* file;
        InFrame inFrame;
        size_t sps_in_key_frames;  // the track's SPS, per key frame read back
        size_t other_sps;
    };
    const Row rows[] = {
        {"MPEG-TS, frames without sets", 11, "a.ts", InFrame::None, 1, 0},
        {"MPEG-TS, frames that bring them", 11, "b.ts", InFrame::TrackSets, 1, 0},
        {"MP4, frames that bring them", RVMuxerFormatMP4, "c.mp4", InFrame::TrackSets, 0, 0},
        {"Matroska, frames that bring them", RVMuxerFormatMatroska, "d.mkv", InFrame::TrackSets, 0, 0},
        {"MP4, frames with other sets", RVMuxerFormatMP4, "e.mp4", InFrame::OtherSets, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Muxer* m = start(row.file, row.type);
        ASSERT_NE(m, nullptr);
        for (size_t i = 0; i < clip.frames.size(); ++i) {
            H264Frame frame = clip.frames[i];
            if (frame.key && row.inFrame != InFrame::None) {
                const H264Clip& source = row.inFrame == InFrame::TrackSets ? clip : other;
                std::vector<uint8_t> bytes = source.sps;
                bytes.insert(bytes.end(), source.pps.begin(), source.pps.end());
                frame.bytes.insert(frame.bytes.begin(), bytes.begin(), bytes.end());
            }
            ASSERT_EQ(write_video(m, frame, 5000000 + static_cast<int64_t>(i) * 33333),
                      static_cast<int>(frame.bytes.size()));
        }
        muxer_release(m);

        const Probe p = probe_media(path);
        const auto video = packets_of(p, "video");
        ASSERT_EQ(video.size(), clip.frames.size());
        for (size_t i = 0; i < video.size(); ++i) {
            const auto& data = video[i]->data;
            EXPECT_EQ(video[i]->key, clip.frames[i].key) << i;
            const size_t sps = count_of(data, without_start_code(clip.sps));
            EXPECT_EQ(sps, clip.frames[i].key ? row.sps_in_key_frames : 0) << i;
            EXPECT_EQ(count_of(data, without_start_code(clip.pps)) >= 1, sps >= 1) << i;
            EXPECT_EQ(count_of(data, without_start_code(other.sps)), clip.frames[i].key ? row.other_sps : 0) << i;
        }
        if (row.inFrame != InFrame::OtherSets) {
            const ProbedStream* s = p.find("video");
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->decode_errors, 0);
            EXPECT_EQ(s->decoded_frames, s->packets);
        }
    }
}

TEST_F(MuxerTimestampTest, FramesAreTakenOnlyWhileWriting)
{
    path = dir.path("states.mkv");
    Muxer* m = muxer_allocate(path.c_str(), RVMuxerFormatMatroska, "");
    ASSERT_NE(m, nullptr);
    ASSERT_GE(muxer_add_video(m, 0, clip.width, clip.height, 0, clip.sps.data(), static_cast<int>(clip.sps.size()),
                              clip.pps.data(), static_cast<int>(clip.pps.size()), 0),
              0);
    EXPECT_EQ(write_video(m, clip.frames[0], 0), 0) << "before the start";
    ASSERT_EQ(muxer_start(m), 1);
    EXPECT_EQ(muxer_start(m), 0) << "a second start writes nothing";
    EXPECT_GT(write_video(m, clip.frames[0], 0), 0);
    EXPECT_GT(write_video(m, clip.frames[1], 33333), 0);
    EXPECT_EQ(muxer_pause(m), 1);
    EXPECT_EQ(write_video(m, clip.frames[2], 66666), 0) << "while paused";
    ASSERT_EQ(muxer_start(m), 1) << "resumes without a second header";
    EXPECT_GT(write_video(m, clip.frames[2], 66666), 0);
    EXPECT_EQ(muxer_write_frame(m, 7, clip.frames[3].bytes.data(), clip.frames[3].bytes.size(), 99999, 0), 0u)
        << "no such stream";
    muxer_release(m);

    const Probe p = probe_media(path);
    ASSERT_NE(p.find("video"), nullptr);
    EXPECT_EQ(p.find("video")->packets, 3);
    EXPECT_EQ(p.find("video")->decode_errors, 0);
}

// Every picture is written after the one before, whatever its stamp: one equal to the last, one
// that rounds onto or before the last in Matroska's milliseconds, one that goes back.
TEST_F(MuxerTimestampTest, EqualTimeStampsAndOnesThatGoBackMoveOn)
{
    Muxer* m = start("dts.mkv", RVMuxerFormatMatroska);
    ASSERT_NE(m, nullptr);
    // 33600 and 33700 µs are both 34 ms; 20000 goes back.
    const int64_t stamps[] = {0, 33333, 33600, 33600, 33700, 20000, 100000};
    for (size_t i = 0; i < std::size(stamps); ++i)
        write_video(m, clip.frames[i], stamps[i]);
    muxer_release(m);

    const Probe p = probe_media(path);
    const auto video = packets_of(p, "video");
    ASSERT_EQ(video.size(), std::size(stamps));
    for (size_t i = 1; i < video.size(); ++i)
        EXPECT_GT(video[i]->pts, video[i - 1]->pts) << i;  // Matroska keeps no DTS
    EXPECT_EQ(p.find("video")->decoded_frames, p.find("video")->packets);
}

// A sender's clock that strays once moves that frame alone, to just after the one before; one
// that moves for good is followed after a few frames, from where the stream was.
TEST_F(MuxerTimestampTest, AStrayClockCostsAFrameAndAMovedOneIsFollowed)
{
    struct Case {
        const char* name;
        const char* file;
        size_t from, to;          // frames [from, to) are stamped 100,000 s ahead
        int put_after, followed;  // log lines
    };
    const Case cases[] = {{"one stray", "stray.mp4", 30, 31, 1, 0}, {"moved for good", "jump.mp4", 30, 60, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Muxer* m = start(c.file, RVMuxerFormatMP4);
        ASSERT_NE(m, nullptr);
        for (size_t i = 0; i < clip.frames.size(); ++i) {
            const int64_t jump = i >= c.from && i < c.to ? 100000LL * 1000000 : 0;
            EXPECT_EQ(write_video(m, clip.frames[i], 5000000 + static_cast<int64_t>(i) * 33333 + jump),
                      static_cast<int>(clip.frames[i].bytes.size()));
        }
        EXPECT_EQ(muxer_release(m), 1);

        const Probe p = probe_media(path);
        const auto video = packets_of(p, "video");
        EXPECT_EQ(video.size(), clip.frames.size());
        for (size_t i = 1; i < video.size(); ++i)
            EXPECT_GT(video[i]->time, video[i - 1]->time) << i;
        EXPECT_LT(p.duration, 2.5);
        EXPECT_EQ(p.find("video")->decode_errors, 0);
        EXPECT_EQ(log.count("put after it"), c.put_after);
        EXPECT_EQ(log.count("moved"), c.followed);
    }
}

TEST_F(MuxerTimestampTest, PacketsAreInterleavedByTimeWhateverOrderTheyArrive)
{
    Muxer* m = start("interleaved.mkv", RVMuxerFormatMatroska, true);
    ASSERT_NE(m, nullptr);
    // All the sound first, then all the pictures.
    write_sine(m, 0, 2.0);
    for (size_t i = 0; i < clip.frames.size(); ++i)
        write_video(m, clip.frames[i], static_cast<int64_t>(i) * 33333);
    muxer_release(m);

    const Probe p = probe_media(path);
    ASSERT_GT(p.packets.size(), 100u);
    double latest = -1;
    for (const auto& pkt : p.packets) {
        EXPECT_GT(pkt.time, latest - 0.05) << "a packet far behind one written before it";
        latest = std::max(latest, pkt.time);
    }
}

// ---------------------------------------------------------------------------------------------
// Encode mode

TEST(MuxerEncodeTest, RawPicturesBecomeHighProfileH264WithoutBFrames)
{
    TempDir dir;
    const std::string path = dir.path("encoded.mkv");
    Muxer* m = muxer_allocate(path.c_str(), RVMuxerFormatMatroska, "");
    ASSERT_NE(m, nullptr);
    ASSERT_GE(muxer_add_video(m, 1, 320, 240, 500000, nullptr, 0, nullptr, 0, 0), 0);
    ASSERT_EQ(muxer_start(m), 1);
    for (int i = 0; i < 30; ++i) {
        const auto picture = make_yuv_picture(320, 240, i);
        ASSERT_EQ(muxer_write_frame(m, m->video_stream_index, picture.data(), picture.size(), i * 33333, i == 0),
                  picture.size());
    }
    muxer_release(m);

    const Probe p = probe_media(path);
    const ProbedStream* video = p.find("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->codec, "h264");
    EXPECT_EQ(video->profile, FF_PROFILE_H264_HIGH);
    EXPECT_EQ(video->has_b_frames, 0);
    EXPECT_EQ(video->decoded_frames, 30) << "the encoder is drained at the end";
    EXPECT_EQ(video->decode_errors, 0);
}

// ---------------------------------------------------------------------------------------------
// Release, deletion and refusals

TEST(MuxerReleaseTest, ReleaseBeforeStartDeletesOnlyAFileOutputThatItCreated)
{
    LogCapture log;
    TempDir dir;
    const std::string recording = dir.path("unstarted.mp4");
    const std::string live = dir.path("live.ts");
    const std::string handed = dir.path("handed.mp4");
    const int made = muxer_create_file(handed.c_str(), 0600);
    ASSERT_GE(made, 0);

    for (const auto& [path, type, fd] :
         {std::tuple{recording, 3, -1}, std::tuple{live, 10, -1}, std::tuple{handed, 3, made}}) {
        Muxer* m = muxer_allocate(path.c_str(), type, "", nullptr, nullptr, fd);
        ASSERT_NE(m, nullptr) << path;
        ASSERT_TRUE(exists(path));
        muxer_release(m);
    }
    close(made);
    EXPECT_FALSE(exists(recording)) << "an unwritten recording is corrupt";
    EXPECT_TRUE(exists(live)) << "a live output is only reported";
    EXPECT_TRUE(exists(handed)) << "a file made by the caller is the caller's to delete";
    EXPECT_EQ(log.count("with corrupt file"), 3);
    EXPECT_EQ(log.count("Succeed to delete"), 1);
}

// Whatever has the output's name already is never written over or through, a link least of all:
// the output is refused and everything stays as it was.
TEST(MuxerReleaseTest, AnOutputNeverReplacesWhatHasTheNameNorFollowsALink)
{
    TempDir dir;
    const std::string theirs = dir.path("theirs.mp4");
    std::ofstream(theirs) << "keep me";
    const std::string file = dir.path("file.mp4");
    std::ofstream(file) << "keep me";
    const std::string link = dir.path("link.mp4");
    ASSERT_EQ(symlink(theirs.c_str(), link.c_str()), 0);
    const std::string dangling = dir.path("dangling.mp4");
    const std::string nowhere = dir.path("nowhere.mp4");
    ASSERT_EQ(symlink(nowhere.c_str(), dangling.c_str()), 0);

    for (const std::string& path : {file, link, dangling}) {
        int error = 0;
        EXPECT_EQ(muxer_allocate(path.c_str(), RVMuxerFormatMP4, "", &error), nullptr) << path;
        EXPECT_EQ(error, AVERROR(EEXIST)) << path;
    }
    EXPECT_EQ(file_bytes(file), std::vector<char>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_EQ(file_bytes(theirs), std::vector<char>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_FALSE(exists(nowhere)) << "nothing was made through the link";
}

// A file made beforehand is written through the descriptor that made it: a link put at its name
// meanwhile leads nowhere, and the movie is in the file that was made.
TEST(MuxerReleaseTest, AFileMadeBeforehandIsWrittenThroughItsDescriptor)
{
    TempDir dir;
    const std::string path = dir.path("movie.mp4");
    const std::string moved = dir.path("moved.mp4");
    const std::string theirs = dir.path("theirs.mp4");
    std::ofstream(theirs) << "keep me";
    const int made = muxer_create_file(path.c_str(), 0600);
    ASSERT_GE(made, 0);
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(theirs.c_str(), path.c_str()), 0);

    const H264Clip& clip = two_second_clip();
    Muxer* m = muxer_allocate(path.c_str(), RVMuxerFormatMP4, "", nullptr, nullptr, made);
    close(made);
    ASSERT_NE(m, nullptr);
    RunOptions o;
    add_streams_and_start(m, clip, o);
    ASSERT_EQ(write_clip(m, clip, o).video_frames, 60);
    int movie_error = 0;
    EXPECT_EQ(muxer_release(m, nullptr, &movie_error), 1);
    EXPECT_EQ(movie_error, AVERROR(EEXIST)) << "the name is no longer the movie's: it stays fragmented";

    EXPECT_EQ(file_bytes(theirs), std::vector<char>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    const Probe p = probe_media(moved);
    ASSERT_NE(p.find("video"), nullptr);
    EXPECT_EQ(p.find("video")->decoded_frames, 60);
    EXPECT_EQ(p.find("video")->decode_errors, 0);
}

// HLS makes its own files: a file size limit fails their writes, which the output tells, and
// does not end the process.
TEST(MuxerReleaseTest, AFileSizeLimitDoesNotEndTheProcessWritingHls)
{
    TempDir dir;
    const H264Clip& clip = two_second_clip();
    constexpr uint64_t kLimit = 16384;
    int released = 1;
    {
        FileSizeLimit limited(kLimit);
        Muxer* m = muxer_allocate(dir.path("live.m3u8").c_str(), RVMuxerFormatHLS, "");
        ASSERT_NE(m, nullptr);
        RunOptions o;
        o.type = RVMuxerFormatHLS;
        add_streams_and_start(m, clip, o);
        (void)write_clip(m, clip, o);
        released = muxer_release(m);
    }
    EXPECT_EQ(released, AVERROR(EFBIG)) << "a segment met the limit";
    uintmax_t largest = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.dir()))
        largest = std::max(largest, entry.file_size());
    EXPECT_LE(largest, kLimit);
}

TEST(MuxerReleaseTest, RefusesFormatsThatNameOtherOutputs)
{
    LogCapture log;
    TempDir dir;
    for (int type : {7, 8, 9}) {
        const std::string path = dir.path("refused" + std::to_string(type));
        EXPECT_EQ(muxer_allocate(path.c_str(), type, ""), nullptr) << type;
        EXPECT_FALSE(exists(path));
    }
    EXPECT_EQ(log.count("avformat_alloc_output_context2"), 3);
}

TEST(MuxerReleaseTest, AnOutputThatCannotBeOpenedFailsTheAllocation)
{
    LogCapture log;
    TempDir dir;
    EXPECT_EQ(muxer_allocate(dir.path("missing/dir/out.mp4").c_str(), 3, ""), nullptr);
    EXPECT_EQ(log.count("Could not open"), 1);
}

TEST(MuxerReleaseTest, AFileOutputNeverReachesTheNetwork)
{
    // A listening socket that must see no connection.
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(server, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(server, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);

    for (const std::string scheme : {"http", "tcp", "tls"}) {
        const std::string url = scheme + "://127.0.0.1:" + std::to_string(port) + "/out.mp4";
        EXPECT_EQ(muxer_allocate(url.c_str(), 3, ""), nullptr) << url;
    }
    EXPECT_LT(accept(server, nullptr, nullptr), 0) << "nothing connected";
    close(server);
}

TEST(MuxerReleaseTest, ListenersAreReleasedOnceWhenReplacedAndAtRelease)
{
    TempDir dir;
    ListenerCounts first;
    ListenerCounts second;
    Muxer* m = muxer_allocate(dir.path("listener.ts").c_str(), 0, "");
    ASSERT_NE(m, nullptr);
    muxer_set_listener(m, &first, count_event, count_release);
    muxer_set_listener(m, &second, count_event, count_release);
    EXPECT_EQ(first.releases, 1);
    EXPECT_EQ(second.releases, 0);
    muxer_release(m);
    EXPECT_EQ(first.releases, 1);
    EXPECT_EQ(second.releases, 1);
}

// ---------------------------------------------------------------------------------------------
// A stalled output: the writer blocks on a pipe nobody reads yet.

class StalledPipe {
public:
    explicit StalledPipe(std::string path) : path_(std::move(path))
    {
        if (mkfifo(path_.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo");
        reader_ = std::thread([this] {
            const int fd = open(path_.c_str(), O_RDONLY);
            {
                std::unique_lock lock(mutex_);
                cond_.wait(lock, [this] { return open_; });
            }
            char buf[65536];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                data_.insert(data_.end(), buf, buf + n);
            close(fd);
        });
    }
    ~StalledPipe() { finish(); }
    void start_reading()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        cond_.notify_all();
    }
    // Waits for the writer's end and returns what came through.
    const std::vector<uint8_t>& finish()
    {
        start_reading();
        if (reader_.joinable())
            reader_.join();
        return data_;
    }

private:
    std::string path_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool open_ = false;
    std::vector<uint8_t> data_;
};

bool wait_for_log(const LogCapture& log, const std::string& text)
{
    return lumacap_test::pollUntil([&] { return log.count(text) > 0; }, std::chrono::seconds(10));
}

TEST(MuxerStallTest, StopWithABacklogWritesEveryQueuedFrame)
{
    LogCapture log;
    TempDir dir;
    const H264Clip clip = make_h264_clip(320, 240, 30, 30, /*noise=*/true);
    StalledPipe pipe(dir.path("pipe"));
    Muxer* m = muxer_allocate(dir.path("pipe").c_str(), 11, "");
    ASSERT_NE(m, nullptr);
    RunOptions o;
    o.type = 11;
    add_streams_and_start(m, clip, o);
    const RunCounts counts = write_clip(m, clip, o);
    ASSERT_EQ(counts.video_frames, 30);
    ASSERT_GT(packet_queue_stats(&m->queue).nb_packets, 0u) << "the writer is stuck on the pipe";

    std::thread release([m] { muxer_release(m); });
    ASSERT_TRUE(wait_for_log(log, "muxer_release...("));
    pipe.start_reading();
    release.join();
    const std::vector<uint8_t>& bytes = pipe.finish();

    const std::string copy = dir.path("copy.ts");
    std::ofstream(copy, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    const Probe p = probe_media(copy);
    ASSERT_NE(p.find("video"), nullptr);
    ASSERT_NE(p.find("audio"), nullptr);
    EXPECT_EQ(p.find("video")->packets, 30);
    EXPECT_EQ(p.find("video")->decode_errors, 0);
    EXPECT_GE(p.find("audio")->decoded_frames, counts.audio_frames) << "the encoder was drained";
}

TEST(MuxerStallTest, AFullQueueTellsTheListenerOnceAndRefusesFurtherFrames)
{
    TempDir dir;
    StalledPipe pipe(dir.path("pipe"));
    ListenerCounts listener;
    const H264Clip& clip = two_second_clip();
    Muxer* m = muxer_allocate(dir.path("pipe").c_str(), 11, "");
    ASSERT_NE(m, nullptr);
    muxer_set_listener(m, &listener, count_event, count_release);
    RunOptions o;
    add_streams_and_start(m, clip, o);
    ASSERT_GT(write_video(m, clip.frames[0], 0), 0);

    const std::vector<uint8_t> big(1 << 20, 0);  // not a picture: it only fills the queue
    int taken = 0;
    while (taken < 200
           && muxer_write_frame(m, m->video_stream_index, big.data(), big.size(), (taken + 1) * 1000000LL, 0) > 0)
        ++taken;
    EXPECT_GE(taken, 60);
    EXPECT_LT(taken, 200) << "the queue has a cap";
    EXPECT_EQ(muxer_write_frame(m, m->video_stream_index, clip.frames[1].bytes.data(), clip.frames[1].bytes.size(),
                                1000000000, 0),
              0u);
    EXPECT_EQ(listener.events, 1);
    EXPECT_EQ(listener.last_code, kMuxerErrorWrite);
    EXPECT_EQ(listener.last_error, AVERROR(ENOBUFS));

    pipe.start_reading();
    muxer_release(m);
    EXPECT_EQ(listener.releases, 1);
}

// ---------------------------------------------------------------------------------------------
// FFmpeg's own messages

TEST(MuxerLogTest, WarningsAreNotShownButStillDecideWhereTheNextLineStarts)
{
    TempDir dir;
    Muxer* m = muxer_allocate(dir.path("log.ts").c_str(), 0, "");  // installs the callback
    ASSERT_NE(m, nullptr);
    {
        LogCapture log;
        AVFormatContext* oc = m->format_context.get();
        av_log(oc, AV_LOG_WARNING, "hidden warning without newline ");
        av_log(oc, AV_LOG_INFO, "continued\n");
        av_log(oc, AV_LOG_INFO, "own line\n");
        av_log(oc, AV_LOG_VERBOSE, "too detailed\n");
        av_log(oc, AV_LOG_ERROR, "broken\n");
        const std::string all = log.all();
        EXPECT_EQ(all.find("hidden"), std::string::npos);
        EXPECT_EQ(all.find("too detailed"), std::string::npos);
        EXPECT_NE(all.find("Info ] {av_log_android_callback:"), std::string::npos);
        EXPECT_NE(all.find("} continued\n"), std::string::npos) << all;
        EXPECT_NE(all.find("[mpegts @ "), std::string::npos) << all;
        EXPECT_NE(all.find("] own line\n"), std::string::npos) << all;
        EXPECT_NE(all.find("Error] {av_log_android_callback:"), std::string::npos) << all;
    }
    muxer_release(m);
}

// ---- HLS makes every file of its own as the single file is made: new, never through a link

// The names a playlist lists, in order.
std::vector<std::string> playlist_entries(const std::string& path)
{
    std::vector<std::string> names;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            names.push_back(line);
    return names;
}

bool is_link(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

struct HlsTakenName {
    const char* label;
    const char* name;   // in the output's folder
    bool link;          // a link to a file outside the folder; else a file of the user's
    bool before_start;  // there before the run; else put there once the first playlist is in place
};

void PrintTo(const HlsTakenName& row, std::ostream* out)
{
    *out << row.label;
}

class HlsTakenNameTest : public ::testing::TestWithParam<HlsTakenName> {};

// Four seconds are written: the taken name comes up in the middle. Nothing is written into what
// has the name, the output ends with the reason, and the playlist in place plays what came before.
TEST_P(HlsTakenNameTest, NothingOfAnothersIsWrittenAndTheRunEndsWithTheReason)
{
    const HlsTakenName& row = GetParam();
    TempDir dir, outside;
    const H264Clip& clip = two_second_clip();
    const std::string playlist = dir.path("live.m3u8");
    const std::string taken = dir.path(row.name);
    const std::string theirs = row.link ? outside.path("victim") : taken;
    const std::vector<char> their_bytes{'t', 'h', 'e', 'i', 'r', 's'};
    auto take_the_name = [&] {
        std::ofstream(theirs, std::ios::binary)
            .write(their_bytes.data(), static_cast<std::streamsize>(their_bytes.size()));
        if (row.link) {
            ASSERT_EQ(symlink(theirs.c_str(), taken.c_str()), 0) << strerror(errno);
        }
    };
    if (row.before_start)
        take_the_name();

    LogCapture log;
    ListenerCounts counts;
    Muxer* m = muxer_allocate(playlist.c_str(), RVMuxerFormatHLS, "");
    ASSERT_NE(m, nullptr);
    muxer_set_listener(m, &counts, count_event, count_release);
    RunOptions o;
    o.type = RVMuxerFormatHLS;
    add_streams_and_start(m, clip, o);
    (void)write_clip(m, clip, o);
    wait_until_written(m);
    ASSERT_TRUE(exists(playlist)) << "the first segment is listed";
    if (!row.before_start)
        take_the_name();
    o.first_pts += 2000000;
    (void)write_clip(m, clip, o);
    const int released = muxer_release(m);

    EXPECT_EQ(file_bytes(theirs), their_bytes) << "left as it was";
    if (row.link) {
        EXPECT_TRUE(is_link(taken)) << "the link stays where it was put";
    }
    EXPECT_EQ(released, AVERROR(EEXIST)) << "the output is not finished";
    EXPECT_GE(counts.events.load(), 1) << "the run hears of it while it goes on";
    EXPECT_EQ(counts.last_error.load(), AVERROR(EEXIST));
    EXPECT_GE(log.count(std::string(row.name) + " is taken"), 1) << log.all();

    // The playlist in place lists what was written whole before, and that plays.
    const std::vector<std::string> listed = playlist_entries(playlist);
    ASSERT_FALSE(listed.empty());
    int pictures = 0;
    for (const std::string& name : listed) {
        EXPECT_NE(name, row.name);
        const Probe p = probe_media(dir.path(name), "mpegts");
        ASSERT_TRUE(p.opened) << name;
        const ProbedStream* video = p.find("video");
        ASSERT_NE(video, nullptr) << name;
        EXPECT_EQ(video->decode_errors, 0) << name;
        pictures += video->decoded_frames;
    }
    EXPECT_GE(pictures, clip.fps) << "at least the first second";
}

INSTANTIATE_TEST_SUITE_P(
    MuxerHls, HlsTakenNameTest,
    ::testing::Values(HlsTakenName{"UsersFileAtASegmentName", "live1.ts", false, true},
                      HlsTakenName{"LinkAtASegmentName", "live1.ts", true, true},
                      HlsTakenName{"LinkAtTheTemporaryPlaylistName", "live.m3u8.tmp", true, false}),
    [](const ::testing::TestParamInfo<HlsTakenName>& row) { return std::string(row.param.label); });

// Old segments go as the playlist moves on, 16 files staying; a file that has taken a segment's
// name since the segment was written is not the segment, and stays.
TEST(MuxerHlsTest, DeletesOnlyOldSegmentsItMade)
{
    TempDir dir;
    const H264Clip& clip = two_second_clip();
    const std::string playlist = dir.path("live.m3u8");
    Muxer* m = muxer_allocate(playlist.c_str(), RVMuxerFormatHLS, "");
    ASSERT_NE(m, nullptr);
    RunOptions o;
    o.type = RVMuxerFormatHLS;
    add_streams_and_start(m, clip, o);
    (void)write_clip(m, clip, o);
    wait_until_written(m);
    ASSERT_TRUE(exists(dir.path("live0.ts")));
    const std::string mine = dir.path("mine");
    std::ofstream(mine) << "the user's";
    ASSERT_EQ(rename(mine.c_str(), dir.path("live0.ts").c_str()), 0) << strerror(errno);
    for (int second = 2; second < 22; second += 2) {
        o.first_pts += 2000000;
        (void)write_clip(m, clip, o);
    }
    EXPECT_EQ(muxer_release(m), 1);

    EXPECT_EQ(file_bytes(dir.path("live0.ts")), std::vector<char>({'t', 'h', 'e', ' ', 'u', 's', 'e', 'r', '\'', 's'}));
    EXPECT_FALSE(exists(dir.path("live1.ts"))) << "an old segment of the output's own goes";
    int segments = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.dir()))
        if (entry.path().extension() == ".ts" && entry.path().filename() != "live0.ts")
            ++segments;
    EXPECT_EQ(segments, 16);
    const Probe p = probe_media(playlist);
    ASSERT_TRUE(p.opened);
    const ProbedStream* video = p.find("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->decode_errors, 0);
    EXPECT_GE(video->decoded_frames, 2 * clip.fps) << "the playlist's last segments";
}

}  // namespace
