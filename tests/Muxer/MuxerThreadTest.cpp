// The muxer's threads together: two producers, the writing thread and a release from another
// thread (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <thread>

#include "MediaFixture.h"
#include "MuxerRun.h"

namespace {

// A 30 fps video thread (33333 µs steps from 0) and a 2 s audio thread write into one Matroska
// muxer at the same time. The release then runs on a third thread.
TEST(MuxerThreadTest, TwoProducersTheWriterAndAReleaseFromAnotherThread)
{
    TempDir dir;
    const std::string path = dir.path("threads.mkv");
    const H264Clip clip = make_h264_clip(320, 240, 30, 60);
    Muxer* m = muxer_allocate(path.c_str(), RVMuxerFormatMatroska, "");
    ASSERT_NE(m, nullptr);
    RunOptions o;
    add_streams_and_start(m, clip, o);

    int video_taken = 0;
    int audio_taken = 0;
    std::thread video([&] {
        for (size_t i = 0; i < clip.frames.size(); ++i) {
            const auto& f = clip.frames[i];
            if (muxer_write_frame(m, m->video_stream_index, f.bytes.data(), f.bytes.size(),
                                  static_cast<int64_t>(i) * 33333, f.key)
                == f.bytes.size())
                ++video_taken;
        }
    });
    std::thread audio([&] { audio_taken = write_sine(m, 0, 2.0); });
    video.join();
    audio.join();
    // The release thread is joined at once, so the probe below reads a finished file.
    std::thread([m] { muxer_release(m); }).join();

    EXPECT_EQ(video_taken, 60);
    const Probe p = probe_media(path);
    ASSERT_NE(p.find("video"), nullptr);
    ASSERT_NE(p.find("audio"), nullptr);
    EXPECT_EQ(p.find("video")->packets, 60);
    // At least as many audio frames must decode as were taken; the check allows the file to hold
    // more.
    EXPECT_GE(p.find("audio")->decoded_frames, audio_taken);
}

}  // namespace
