// The live connection end to end against the fake ingest server over real TLS on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LumacapKit/Muxer/rlsp.h"
#include "LumacapKit/Muxer/rlsp_internal.h"
#include "rlsp_test_server.h"

#include <openssl/sha.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

using namespace rlsp_test;

namespace {

// The fake server hands out this session on the first connection; it is then expected in
// rlsp_session, in X-Ravo-Session on reconnects and closing handshakes, and as an abbreviated
// "S3ss..." in log lines.
const std::string kSession = "S3ss10nIdentifier0000042";  // 24 characters
// Passed as the "headers" option and expected byte for byte after the Host line of every request,
// so the library must forward it unchanged and in this order. Three of its values are listed in
// kSecrets.
const std::string kBlock =
    "User-Agent: Lumacap/0.6.0\r\nAccept: */*\r\nX-Ravo-API-Key: the-api-key\r\n"
    "X-Ravo-API-Secret: the-api-secret\r\nX-Ravo-User-ID: 42\r\nX-Ravo-User-Token: the-user-token\r\n";
// The URL's port is never used; its query carries the broadcast's token.
const std::string kUrl = "rlsp://localhost:8080/live/abc?token=the-broadcast-token";
// TearDown fails a test if any captured log line contains one of these. The last entry is the
// first 17 characters of kSession, so the four-character "S3ss..." form passes but a log line with
// the whole session does not.
const char* const kSecrets[] = {"the-api-secret", "the-user-token", "the-broadcast-token", "the-api-key",
                                "S3ss10nIdentifier"};

// The log callback gets no pointer of the test's own, so the captured lines live in statics; the
// mutex covers log calls from threads other than the test's.
struct LogCapture {
    static std::mutex mutex;
    static std::vector<std::pair<int, std::string>> lines;

    static void callback(void*, int level, const char* fmt, va_list args)
    {
        // Longer messages are cut to 2047 characters plus the terminating zero, and only that
        // prefix is kept.
        char text[2048];
        vsnprintf(text, sizeof text, fmt, args);
        std::lock_guard lock(mutex);
        // The level is stored but count_lines ignores it; only the text is matched.
        lines.emplace_back(level, text);
    }
    static std::vector<std::pair<int, std::string>> take()
    {
        std::lock_guard lock(mutex);
        // Swapping in an empty vector means each take returns only what was logged since the
        // previous take, which is how SetUp drops earlier output and each case of a loop checks
        // only its own lines.
        return std::exchange(lines, {});
    }
};
std::mutex LogCapture::mutex;
std::vector<std::pair<int, std::string>> LogCapture::lines;

// Counts lines that contain part, not occurrences, so a line holding it twice counts once. Callers
// end part with "\n" where they need the whole tail of a message to match.
int count_lines(const std::vector<std::pair<int, std::string>>& lines, const std::string& part)
{
    int n = 0;
    for (const auto& [level, text] : lines)
        n += text.find(part) != std::string::npos;
    return n;
}

// Write i is `size` bytes, each byte (i + position) & 0xff after a 4-byte index, so a frame shows
// which write it came from and whether it arrived whole.
std::vector<uint8_t> numbered_write(uint32_t i, size_t size)
{
    // Example for i = 3, size = 6: the fill gives 3,4,5,6,7,8, then the first four bytes become i
    // little-endian, giving 3,0,0,0,7,8. Size 0 gives an empty write; sizes under 4 keep only the
    // low bytes of i.
    std::vector<uint8_t> out(size);
    for (size_t k = 0; k < size; ++k)
        out[k] = static_cast<uint8_t>(i + k);
    for (size_t k = 0; k < 4 && k < size; ++k)
        out[k] = static_cast<uint8_t>(i >> (8 * k));
    return out;
}

// Inverse of numbered_write's header: reads payload bytes 0 to 3 little-endian. The payload must
// hold at least four bytes, which the 1000-byte writes it is used on do.
uint32_t write_index(const Frame& f)
{
    uint32_t i = 0;
    for (size_t k = 0; k < 4; ++k)
        i |= static_cast<uint32_t>(f.payload[k]) << (8 * k);
    return i;
}

// Handed to rlsp_open as its interrupt callback; a nonzero return asks rlsp to stop. The flag is
// atomic because stopper threads set it while the test thread is inside rlsp calls.
struct Interrupt {
    std::atomic<bool> stop{false};
    static int callback(void* opaque) { return static_cast<Interrupt*>(opaque)->stop.load() ? 1 : 0; }
};

class RlspConnection : public ::testing::Test {
protected:
    // Debug level is needed because several expected lines, such as the parsed URL and HOST lines,
    // are looked for in the capture; the take drops anything logged before this test.
    void SetUp() override
    {
        av_log_set_callback(&LogCapture::callback);
        av_log_set_level(AV_LOG_DEBUG);
        LogCapture::take();
    }
    void TearDown() override
    {
        // The test config is cleared so no later test keeps this server's port. The default log
        // callback is restored before the final take, so nothing is appended while the lines are
        // checked for secrets.
        rlsp::set_test_config({});
        av_log_set_callback(av_log_default_callback);
        av_log_set_level(AV_LOG_INFO);
        const auto lines = LogCapture::take();
        for (const auto& [level, text] : lines)
            for (const char* secret : kSecrets)
                EXPECT_EQ(text.find(secret), std::string::npos) << "logged a secret: " << text;
    }

    // The server must exist before the config is set, since its port goes into the config; wait
    // fills the config's third field, which the sixty-attempt test sets to zero.
    std::unique_ptr<TestServer> start_server(const std::string& cert, const std::string& key,
                                             std::chrono::milliseconds wait = std::chrono::milliseconds(1000))
    {
        auto server = std::make_unique<TestServer>(cert, key);
        rlsp::set_test_config({server->port(), certs.ca_file, wait});
        return server;
    }

    // Every call uses the fixture's interrupt, so a stopper thread can end the open. rlsp_open
    // must remove each option it consumes, both headers and timeout, leaving the dictionary empty.
    int open(RLSPContext** ctx, const std::string& url = kUrl, const char* timeout = "3000000")
    {
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "headers", kBlock.c_str(), 0);
        av_dict_set(&opts, "timeout", timeout, 0);
        AVIOInterruptCB cb{&Interrupt::callback, &interrupt};
        const int r = rlsp_open(ctx, url.c_str(), &cb, &opts);
        EXPECT_EQ(av_dict_count(opts), 0) << "rlsp takes its own options";
        av_dict_free(&opts);
        return r;
    }

    TestCerts certs;
    Interrupt interrupt;
};

// One write that the server takes before it drops the connection, then writes until one fails:
// the first after the drop may vanish into the closed connection. Returns that failure.
int write_after_drop(RLSPContext* rlsp, const TestServer& server)
{
    // The first 100-byte write must get through; wait_closed(1) then waits for the server to drop
    // that connection. Up to 99 more writes follow, stopping at the first negative result. If all
    // succeed, 0 comes back and callers expecting an error fail.
    EXPECT_EQ(rlsp_write(rlsp, numbered_write(0, 100)), 100);
    EXPECT_TRUE(server.wait_closed(1));
    int result = 0;
    for (int i = 1; i < 100 && result >= 0; ++i)
        result = rlsp_write(rlsp, numbered_write(static_cast<uint32_t>(i), 100));
    return result;
}

// Header order is fixed: upgrade headers, then the session only if non-empty, TERMINATE only for a
// closing handshake, then Host. Host is always localhost:443, not the URL's 8080 nor the test
// port, then kBlock and the blank line.
std::string expected_request(const std::string& path, const std::string& session, bool terminating)
{
    std::string r = "GET " + path + " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Protocol: rlsp\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: bHVtYWNhcC1saXZlLWtleQ==\r\n";
    if (!session.empty())
        r += "X-Ravo-Session: " + session + "\r\n";
    if (terminating)
        r += "X-Ravo-Command: TERMINATE\r\n";
    return r + "Host: localhost:443\r\n" + kBlock + "\r\n";
}

}  // namespace

// The first set_scripts list covers connections in order; the second script covers every later
// one, here the closing handshake.
TEST_F(RlspConnection, SendsVerifiedUpgradeFramesAndTerminatesAtClose)
{
    auto server = start_server(certs.localhost_cert, certs.localhost_key);
    server->set_scripts({{.session = kSession}}, {.session = kSession});
    RLSPContext* rlsp = nullptr;
    ASSERT_EQ(open(&rlsp), 0);
    EXPECT_EQ(rlsp_session(rlsp), kSession);

    std::vector<uint8_t> sent;
    // Sizes sit on both sides of the WebSocket length encodings (125/126 and 65535/65536), plus a
    // large write and an empty one. Frame count: five single frames, then 2 for 65536, 4 for
    // 200000 and 1 for 0, making 12.
    for (size_t size : {1, 125, 126, 32768, 65535, 65536, 200000, 0}) {
        const auto data = numbered_write(static_cast<uint32_t>(size), size);
        EXPECT_EQ(rlsp_write(rlsp, data), static_cast<int>(size));
        sent.insert(sent.end(), data.begin(), data.end());
    }
    // Closing sets the caller's pointer to null and makes the second connection, the TERMINATE
    // handshake, before returning.
    EXPECT_EQ(rlsp_close(&rlsp), 0);
    EXPECT_EQ(rlsp, nullptr);
    ASSERT_TRUE(server->wait_closed(2));

    const auto cs = server->connections();
    ASSERT_EQ(cs.size(), 2u) << "the stream and one closing handshake";
    // The TLS server name comes from the URL's host, not from the loopback address actually
    // dialled.
    EXPECT_EQ(cs[0].sni, "localhost");
    EXPECT_EQ(cs[0].request, expected_request("/live/abc?token=the-broadcast-token", "", false));
    EXPECT_TRUE(cs[0].problems.empty()) << cs[0].problems.front();
    EXPECT_EQ(cs[0].joined_payload(), sent);
    EXPECT_EQ(cs[0].frames.size(), 12u) << "65536 and 200000 bytes go out as 2 and 4 frames, nothing as one";
    EXPECT_EQ(cs[1].request, expected_request("/live/abc?token=the-broadcast-token", kSession, true));
    EXPECT_TRUE(cs[1].frames.empty());

    const auto lines = LogCapture::take();
    // Both the stream and the closing handshake log these once each; the query is logged as "?..."
    // so the broadcast token stays out of the log.
    EXPECT_EQ(count_lines(lines, "RLSP parsed URL localhost:443/live/abc?...\n"), 2);
    EXPECT_EQ(count_lines(lines, "RLSP HOST localhost:443\n"), 2);
    EXPECT_EQ(count_lines(lines, "RLSP session S3ss... termination hack begin\n"), 1);
    EXPECT_EQ(count_lines(lines, "RLSP session S3ss... termination hack end 0\n"), 1);
}

TEST_F(RlspConnection, WritesThroughACustomIoContext)
{
    // The 100000 bytes pass through a 32768-byte buffer, so rlsp_avio_write is called several
    // times by avio's flushes; the joined payload shows they arrive whole and in order.
    auto server = start_server(certs.localhost_cert, certs.localhost_key);
    server->set_scripts({{.session = kSession}});
    RLSPContext* rlsp = nullptr;
    ASSERT_EQ(open(&rlsp), 0);
    constexpr int kBufferSize = 32768;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
    AVIOContext* pb = avio_alloc_context(buffer, kBufferSize, 1, rlsp, nullptr, rlsp_avio_write, nullptr);
    const auto data = numbered_write(7, 100000);
    avio_write(pb, data.data(), static_cast<int>(data.size()));
    avio_flush(pb);
    EXPECT_EQ(pb->error, 0);
    // rlsp is closed before the AVIOContext is freed; the context only holds it as its opaque
    // pointer. The buffer is freed through pb->buffer because avio may have replaced the one
    // allocated above.
    rlsp_close(&rlsp);
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    ASSERT_TRUE(server->wait_closed(1));
    EXPECT_EQ(server->connections()[0].joined_payload(), data);
}

TEST_F(RlspConnection, ServerDropIsSurvivedAndTheSessionResumesTheStream)
{
    auto server = start_server(certs.localhost_cert, certs.localhost_key);
    // The first connection closes after 5 frames, the second accepts the session, and the default
    // script answers the closing handshake.
    server->set_scripts({{.session = kSession, .close_after_frames = 5}, {.session = kSession}}, {.session = kSession});
    RLSPContext* rlsp = nullptr;
    ASSERT_EQ(open(&rlsp), 0);
    std::vector<std::pair<int, int>> told;  // (connected, error), in order
    rlsp_set_connection_callback(
        rlsp,
        [](void* opaque, int connected, int error) {
            static_cast<std::vector<std::pair<int, int>>*>(opaque)->emplace_back(connected, error);
        },
        &told);
    // kFirst equals close_after_frames, so all five first writes reach cs[0] before the drop.
    constexpr uint32_t kFirst = 5, kTotal = 60;
    for (uint32_t i = 0; i < kFirst; ++i)
        ASSERT_EQ(rlsp_write(rlsp, numbered_write(i, 1000)), 1000);
    ASSERT_TRUE(server->wait_closed(1));
    // Writes into the closed connection: the first may vanish into it, a later one fails and the
    // connection comes back with the session.
    for (uint32_t i = kFirst; i < kTotal; ++i)
        ASSERT_EQ(rlsp_write(rlsp, numbered_write(i, 1000)), 1000) << i;
    rlsp_close(&rlsp);
    ASSERT_TRUE(server->wait_closed(3));

    const auto cs = server->connections();
    ASSERT_EQ(cs.size(), 3u);
    EXPECT_FALSE(cs[0].has_header("X-Ravo-Session"));
    EXPECT_EQ(cs[1].header("X-Ravo-Session"), kSession);
    EXPECT_FALSE(cs[1].has_header("X-Ravo-Command"));
    EXPECT_EQ(cs[2].header("X-Ravo-Command"), "TERMINATE");
    ASSERT_EQ(cs[0].frames.size(), kFirst);
    for (uint32_t i = 0; i < kFirst; ++i)
        EXPECT_EQ(cs[0].frames[i].payload, numbered_write(i, 1000));
    // The resumed stream is whole writes, in order, up to the last one.
    ASSERT_FALSE(cs[1].frames.empty());
    // Writes sent between the drop and the failing one are lost. For example, if the second
    // connection starts at write 6, it must hold exactly 54 frames, writes 6 to 59, each whole.
    const uint32_t resumed_at = write_index(cs[1].frames.front());
    EXPECT_GE(resumed_at, kFirst);
    ASSERT_EQ(cs[1].frames.size(), kTotal - resumed_at);
    for (uint32_t i = resumed_at; i < kTotal; ++i)
        EXPECT_EQ(cs[1].frames[i - resumed_at].payload, numbered_write(i, 1000));

    const auto lines = LogCapture::take();
    EXPECT_EQ(count_lines(lines, "RLSP S3ss... reconnecting 1...\n"), 1);
    EXPECT_EQ(count_lines(lines, "RLSP S3ss... reconnect successful 1\n"), 1);
    // The owner heard it go once and come back once; the closing handshake is no reconnect.
    ASSERT_EQ(told.size(), 2u);
    // First report: disconnected with a negative error; second: connected with error 0.
    EXPECT_EQ(told[0].first, 0);
    EXPECT_LT(told[0].second, 0);
    EXPECT_EQ(told[1], std::make_pair(1, 0));
}

TEST_F(RlspConnection, RefusedReconnectReachesTheCallerWithoutFurtherAttempts)
{
    auto server = start_server(certs.localhost_cert, certs.localhost_key);
    // The reconnect and every later connection get 403, so the refusal must come back as the
    // write's result and no further attempt is made.
    server->set_scripts({{.session = kSession, .close_after_frames = 1}, {.status = 403}}, {.status = 403});
    RLSPContext* rlsp = nullptr;
    ASSERT_EQ(open(&rlsp), 0);
    const int result = write_after_drop(rlsp, *server);
    EXPECT_EQ(result, AVERROR_HTTP_FORBIDDEN);
    EXPECT_EQ(server->connections().size(), 2u) << "one refused reconnect, nothing more";
    rlsp_close(&rlsp);
}

TEST_F(RlspConnection, DropWithoutSessionFailsAtOnce)
{
    auto server = start_server(certs.localhost_cert, certs.localhost_key);
    // Without a session the drop cannot be resumed: rlsp_session is empty, the write fails with
    // EIO, and close sends no TERMINATE.
    server->set_scripts({{.close_after_frames = 1}});
    RLSPContext* rlsp = nullptr;
    ASSERT_EQ(open(&rlsp), 0);
    EXPECT_EQ(rlsp_session(rlsp), "");
    const int result = write_after_drop(rlsp, *server);
    EXPECT_EQ(result, AVERROR(EIO));
    rlsp_close(&rlsp);
    EXPECT_EQ(server->connections().size(), 1u) << "no reconnect and no closing handshake";
    EXPECT_EQ(count_lines(LogCapture::take(), "reconnecting"), 0);
}

// Both certificates fail verification against the CA: one self-signed, one for another host name.
// http_bytes of zero shows the request, with its secret headers, was never sent. The open fails
// and leaves rlsp null.
TEST_F(RlspConnection, UntrustedOrMisnamedCertificateGetsNoByteOfTheRequest)
{
    struct Case {
        const char* name;
        std::string cert, key;
    };
    const Case cases[] = {
        {"self-signed", certs.self_cert, certs.self_key},
        {"another name", certs.other_cert, certs.other_key},
    };
    for (const auto& c : cases) {
        auto server = start_server(c.cert, c.key);
        server->set_scripts({}, {.session = kSession});
        RLSPContext* rlsp = nullptr;
        EXPECT_EQ(open(&rlsp), AVERROR(EIO)) << c.name;
        EXPECT_EQ(rlsp, nullptr);
        ASSERT_TRUE(server->wait_closed(1)) << c.name;
        const auto cs = server->connections();
        ASSERT_EQ(cs.size(), 1u) << c.name;
        EXPECT_FALSE(cs[0].handshake_ok) << c.name;
        EXPECT_EQ(cs[0].http_bytes, 0u) << c.name;
        EXPECT_EQ(count_lines(LogCapture::take(), "RLSP certificate of localhost refused"), 1) << c.name;
    }
}

// The first block follows a relative 302 Location to a new path, and the TERMINATE goes to that
// path too. The second refuses an absolute Location naming another host. The third shows the host
// check ignores case: "LOCALHOST" is followed until the limit.
TEST_F(RlspConnection, RedirectsStayOnTheHost)
{
    auto server = start_server(certs.localhost_cert, certs.localhost_key);
    {
        server->set_scripts({{.status = 302, .extra_headers = {"Location: /other?k=2"}}, {.session = kSession}});
        RLSPContext* rlsp = nullptr;
        ASSERT_EQ(open(&rlsp), 0);
        rlsp_close(&rlsp);
        ASSERT_TRUE(server->wait_closed(3));
        const auto cs = server->connections();
        EXPECT_EQ(cs[0].request_line(), "GET /live/abc?token=the-broadcast-token HTTP/1.1");
        EXPECT_EQ(cs[1].request, expected_request("/other?k=2", "", false));
        EXPECT_EQ(cs[2].request, expected_request("/other?k=2", kSession, true)) << "the session ends where it lives";
    }
    {
        auto other = start_server(certs.localhost_cert, certs.localhost_key);
        other->set_scripts({{.status = 301, .extra_headers = {"Location: rlsp://other.example/live"}}});
        RLSPContext* rlsp = nullptr;
        EXPECT_EQ(open(&rlsp), AVERROR(EIO));
        ASSERT_TRUE(other->wait_closed(1));
        EXPECT_EQ(other->connections().size(), 1u);
        EXPECT_EQ(count_lines(LogCapture::take(), "RLSP redirect to another host refused\n"), 1);
    }
    {
        auto loop = start_server(certs.localhost_cert, certs.localhost_key);
        loop->set_scripts({}, {.status = 307, .extra_headers = {"Location: rlsp://LOCALHOST/again"}});
        RLSPContext* rlsp = nullptr;
        EXPECT_EQ(open(&rlsp), AVERROR(EIO));
        ASSERT_TRUE(loop->wait_closed(9));
        // Nine connections are the original plus eight followed redirects; the ninth 307 reply
        // fails the open.
        EXPECT_EQ(loop->connections().size(), 9u) << "eight redirects are followed, the ninth fails";
    }
}

TEST_F(RlspConnection, RefusalsAndOddRepliesFailTheOpen)
{
    struct Case {
        int status;
        int error;
    };
    // A 200 reply, even one carrying a session, is not taken as an upgrade and fails with EIO,
    // like the other statuses here.
    const Case cases[] = {
        {401, AVERROR_HTTP_UNAUTHORIZED}, {404, AVERROR_HTTP_NOT_FOUND}, {418, AVERROR_HTTP_OTHER_4XX},
        {503, AVERROR_HTTP_SERVER_ERROR}, {200, AVERROR(EIO)},
    };
    for (const auto& c : cases) {
        auto server = start_server(certs.localhost_cert, certs.localhost_key);
        server->set_scripts({{.status = c.status, .session = kSession}});
        RLSPContext* rlsp = nullptr;
        EXPECT_EQ(open(&rlsp), c.error) << c.status;
        EXPECT_EQ(rlsp, nullptr);
    }
}

TEST_F(RlspConnection, SilentServerFailsTheOpenAfterTheTimeout)
{
    auto server = start_server(certs.localhost_cert, certs.localhost_key);
    server->set_scripts({{.silent = true}});
    RLSPContext* rlsp = nullptr;
    // A smaller timeout than the default keeps the test short while the silent server never
    // answers.
    EXPECT_EQ(open(&rlsp, kUrl, "200000"), AVERROR(EIO));
    EXPECT_EQ(rlsp, nullptr);
}

// A hostile ingest holds the upgrade reply open: it trickles header lines without end, or brings
// more lines than any reply needs. The open fails with a line saying why, or ends at once when
// its owner stops.
TEST_F(RlspConnection, AnUpgradeReplyThatNeverEndsFailsTheOpen)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        Script script;
        std::chrono::milliseconds deadline;  // for the whole reply
        bool stop;                           // the owner stops once the request has arrived
        int error;
        const char* says;
    };
    // Trickled lines every 200ms outlast a 500ms deadline. 150 filler headers exceed the 100-line
    // limit well within a long deadline. In the third case only the owner's stop can end the open,
    // which then fails with AVERROR_EXIT.
    const Case cases[] = {
        {"trickled past the deadline", {.trickle = 200ms}, 500ms, false, AVERROR(EIO), "reply not complete in time"},
        {"too many lines",
         {.session = kSession, .extra_headers = std::vector<std::string>(150, "X-Filler: 1")},
         600000ms,
         false,
         AVERROR(EIO),
         "reply has more than 100 lines"},
        {"stopped by its owner", {.trickle = 200ms}, 600000ms, true, AVERROR_EXIT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = std::make_unique<TestServer>(certs.localhost_cert, certs.localhost_key);
        // The fourth config field is the deadline for the whole upgrade reply.
        rlsp::set_test_config({server->port(), certs.ca_file, std::chrono::milliseconds(1000), c.deadline});
        server->set_scripts({c.script});
        // The interrupt is a fixture member shared by all cases, so a previous case's stop must be
        // cleared.
        interrupt.stop = false;
        // For cases without stop the thread ends at once; otherwise it sets stop only once the
        // server has seen the whole request.
        std::thread stopper([&] {
            if (c.stop && server->wait_until([](const std::vector<Connection>& cs) {
                    return !cs.empty() && !cs[0].request.empty();
                }))
                interrupt.stop = true;
        });
        RLSPContext* rlsp = nullptr;
        EXPECT_EQ(open(&rlsp), c.error);
        stopper.join();
        EXPECT_EQ(rlsp, nullptr);
        rlsp_close(&rlsp);
        // The stop case logs no reason to check, so its says is empty.
        if (*c.says) {
            EXPECT_EQ(count_lines(LogCapture::take(), c.says), 1);
        }
    }
}

TEST_F(RlspConnection, ReconnectingEndsAfterSixtyAttempts)
{
    // A zero wait lets the sixty failed reconnects run without delay.
    auto server = start_server(certs.localhost_cert, certs.localhost_key, std::chrono::milliseconds(0));
    server->set_scripts({{.session = kSession, .close_after_frames = 1}}, {.status = 503});
    RLSPContext* rlsp = nullptr;
    ASSERT_EQ(open(&rlsp), 0);
    const int result = write_after_drop(rlsp, *server);
    EXPECT_EQ(result, AVERROR(EIO));
    // 61 connections are the original plus 60 reconnect attempts; the 40 "failed" and 20 "again"
    // lines add up to those 60.
    ASSERT_TRUE(server->wait_closed(61));
    EXPECT_EQ(server->connections().size(), 61u);
    // After the attempts run out, a later write fails at once without dialling again.
    EXPECT_EQ(rlsp_write(rlsp, numbered_write(1, 100)), AVERROR(EIO)) << "the count only restarts after success";
    EXPECT_EQ(server->connections().size(), 61u);
    const auto lines = LogCapture::take();
    EXPECT_EQ(count_lines(lines, "reconnect failed"), 40);
    EXPECT_EQ(count_lines(lines, "reconnect again"), 20);
    EXPECT_EQ(count_lines(lines, "RLSP S3ss... reconnecting 60...\n"), 1);
    rlsp_close(&rlsp);
}

TEST_F(RlspConnection, StopDuringAReconnectStormEndsTheWrite)
{
    auto server = start_server(certs.localhost_cert, certs.localhost_key);
    server->set_scripts({{.session = kSession, .close_after_frames = 1}}, {.status = 503});
    RLSPContext* rlsp = nullptr;
    ASSERT_EQ(open(&rlsp), 0);
    std::thread stopper([&] {
        // Stop is set once the first reconnect attempt has been refused and closed, so it lands
        // during the wait before the next attempt.
        server->wait_until([](const std::vector<Connection>& cs) { return cs.size() >= 2 && cs[1].closed; });
        interrupt.stop = true;
    });
    const int result = write_after_drop(rlsp, *server);
    stopper.join();
    EXPECT_EQ(result, AVERROR_EXIT);
    EXPECT_LT(server->connections().size(), 5u) << "the wait after the first failed attempt was cut short";
    rlsp_close(&rlsp);
}

// Production's port: inside a private network namespace the server can take 443 itself.
TEST_F(RlspConnection, ConnectsToPort443)
{
    // Outside the namespace, the test re-runs itself under unshare with only this test selected.
    // Inside, the variable is set and the real body runs. Loopback must be brought up because a
    // new network namespace starts with it down.
    if (getenv("RLSP_IN_NAMESPACE") == nullptr) {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a private network namespace";
        const std::string self = std::filesystem::read_symlink("/proc/self/exe");
        const std::string command = "unshare -n sh -c 'ip link set lo up && RLSP_IN_NAMESPACE=1 " + self
                                    + " --gtest_filter=RlspConnection.ConnectsToPort443'";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
        return;
    }
    TestServer server(certs.localhost_cert, certs.localhost_key, 443);
    server.set_scripts({{.session = kSession}}, {.session = kSession});
    // Only the CA file is set, so rlsp dials its own port, 443.
    rlsp::set_test_config({.ca_file = certs.ca_file});
    RLSPContext* rlsp = nullptr;
    ASSERT_EQ(open(&rlsp), 0);
    EXPECT_EQ(rlsp_write(rlsp, numbered_write(1, 1000)), 1000);
    rlsp_close(&rlsp);
    ASSERT_TRUE(server.wait_closed(2));
    EXPECT_EQ(server.connections()[0].joined_payload(), numbered_write(1, 1000));
    // connections()[1] is the closing handshake.
    EXPECT_EQ(server.connections()[1].header("X-Ravo-Command"), "TERMINATE");
}

namespace {

// The "ws" package's server under Node, as an independent judge of the wire format.
class WsPeer {
public:
    // The child's stdout is the pipe's write end, and its environment holds only NODE_PATH. The
    // parent closes its copy of the write end so line() sees end of file once the child exits. If
    // the pipe fails, both fields keep their defaults and line() returns "".
    WsPeer(const std::string& cert, const std::string& key, const std::string& session)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const char* argv[] = {"node", RLSP_WS_PEER, cert.c_str(), key.c_str(), session.c_str(), nullptr};
        const char* envp[] = {"NODE_PATH=/usr/share/nodejs", nullptr};
        if (posix_spawnp(&pid_, "node", &actions, nullptr, const_cast<char* const*>(argv),
                         const_cast<char* const*>(envp))
            != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    // The child is stopped and reaped before its pipe is closed.
    ~WsPeer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_)
            fclose(out_);
    }
    // The next line the peer prints ("" when it has ended).
    std::string line()
    {
        // Lines longer than 4095 characters come back in pieces.
        char buf[4096];
        return out_ && fgets(buf, sizeof buf, out_) ? std::string(buf) : std::string();
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

// 32 digest bytes become 64 lowercase hex digits, the form the peer prints.
std::string sha256_hex(const std::vector<uint8_t>& data)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    std::string hex;
    for (unsigned char b : digest) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

}  // namespace

TEST_F(RlspConnection, IndependentWebSocketServerAcceptsTheStream)
{
    if (!std::filesystem::exists("/usr/share/nodejs/ws/package.json"))
        GTEST_SKIP() << "the node-ws package is not installed";
    WsPeer peer(certs.localhost_cert, certs.localhost_key, kSession);
    const std::string ready = peer.line();
    // The peer's first line is "PORT n"; substr(5) drops the five characters of "PORT ".
    ASSERT_TRUE(ready.starts_with("PORT ")) << ready;
    rlsp::set_test_config({.port = std::stoi(ready.substr(5)), .ca_file = certs.ca_file});

    RLSPContext* rlsp = nullptr;
    ASSERT_EQ(open(&rlsp), 0);
    EXPECT_EQ(rlsp_session(rlsp), kSession);
    std::vector<uint8_t> sent;
    for (uint32_t i = 0; i < 20; ++i) {
        // Sizes are 188 × (37i + 1): 188 for i = 0, 7144 for i = 1, up to 132352 for i = 19.
        const auto data = numbered_write(i, 188 * (i * 37 + 1));
        ASSERT_EQ(rlsp_write(rlsp, data), static_cast<int>(data.size()));
        sent.insert(sent.end(), data.begin(), data.end());
    }
    rlsp_close(&rlsp);

    // One line per connection, in the order the peer saw them end.
    std::string stream = peer.line();
    std::string terminate = peer.line();
    // The peer reports connections in the order they end, so the pair is swapped when the
    // TERMINATE line came first.
    if (stream.find("TERMINATE") != std::string::npos)
        std::swap(stream, terminate);
    EXPECT_NE(stream.find("\"session\":\"\""), std::string::npos) << stream;
    EXPECT_NE(stream.find("\"protocol\":\"rlsp\""), std::string::npos) << stream;
    // 1006 means the stream connection ended without a close frame; a frame the peer rejected
    // would be reported with a different code.
    EXPECT_NE(stream.find("\"code\":1006"), std::string::npos) << "no protocol error: " << stream;
    // The trailing comma keeps the byte count from matching as the prefix of a longer number.
    EXPECT_NE(stream.find("\"bytes\":" + std::to_string(sent.size()) + ","), std::string::npos) << stream;
    EXPECT_NE(stream.find("\"allBinary\":true"), std::string::npos) << stream;
    EXPECT_NE(stream.find("\"sha256\":\"" + sha256_hex(sent) + "\""), std::string::npos) << stream;
    EXPECT_NE(terminate.find("\"session\":\"" + kSession + "\",\"command\":\"TERMINATE\""), std::string::npos)
        << terminate;
}
