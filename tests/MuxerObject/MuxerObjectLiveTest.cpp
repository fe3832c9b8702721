// The muxer object on the live output: object → muxer → "rlsp" → the fake ingest server over
// real TLS, with the notifications the session screen observes.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "LumacapKit/Muxer/rlsp_internal.h"
#include "MediaFixture.h"
#include "MuxerRun.h"
#include "ObjectRun.h"
#include "Polling.h"
#include "rlsp_test_server.h"

namespace {

using rlsp_test::Connection;
using rlsp_test::TestCerts;
using rlsp_test::TestServer;

const std::string kServerSession = "L1veSess10nIdentifier024";
const std::string kBlock = "User-Agent: Lumacap/0.6.0\r\nX-Ravo-User-Token: the-user-token\r\n";
const std::string kUrl = "rlsp://localhost/live/abc?token=the-broadcast-token";

class RVMuxerFFmpegLiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<TestServer>(certs.localhost_cert, certs.localhost_key);
        rlsp::set_test_config({server->port(), certs.ca_file, std::chrono::milliseconds(10)});
    }
    void TearDown() override { rlsp::set_test_config({}); }

    Probe probe_upload(const Connection& c)
    {
        const std::string path = dir.path("upload.ts");
        const auto bytes = c.joined_payload();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
        return probe_media(path, "mpegts");
    }

    TempDir dir;
    TestCerts certs;
    std::unique_ptr<TestServer> server;
};

TEST_F(RVMuxerFFmpegLiveTest, PostsTheSessionOnceAndStreamsWhatFFmpegDecodes)
{
    server->set_scripts({{.session = kServerSession}}, {.session = kServerSession});
    NotificationWatch sessions(kBroadcastSessionNotification);
    NotificationWatch errors(kBroadcastErrorNotification);
    const H264Clip clip = make_h264_clip(320, 240, 30, 60);

    auto muxer = RVMuxerFFmpeg::muxerWithType(kRVMuxerTypeAll, RVMuxerFormatLiveTS, kUrl, kBlock);
    ASSERT_NE(muxer, nullptr);
    // Posted on the creating thread, before the object is handed back.
    const auto posted = sessions.objects();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], "") << "the server's session id is no token to share";

    ASSERT_TRUE(add_tracks(*muxer, clip));
    ASSERT_TRUE(muxer->start());
    EXPECT_EQ(write_object_clip(*muxer, clip), 60);
    EXPECT_TRUE(muxer->stop());
    muxer.reset();

    ASSERT_TRUE(server->wait_closed(2));
    const auto connections = server->connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_TRUE(connections[0].problems.empty());
    EXPECT_EQ(connections[0].header("X-Ravo-User-Token"), "the-user-token");
    const Probe p = probe_upload(connections[0]);
    ASSERT_TRUE(p.opened);
    ASSERT_NE(p.find("video"), nullptr);
    ASSERT_NE(p.find("audio"), nullptr);
    EXPECT_EQ(p.find("video")->packets, 60);
    EXPECT_EQ(p.find("video")->decoded_frames, 60);
    EXPECT_EQ(p.find("video")->decode_errors, 0);
    EXPECT_EQ(p.find("audio")->codec, "aac");
    EXPECT_EQ(p.find("audio")->decode_errors, 0);
    EXPECT_EQ(connections[1].header("X-Ravo-Command"), "TERMINATE");

    EXPECT_EQ(sessions.objects().size(), 1u);
    EXPECT_TRUE(errors.objects().empty());
}

// The upload drops and the server refuses to resume: the error notification arrives without an
// object, and an observer that stops the run from it (as the session screen's recorder does)
// neither deadlocks the writing thread nor races the producer's late writes.
TEST_F(RVMuxerFFmpegLiveTest, ARefusedReconnectPostsTheErrorAndTheObserverMayStop)
{
    server->set_scripts({{.session = kServerSession, .close_after_frames = 3}, {.status = 403}}, {.status = 403});
    const H264Clip clip = make_h264_clip(320, 240, 30, 90);
    auto muxer = RVMuxerFFmpeg::muxerWithType(kRVMuxerTypeAll, RVMuxerFormatLiveTS, kUrl, kBlock);
    ASSERT_NE(muxer, nullptr);

    // Shared with the observer: a late delivery may still run when the test ends.
    struct Stops {
        std::atomic<int> answered_true{0};
        std::atomic<int> done{0};
    };
    auto stops = std::make_shared<Stops>();
    std::weak_ptr<RVMuxerFFmpeg> weak = muxer;
    NotificationWatch errors(kBroadcastErrorNotification, [stops, weak] {
        if (auto strong = weak.lock(); strong && strong->stop())
            stops->answered_true += 1;
        stops->done += 1;
    });
    ASSERT_TRUE(add_tracks(*muxer, clip));
    ASSERT_TRUE(muxer->start());
    write_object_clip(*muxer, clip);

    ASSERT_TRUE(errors.wait_for(1));
    // The first delivery's stop releases the muxer; wait for it (the guard only ends a hang).
    lumacap_test::pollUntil([&] { return stops->done > 0; });
    EXPECT_GE(stops->done, 1) << "an observer stopped the run from the notification";
    EXPECT_EQ(stops->answered_true, 0) << "an upload the server cut off is not finished";
    for (const auto& object : errors.objects())
        EXPECT_EQ(object, "<none>");
    EXPECT_FALSE(muxer->stop());
    EXPECT_FALSE(muxer->writeVideoStreamData(clip.frames[0].bytes, 9000000));
}

}  // namespace
