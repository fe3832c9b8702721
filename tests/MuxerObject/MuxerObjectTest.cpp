// The muxer object over file outputs: its tables, the track rules, key frames and its lifecycle,
// with the files read back by libavformat.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <cmath>
#include <string>
#include <vector>

#include "LumacapKit/Muxer/muxer.h"
#include "MediaFixture.h"
#include "MuxerRun.h"
#include "ObjectRun.h"

namespace {

// In H.264 the low five bits of a NAL header byte give its type, and 6 is SEI.
constexpr uint8_t kNalTypeSei = 6;
// A recovery-point SEI: what an encoder may put in front of the picture a decoder starts with.
const std::vector<uint8_t> kRecoveryPointSei{0x06, 0x06, 0x01, 0x84, 0x80};

// Keeps only the packets of video streams, in file order, so an index matches the picture written
// at that index.
std::vector<const ProbedPacket*> video_packets(const Probe& p)
{
    std::vector<const ProbedPacket*> out;
    for (const auto& pkt : p.packets)
        if (p.streams[static_cast<size_t>(pkt.stream)].type == "video")
            out.push_back(&pkt);
    return out;
}

// Starts a video-only object, writes the whole clip at 30 frames per second and stops.
void record_video_only(RVMuxerFFmpeg& muxer, const H264Clip& clip)
{
    ASSERT_TRUE(muxer.start());
    for (size_t i = 0; i < clip.frames.size(); ++i)
        EXPECT_TRUE(muxer.writeVideoStreamData(clip.frames[i].bytes, static_cast<int64_t>(i) * 1000000 / 30));
    ASSERT_TRUE(muxer.stop());
}

// Whole-sequence search, so a parameter set counts only if all of its bytes appear in a row.
bool contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Only the four file formats have their own extension; every other value, including 0 and -1,
// falls back to "ts".
TEST(RVMuxerTest, FormatStringByFormat)
{
    const struct {
        int32_t format;
        const char* text;
    } cases[] = {
        {RVMuxerFormatMatroska, "mkv"},
        {RVMuxerFormatMP4, "mp4"},
        {RVMuxerFormatMOV, "mov"},
        {RVMuxerFormatFLV, "flv"},
        {RVMuxerFormatLiveTS, "ts"},
        {RVMuxerFormatHLS, "ts"},
        {RVMuxerFormatFLVStream, "ts"},
        {0, "ts"},
        {-1, "ts"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(RVMuxer::formatStringByFormat(c.format), c.text) << c.format;
}

// A landscape track (width greater than height) turns 90 degrees more, modulo 360: 270 goes to 0,
// 90 to 180 and 0 to 90. A portrait track keeps what it was given.
TEST(RVMuxerFFmpegTest, LandscapeTracksTurnAQuarterFurtherAndTheFileSaysSo)
{
    const struct {
        int width, height;
        int32_t before, after;
    } cases[] = {
        {320, 240, 270, 0},    // 1280x720-like with 270: back to upright
        {240, 320, 270, 270},  // portrait keeps what it was given
        {320, 240, 90, 180},
        {320, 240, 0, 90},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.before);
        const H264Clip clip = make_h264_clip(c.width, c.height, 30, 5);
        const std::string path =
            dir.path("rotation-" + std::to_string(c.width) + "-" + std::to_string(c.before) + ".mp4");
        auto muxer = RVMuxerFFmpeg::muxerWithType(kRVMuxerTypeVideo, RVMuxerFormatMP4, path);
        ASSERT_NE(muxer, nullptr);
        // Rotation is set before the track is added and read back after, because adding the track
        // is where the turn happens.
        muxer->setVideoRotation(c.before);
        ASSERT_TRUE(
            muxer->addVideoTrackWithVideoParams(c.width, c.height, 0, 0, raw_unit(clip.sps), raw_unit(clip.pps)));
        EXPECT_EQ(muxer->videoRotation(), c.after);
        record_video_only(*muxer, clip);

        const Probe p = probe_media(path);
        ASSERT_NE(p.find("video"), nullptr);
        EXPECT_EQ(p.find("video")->packets, 5);
        // Players turn by the display matrix; compare modulo a full turn.
        const int shown = static_cast<int>(std::lround(p.find("video")->rotation));
        // Compares modulo a full turn: if the file shows -90 and 270 was expected, (-360 % 360 +
        // 360) % 360 gives 0.
        EXPECT_EQ(((shown - c.after) % 360 + 360) % 360, 0) << "file rotation " << shown;
    }
}

TEST(RVMuxerFFmpegTest, TheAvcCRecordGivesTheSameTrack)
{
    TempDir dir;
    const H264Clip clip = make_h264_clip(320, 240, 30, 5);
    const auto sps = raw_unit(clip.sps);
    const auto pps = raw_unit(clip.pps);
    // Builds an AVC decoder configuration record. It starts with version 1 and copies the profile,
    // compatibility and level from SPS bytes 1 to 3, then gives the 4-byte length size and one
    // SPS.
    std::vector<uint8_t> avcC{1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    // Each parameter set is preceded by its 16-bit big-endian length.
    avcC.push_back(static_cast<uint8_t>(sps.size() >> 8));
    avcC.push_back(static_cast<uint8_t>(sps.size()));
    avcC.insert(avcC.end(), sps.begin(), sps.end());
    // Count of PPS entries that follow.
    avcC.push_back(1);
    avcC.push_back(static_cast<uint8_t>(pps.size() >> 8));
    avcC.push_back(static_cast<uint8_t>(pps.size()));
    avcC.insert(avcC.end(), pps.begin(), pps.end());

    const std::string path = dir.path("record.mp4");
    auto muxer = RVMuxerFFmpeg::muxerWithType(kRVMuxerTypeVideo, RVMuxerFormatMP4, path);
    ASSERT_NE(muxer, nullptr);
    muxer->setVideoRotation(270);
    ASSERT_TRUE(muxer->addVideoTrackWithVideoParams(avcC, 0, 0));
    // The dimensions come from the record's SPS, which is 320x240, so 270 turns to 0 as in the
    // width/height form.
    EXPECT_EQ(muxer->videoRotation(), 0) << "the record's 320x240 is landscape";
    record_video_only(*muxer, clip);

    const Probe p = probe_media(path);
    ASSERT_NE(p.find("video"), nullptr);
    EXPECT_EQ(p.find("video")->decoded_frames, 5);
    EXPECT_EQ(p.find("video")->decode_errors, 0);

    auto broken = RVMuxerFFmpeg::muxerWithType(kRVMuxerTypeVideo, RVMuxerFormatMP4, dir.path("broken.mp4"));
    ASSERT_NE(broken, nullptr);
    LogCapture log;
    // A record cut off after four bytes holds no parameter sets; it is refused and the failure is
    // logged once.
    EXPECT_FALSE(broken->addVideoTrackWithVideoParams(std::vector<uint8_t>{1, 0x64, 0, 0x1F}, 0, 0));
    EXPECT_EQ(log.count("muxer_add_video failed!"), 1) << log.all();
}

// Frames whose first NAL unit is an IDR slice or an SEI are key frames and get the parameter
// sets in front; the rest are written as they are. Both ways of handing in video agree.
TEST(RVMuxerFFmpegTest, KeyFramesAreFoundFromTheFirstNalUnit)
{
    // 60 frames, where frame 30 is the next IDR picture, as the assertions below check.
    const H264Clip clip = make_h264_clip(320, 240, 30, 60);
    // The clip's units without encoder SEIs; the first picture gets a recovery-point SEI in
    // front, the second key picture starts with its IDR slice.
    std::vector<std::vector<std::vector<uint8_t>>> units;
    for (const auto& f : clip.frames) {
        auto split = split_nal_units(f.bytes.data(), f.bytes.size());
        // Encoder SEIs are removed, so the first unit of each frame decides its key status on its
        // own.
        std::erase_if(split, [](const auto& u) { return !u.empty() && (u[0] & 0x1F) == kNalTypeSei; });
        units.push_back(std::move(split));
    }
    // Only frame 0 starts with an SEI, so that path is tested apart from the IDR start of frame
    // 30.
    units[0].insert(units[0].begin(), kRecoveryPointSei);
    // Type 5 is an IDR slice and type 1 a non-IDR slice.
    ASSERT_EQ(units[30].front()[0] & 0x1F, 5);
    ASSERT_EQ(units[1].front()[0] & 0x1F, 1);

    const struct {
        const char* way;
        bool nal_list;
    } ways[] = {{"writeVideoData", true}, {"writeVideoStreamData", false}};
    TempDir dir;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.way);
        const std::string path = dir.path(std::string(way.way) + ".ts");
        // Format 0 maps to "ts", matching the file extension.
        auto muxer = RVMuxerFFmpeg::muxerWithType(kRVMuxerTypeVideo, 0, path);
        ASSERT_NE(muxer, nullptr);
        ASSERT_TRUE(
            muxer->addVideoTrackWithVideoParams(clip.width, clip.height, 0, 0, raw_unit(clip.sps), raw_unit(clip.pps)));
        ASSERT_TRUE(muxer->start());
        for (size_t i = 0; i < units.size(); ++i) {
            const int64_t pts = static_cast<int64_t>(i) * 1000000 / 30;
            if (way.nal_list) {
                EXPECT_TRUE(muxer->writeVideoData(units[i], pts));
            } else {
                std::vector<uint8_t> annexB;
                for (const auto& u : units[i]) {
                    // Each unit gets a 4-byte Annex B start code, so both input forms carry the
                    // same units.
                    annexB.insert(annexB.end(), {0, 0, 0, 1});
                    annexB.insert(annexB.end(), u.begin(), u.end());
                }
                EXPECT_TRUE(muxer->writeVideoStreamData(annexB, pts));
            }
        }
        ASSERT_TRUE(muxer->stop());

        const Probe p = probe_media(path);
        const auto video = video_packets(p);
        ASSERT_EQ(video.size(), units.size());
        for (size_t i = 0; i < video.size(); ++i) {
            // Only frames 0 and 30 may be key frames; they alone must carry the SPS and PPS, and
            // every other frame must carry neither.
            const bool key = i == 0 || i == 30;
            EXPECT_EQ(video[i]->key, key) << i;
            EXPECT_EQ(contains(video[i]->data, clip.sps), key) << i;
            EXPECT_EQ(contains(video[i]->data, clip.pps), key) << i;
        }
        EXPECT_EQ(p.find("video")->decode_errors, 0);
    }
}

TEST(RVMuxerFFmpegTest, StartsOnlyWithBothTracksAndStopsOnce)
{
    TempDir dir;
    const H264Clip clip = make_h264_clip(320, 240, 30, 30);
    const std::string path = dir.path("run.mp4");
    LogCapture log;
    NotificationWatch sessions(kBroadcastSessionNotification);
    auto muxer = RVMuxerFFmpeg::muxerWithType(kRVMuxerTypeAll, RVMuxerFormatMP4, path);
    ASSERT_NE(muxer, nullptr);
    EXPECT_EQ(muxer->outURL(), path);

    // Before an audio track exists, the size falls back to 2048 and the call is logged as made in
    // the wrong state.
    EXPECT_EQ(muxer->audioBufferSize(), 2048);
    EXPECT_EQ(log.count("-[RVMuxerFFmpeg audioBufferSize]"), 1);
    EXPECT_EQ(log.count("Called muxer_get_audio_buffer_size in valid state!"), 1);
    EXPECT_FALSE(muxer->start());
    EXPECT_EQ(log.count("NO video track add?"), 1);
    ASSERT_TRUE(
        muxer->addVideoTrackWithVideoParams(clip.width, clip.height, 0, 0, raw_unit(clip.sps), raw_unit(clip.pps)));
    EXPECT_FALSE(muxer->start());
    EXPECT_EQ(log.count("NO audio track add?"), 1);
    ASSERT_TRUE(muxer->addAudioTrackWithDescription(2, 44100.0, 0));
    // 1024 samples times 2 channels times 2 bytes gives 4096.
    EXPECT_EQ(muxer->audioBufferSize(), 1024 * 2 * 2) << "one encoder frame of stereo 16-bit sound";

    const std::vector<uint8_t> silence(4096);
    // Writing before start fails and logs once; it must not start the output.
    EXPECT_FALSE(muxer->writeAudioStreamData(silence)) << "nothing is taken before start";
    EXPECT_EQ(log.count("muxer_write_frame failed!"), 1);

    ASSERT_TRUE(muxer->start());
    EXPECT_EQ(write_object_clip(*muxer, clip), 30);
    EXPECT_TRUE(muxer->pause());
    // start on a paused output resumes it; a start after stop fails below.
    EXPECT_TRUE(muxer->start()) << "a paused output resumes";
    EXPECT_TRUE(muxer->stop());
    // Stop works only once; the second call answers false.
    EXPECT_FALSE(muxer->stop());

    // After stop every call answers false and touches no muxer.
    EXPECT_FALSE(muxer->writeVideoStreamData(clip.frames[0].bytes, 5000000));
    EXPECT_FALSE(muxer->writeAudioData(silence, 5000000));
    EXPECT_FALSE(muxer->writeAudioStreamData(silence));
    EXPECT_FALSE(muxer->start());
    EXPECT_FALSE(muxer->pause());
    EXPECT_EQ(muxer->outURL(), path) << "the properties stay";

    muxer.reset();
    EXPECT_EQ(log.count("-[RVMuxerFFmpeg dealloc]"), 1);
    // Two dealloc lines, one from the derived object and one from its base.
    EXPECT_EQ(log.count("Dealloc!"), 2) << "the object and its base";
    EXPECT_TRUE(sessions.objects().empty()) << "only a live output has a session";

    const Probe p = probe_media(path);
    ASSERT_NE(p.find("video"), nullptr);
    ASSERT_NE(p.find("audio"), nullptr);
    EXPECT_EQ(p.find("video")->packets, 30);
    EXPECT_EQ(p.find("audio")->channels, 2);
}

// Destroying the object without stop must still finish the file. 30 frames at 30 fps give about 1
// s, hence the 0.9 s floor.
TEST(RVMuxerFFmpegTest, DroppingTheObjectClosesTheFile)
{
    TempDir dir;
    const H264Clip clip = make_h264_clip(320, 240, 30, 30);
    const std::string path = dir.path("dropped.mp4");
    {
        auto muxer = RVMuxerFFmpeg::muxerWithType(kRVMuxerTypeAll, RVMuxerFormatMP4, path);
        ASSERT_NE(muxer, nullptr);
        ASSERT_TRUE(add_tracks(*muxer, clip));
        ASSERT_TRUE(muxer->start());
        EXPECT_EQ(write_object_clip(*muxer, clip), 30);
    }
    const Probe p = probe_media(path);
    ASSERT_NE(p.find("video"), nullptr);
    EXPECT_EQ(p.find("video")->packets, 30);
    EXPECT_GT(p.duration, 0.9);
}

TEST(RVMuxerFFmpegTest, CallsForAKindTheObjectDoesNotTakeAreRefused)
{
    TempDir dir;
    const H264Clip clip = make_h264_clip(320, 240, 30, 1);
    const std::vector<uint8_t> pcm(2048);
    const std::vector<std::vector<uint8_t>> units{raw_unit(clip.sps)};
    LogCapture log;

    auto video_only = RVMuxerFFmpeg::muxerWithType(kRVMuxerTypeVideo, RVMuxerFormatMP4, dir.path("video.mp4"));
    ASSERT_NE(video_only, nullptr);
    EXPECT_FALSE(video_only->addAudioTrackWithDescription(1, 44100.0, 0));
    EXPECT_FALSE(video_only->writeAudioData(pcm, 0));
    EXPECT_FALSE(video_only->writeAudioStreamData(pcm));
    // On a video-only object the audio buffer size still answers 2048 and adds no invalid-type
    // line.
    EXPECT_EQ(video_only->audioBufferSize(), 2048);

    auto audio_only = RVMuxerFFmpeg::muxerWithType(kRVMuxerTypeAudio, RVMuxerFormatMP4, dir.path("audio.mp4"));
    ASSERT_NE(audio_only, nullptr);
    EXPECT_FALSE(audio_only->addVideoTrackWithVideoParams(clip.width, clip.height, 0, 0, raw_unit(clip.sps),
                                                          raw_unit(clip.pps)));
    EXPECT_FALSE(audio_only->addVideoTrackWithVideoParams(std::vector<uint8_t>{1, 2, 3}, 0, 0));
    EXPECT_FALSE(audio_only->writeVideoData(units, 0));
    EXPECT_FALSE(audio_only->writeVideoStreamData(clip.frames[0].bytes, 0));
    // Seven calls are refused: three audio calls on the video-only object and four video calls on
    // the audio-only object.
    EXPECT_EQ(log.count("Call with invalid type."), 7) << log.all();

    // The base's forms take records of the platform this object does not read.
    RVMuxer& base = *audio_only;
    // These base forms are called after the count and take values the object does not read; each
    // answers false.
    EXPECT_FALSE(base.addAudioTrackWithDescription(nullptr));
    EXPECT_FALSE(base.addVideoTrackWithVideoParams(std::any{}));
    EXPECT_FALSE(base.writeAudioData(nullptr, 0));
}

// The file may not grow past what it holds when the run ends (as on a disk that has just
// filled up): the trailer cannot be written, and stop says so instead of answering success.
TEST(RVMuxerFFmpegTest, AnOutputWhoseEndCannotBeWrittenStopsWithFalse)
{
    TempDir dir;
    const H264Clip clip = make_h264_clip(320, 240, 30, 30);
    const std::string path = dir.path("full.mp4");
    LogCapture log;
    auto muxer = RVMuxerFFmpeg::muxerWithType(kRVMuxerTypeAll, RVMuxerFormatMP4, path);
    ASSERT_NE(muxer, nullptr);
    ASSERT_TRUE(add_tracks(*muxer, clip));
    ASSERT_TRUE(muxer->start());
    EXPECT_EQ(write_object_clip(*muxer, clip), 30);

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the test
    // process.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
    rlimit limited = before;
    // The limit is set to the current file size, so the trailer written by stop cannot fit.
    limited.rlim_cur = static_cast<rlim_t>(st.st_size);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool stopped = muxer->stop();
    // The limit and the handler are restored right after stop, before any check can return early
    // and leave the process limited.
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(stopped);
    EXPECT_EQ(log.count("the output could not be finished"), 1) << log.all();
    // A stop that failed still ends the run; a second stop answers false.
    EXPECT_FALSE(muxer->stop());
    EXPECT_FALSE(probe_media(path).find("video")) << "a file without its index does not read";
}

TEST(RVMuxerFFmpegTest, AnOutputThatCannotBeOpenedGivesNoObject)
{
    TempDir dir;
    LogCapture log;
    // The parent folder does not exist, so opening the output fails and the factory returns null.
    EXPECT_EQ(RVMuxerFFmpeg::muxerWithType(kRVMuxerTypeAll, RVMuxerFormatMP4, dir.path("missing/folder/out.mp4")),
              nullptr);
    EXPECT_EQ(log.count("muxer_allocate failed!"), 1) << log.all();
    // The half-built object is destroyed, and both its destructor and its base's log a line.
    EXPECT_EQ(log.count("Dealloc!"), 2) << "the half-made object is dropped";
}

}  // namespace
