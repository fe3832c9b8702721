// The live output: muxer → "rlsp" connection → the fake ingest server over real TLS; the frames
// the server received are joined and read back as MPEG-TS by libavformat.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "LumacapKit/Muxer/rlsp_internal.h"
#include "MediaFixture.h"
#include "MuxerRun.h"
#include "rlsp_test_server.h"

namespace {

using rlsp_test::Connection;
using rlsp_test::Script;
using rlsp_test::TestCerts;
using rlsp_test::TestServer;

// Session id that the server scripts hand back; it is also in kSecrets, so TearDown fails the test
// if any log line contains it.
const std::string kSession = "L1veSess10nIdentifier024";  // 24 characters
// Header block given to muxer_allocate; the first test checks that its user-token header arrives
// on the upload connection.
const std::string kBlock =
    "User-Agent: Lumacap/0.6.0\r\nX-Ravo-API-Secret: the-api-secret\r\n"
    "X-Ravo-User-Token: the-user-token\r\n";
// Host and path are kept, but set_test_config points the connection at the local server's port;
// the log checks below match only up to the "?", so the token never has to appear in them.
const std::string kUrl = "rlsp://localhost/live/abc?token=the-broadcast-token";
// Holds kSession's c_str(); this is valid because kSession is defined earlier in the same unit and
// is never changed.
const char* const kSecrets[] = {"the-api-secret", "the-user-token", "the-broadcast-token", kSession.c_str()};

class MuxerLiveTest : public ::testing::Test {
protected:
    // Each test gets a fresh server that presents the localhost certificate, and the connection
    // trusts only the test CA file.
    void SetUp() override
    {
        server = std::make_unique<TestServer>(certs.localhost_cert, certs.localhost_key);
        rlsp::set_test_config({server->port(), certs.ca_file, std::chrono::milliseconds(10)});
    }
    void TearDown() override
    {
        // The config is cleared before the log scan, so a failing check cannot leave the next test
        // aimed at a closed server. The scan then makes every test also assert that no secret was
        // logged.
        rlsp::set_test_config({});
        const std::string all = log.all();
        for (const char* secret : kSecrets)
            EXPECT_EQ(all.find(secret), std::string::npos) << "logged a secret: " << secret;
    }

    // The joined payload of one connection, read back as a file.
    Probe probe_upload(const Connection& c)
    {
        // The frames of one connection are joined and written to a file, and libavformat is forced
        // to read it as MPEG-TS.
        const std::string path = dir.path("upload.ts");
        const auto bytes = c.joined_payload();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
        return probe_media(path, "mpegts");
    }

    // Members are destroyed in reverse order, so the server goes first, while the certificates,
    // the temp dir and the log capture it might use are still alive.
    LogCapture log;
    TempDir dir;
    TestCerts certs;
    std::unique_ptr<TestServer> server;
};

TEST_F(MuxerLiveTest, StreamsAnMpegTsThatFFmpegReadsAndEndsTheSession)
{
    // Both scripts answer with kSession.
    server->set_scripts({{.session = kSession}}, {.session = kSession});
    // 60 frames at 30 fps make a 2 s clip.
    const H264Clip clip = make_h264_clip(320, 240, 30, 60);
    Muxer* m = muxer_allocate(kUrl.c_str(), RVMuxerFormatLiveTS, kBlock.c_str());
    ASSERT_NE(m, nullptr);
    RunOptions o;
    o.type = RVMuxerFormatLiveTS;
    add_streams_and_start(m, clip, o);
    const RunCounts counts = write_clip(m, clip, o);
    ASSERT_EQ(counts.video_frames, 60);
    muxer_release(m);

    // The 2 matches the two connections asserted next: the upload and the terminating one.
    ASSERT_TRUE(server->wait_closed(2));
    const auto connections = server->connections();
    ASSERT_EQ(connections.size(), 2u);
    const Connection& upload = connections[0];
    EXPECT_TRUE(upload.problems.empty());
    EXPECT_EQ(upload.request_line(), "GET /live/abc?token=the-broadcast-token HTTP/1.1");
    // The header block reaches the upload connection, so the server sees the user token there.
    EXPECT_EQ(upload.header("X-Ravo-User-Token"), "the-user-token") << "only the live output gets the header block";
    const Probe p = probe_upload(upload);
    ASSERT_TRUE(p.opened);
    ASSERT_NE(p.find("video"), nullptr);
    ASSERT_NE(p.find("audio"), nullptr);
    EXPECT_EQ(p.find("video")->codec, "h264");
    EXPECT_EQ(p.find("audio")->codec, "aac");
    EXPECT_EQ(p.find("video")->packets, 60);
    EXPECT_EQ(p.find("video")->decode_errors, 0);
    EXPECT_EQ(p.find("audio")->decode_errors, 0);
    // libavformat reports exactly one service_name program tag in the stream.
    EXPECT_EQ(p.program_tags.count("service_name"), 1u);

    // Releasing the muxer opens a second connection that only carries the terminate command for
    // the same session and sends no frames.
    EXPECT_EQ(connections[1].header("X-Ravo-Command"), "TERMINATE");
    EXPECT_EQ(connections[1].header("X-Ravo-Session"), kSession);
    EXPECT_TRUE(connections[1].frames.empty());
    // Exactly one connect line means the upload never had to reconnect.
    EXPECT_EQ(log.count("RLSP connected"), 1);
}

TEST_F(MuxerLiveTest, ReleaseBeforeStartReportsButDeletesNothingAndEndsTheSession)
{
    server->set_scripts({{.session = kSession}}, {.session = kSession});
    Muxer* m = muxer_allocate(kUrl.c_str(), RVMuxerFormatLiveTS, kBlock.c_str());
    ASSERT_NE(m, nullptr);
    muxer_release(m);
    ASSERT_TRUE(server->wait_closed(2));
    EXPECT_EQ(server->connections()[1].header("X-Ravo-Command"), "TERMINATE");
    // Releasing without start is logged as a corrupt output, but for a network URL nothing is
    // deleted.
    EXPECT_EQ(log.count("muxer_release 10:0 with corrupt file rlsp://localhost/live/abc?"), 1) << log.all();
    EXPECT_EQ(log.count("Trying to delete"), 0);
}

TEST_F(MuxerLiveTest, ARefusedConnectionFailsTheAllocation)
{
    // A 401 on the first request fails the whole allocation, so muxer_allocate returns null
    // instead of a half-open muxer.
    server->set_scripts({{.status = 401}});
    EXPECT_EQ(muxer_allocate(kUrl.c_str(), RVMuxerFormatLiveTS, kBlock.c_str()), nullptr);
    EXPECT_EQ(log.count("Could not open 'rlsp://localhost/live/abc?"), 1) << log.all();
}

TEST_F(MuxerLiveTest, ABrokenUploadReachesTheListener)
{
    // The upload drops after a few frames and the server refuses to resume the session.
    server->set_scripts({{.session = kSession, .close_after_frames = 3}, {.status = 403}}, {.status = 403});
    ListenerCounts listener;
    const H264Clip clip = make_h264_clip(320, 240, 30, 60);
    Muxer* m = muxer_allocate(kUrl.c_str(), RVMuxerFormatLiveTS, kBlock.c_str());
    ASSERT_NE(m, nullptr);
    // The listener is set before start, so errors raised while writing reach count_event, and the
    // release callback counts the teardown.
    muxer_set_listener(m, &listener, count_event, count_release);
    RunOptions o;
    o.type = RVMuxerFormatLiveTS;
    add_streams_and_start(m, clip, o);
    // The count is ignored because frames written after the drop may be refused.
    write_clip(m, clip, o);
    muxer_release(m);

    EXPECT_GT(listener.events, 0);
    EXPECT_EQ(listener.last_code, kMuxerErrorWrite);
    // The error code mirrors the server's 403 refusal to resume, not the dropped connection
    // itself.
    EXPECT_EQ(listener.last_error, AVERROR_HTTP_FORBIDDEN);
    EXPECT_EQ(listener.releases, 1);
}

}  // namespace
