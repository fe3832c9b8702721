// The live connection's wire pieces without sockets: frame headers, the upgrade request and the
// reply reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LumacapKit/Muxer/rlsp_internal.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

using namespace rlsp;

namespace {

// Calls frame_header into an 8-byte buffer and keeps only the length it reports, so each case
// checks both the header bytes and how many of them there are.
std::vector<uint8_t> header_bytes(size_t n)
{
    std::array<uint8_t, 8> out{};
    const size_t len = frame_header(n, out);
    return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)};
}

// This block already carries a User-Agent line, so the expected requests that use it have no
// default User-Agent line.
const std::string kBlock =
    "User-Agent: Lumacap/0.6.0\r\nAccept: */*\r\nX-Ravo-API-Key: key1\r\nX-Ravo-API-Secret: secret1\r\n"
    "X-Ravo-User-ID: 42\r\nX-Ravo-User-Token: token1\r\n";
// The 24-character length matters: the cases show that a session of this size is sent, "short" is
// not sent, and a longer session in a reply is cut to 24.
const std::string kSession = "ABCDEFGHIJKLMNOPQRSTUVWX";  // 24 characters

// These are the upgrade lines build_request puts after the request line and the optional
// User-Agent line, and before the session lines and Host.
const std::string kDefaultLines =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: rlsp\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: bHVtYWNhcC1saXZlLWtleQ==\r\n";

}  // namespace

// 0x82 is FIN plus the binary opcode. The second byte is 0x80 (mask bit) ORed with the length, and
// the last four bytes are a zero masking key. Payloads up to 125 bytes fit in the 7 bits. From 126
// on, the marker 126 (0xFE) is followed by a big-endian 16-bit length, so 32768 becomes 0x80 0x00.
TEST(RlspFrame, HeaderCarriesFinBinaryMaskBitZeroKeyAndTheShortestLength)
{
    struct Case {
        size_t n;
        std::vector<uint8_t> expected;
    };
    const std::vector<Case> cases = {
        {0, {0x82, 0x80, 0, 0, 0, 0}},
        {1, {0x82, 0x81, 0, 0, 0, 0}},
        {125, {0x82, 0xFD, 0, 0, 0, 0}},
        {126, {0x82, 0xFE, 0x00, 0x7E, 0, 0, 0, 0}},
        {32768, {0x82, 0xFE, 0x80, 0x00, 0, 0, 0, 0}},
        {65535, {0x82, 0xFE, 0xFF, 0xFF, 0, 0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(header_bytes(c.n), c.expected) << "payload " << c.n;
}

// Expected order: request line, User-Agent unless the block has one, the upgrade lines, the
// session and TERMINATE lines, Host with port 443 unless the block has one, the block itself, then
// an empty line. The session and TERMINATE lines appear only when the session counts and terminate
// is set.
TEST(RlspRequest, LinesComeInOrderAndGiveWayToTheBlock)
{
    struct Case {
        std::string name;
        RequestInput in;
        std::string expected;
    };
    // A lower-case user-agent at the very start of the block, with no CR LF before it, still
    // replaces the default line.
    const std::string lower_ua = "user-agent: mine\r\nX-Ravo-API-Key: k\r\n";
    // "upgrade: h2c" removes the default Upgrade line even though its value differs, and "host:"
    // removes the Host line; Connection and the other upgrade lines stay.
    const std::string with_host = "X-A: 1\r\nhost: other:1\r\nupgrade: h2c\r\n";
    const std::vector<Case> cases = {
        {"no block, no session",
         {"/live/abc?token=t", "ingest.example", "", "", false},
         "GET /live/abc?token=t HTTP/1.1\r\nUser-Agent: Ravo/CLI\r\n" + kDefaultLines
             + "Host: ingest.example:443\r\n\r\n"},
        {"recorder block with session and terminate",
         {"/live/abc?token=t", "ingest.example", kBlock, kSession, true},
         "GET /live/abc?token=t HTTP/1.1\r\n" + kDefaultLines + "X-Ravo-Session: " + kSession
             + "\r\nX-Ravo-Command: TERMINATE\r\nHost: ingest.example:443\r\n" + kBlock + "\r\n"},
        {"a session that does not count is not sent",
         {"/", "h", kBlock, "short", false},
         "GET / HTTP/1.1\r\n" + kDefaultLines + "Host: h:443\r\n" + kBlock + "\r\n"},
        {"empty path asks for /",
         {"", "h", "", "", false},
         "GET / HTTP/1.1\r\nUser-Agent: Ravo/CLI\r\n" + kDefaultLines + "Host: h:443\r\n\r\n"},
        {"lower-case user agent at the start",
         {"/p", "h", lower_ua, "", false},
         "GET /p HTTP/1.1\r\n" + kDefaultLines + "Host: h:443\r\n" + lower_ua + "\r\n"},
        {"host and upgrade inside the block",
         {"/p", "h", with_host, "", false},
         "GET /p HTTP/1.1\r\nUser-Agent: Ravo/CLI\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: rlsp\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: bHVtYWNhcC1saXZlLWtleQ==\r\n"
             + with_host + "\r\n"},
        {"block without its last CR LF still ends the request",
         {"/p", "h", "X-A: 1", "", false},
         "GET /p HTTP/1.1\r\nUser-Agent: Ravo/CLI\r\n" + kDefaultLines + "Host: h:443\r\nX-A: 1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // An empty result means the request could not be built, as the length-limit test shows.
        const auto request = build_request(c.in);
        ASSERT_TRUE(request) << c.name;
        EXPECT_EQ(*request, c.expected) << c.name;
    }
}

// Matching ignores case, but the name must start the block or follow a CR LF, and it must be
// followed directly by a colon and a space. That is why "Host:a" and "Hostname:" do not count.
TEST(RlspRequest, HeaderMatchIsOnlyAtLineStarts)
{
    EXPECT_TRUE(block_has_header("HOST: a\r\n", "Host"));
    EXPECT_TRUE(block_has_header("X: 1\r\nhost: a\r\n", "Host"));
    EXPECT_FALSE(block_has_header("X-Host: a\r\n", "Host"));
    EXPECT_FALSE(block_has_header("X: Host: a\r\n", "Host"));
    EXPECT_FALSE(block_has_header("Hostname: a\r\n", "Host"));
    EXPECT_FALSE(block_has_header("Host:a\r\n", "Host"));
}

TEST(RlspRequest, TooLongRequestFailsInsteadOfBeingCut)
{
    // A 4009-byte block; the failure message names a 4096-byte limit on header lines.
    const std::string big_block = "X-Big: " + std::string(4000, 'a') + "\r\n";
    EXPECT_FALSE(build_request({"/", "h", big_block, "", false})) << "header lines over 4096 bytes";
    // A path of 10301 bytes is over the 10240-byte request limit by itself.
    const std::string long_path = "/" + std::string(10300, 'p');
    EXPECT_FALSE(build_request({long_path, "h", "", "", false})) << "request over 10240 bytes";
    // A 3709-byte block still builds even with the session and TERMINATE lines added.
    const std::string fitting = "X-Big: " + std::string(3700, 'a') + "\r\n";
    EXPECT_TRUE(build_request({"/", "h", fitting, kSession, true}));
}

namespace {

// Holds the parsed reply and every line logged at warning level while reading it.
struct ReplyRun {
    Reply reply;
    std::vector<std::string> warnings;
};

// Feeds `text` to the reader in chunks of `chunk` bytes.
ReplyRun run_reply(const std::string& text, size_t chunk = 7, std::string_view base = "rlsp://h.example/live/a?t=1")
{
    size_t pos = 0;
    ReplyRun run;
    run.reply = read_reply(
        [&](std::span<uint8_t> out) {
            // Each read returns at most chunk bytes, never more than the buffer or the text left,
            // and 0 once the text is used up, which the reader takes as end of stream. The default
            // of 7 splits lines across reads.
            const size_t n = std::min({chunk, out.size(), text.size() - pos});
            std::copy_n(text.data() + pos, n, out.data());
            pos += n;
            return static_cast<int>(n);
        },
        base,
        [&](int level, const std::string& line) {
            // Only warnings are kept, so lines logged at other levels do not affect the warning
            // counts checked below.
            if (level == AV_LOG_WARNING)
                run.warnings.push_back(line);
        });
    return run;
}

}  // namespace

// Complete means the empty line ending the headers was seen. Header names ignore case, LF-only
// lines and extra blanks are accepted, and Location is resolved against the base URL. The relative
// "other?t=2" replaces the last segment of /live/a, giving /live/other?t=2.
TEST(RlspReply, ReadsStatusSessionAndLocation)
{
    struct Case {
        std::string name;
        std::string text;
        int code;
        bool complete;
        std::optional<std::string> session;
        std::optional<std::string> location;
    };
    const std::string s24 = kSession;
    const std::vector<Case> cases = {
        {"101 with a 24-character session",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nX-Ravo-Session: " + s24 + "\r\n\r\n", 101, true,
         s24, std::nullopt},
        {"30 characters keep the first 24", "HTTP/1.1 101 OK\r\nX-Ravo-Session: " + s24 + "YZ0123\r\n\r\n", 101, true,
         s24, std::nullopt},
        {"10 characters are kept whole", "HTTP/1.1 101 OK\r\nX-Ravo-Session: 0123456789\r\n\r\n", 101, true,
         "0123456789", std::nullopt},
        {"mixed-case names and LF-only lines", "HTTP/1.1   101 OK\nx-ravo-SESSION:\t" + s24 + "\nLOCATION: /x\n\n", 101,
         true, s24, "rlsp://h.example/x"},
        {"relative location", "HTTP/1.1 302 Found\r\nLocation: other?t=2\r\n\r\n", 302, true, std::nullopt,
         "rlsp://h.example/live/other?t=2"},
        {"absolute location", "HTTP/1.1 302 Found\r\nLocation: rlsp://h.example:8443/y?t=3\r\n\r\n", 302, true,
         std::nullopt, "rlsp://h.example:8443/y?t=3"},
        {"200 is complete but not an upgrade", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, true, std::nullopt,
         std::nullopt},
        {"401 reads on to the end", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: x\r\n\r\n", 401, true, std::nullopt,
         std::nullopt},
        {"end of stream before the empty line", "HTTP/1.1 101 OK\r\nX-Ravo-Session: " + s24 + "\r\n", 101, false, s24,
         std::nullopt},
        {"nothing at all", "", 0, false, std::nullopt, std::nullopt},
        {"over-long line keeps its start",
         "HTTP/1.1 101 OK\r\nX-Ravo-Session: " + s24 + std::string(12000, 'z')
             + "\r\nX-Other: " + std::string(12000, 'q') + "\r\n\r\n",
         101, true, s24, std::nullopt},
        {"line without a colon is ignored", "HTTP/1.1 101 OK\r\ngarbage line\r\n\r\n", 101, true, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto run = run_reply(c.text);
        EXPECT_EQ(run.reply.http_code, c.code) << c.name;
        EXPECT_EQ(run.reply.complete, c.complete) << c.name;
        EXPECT_EQ(run.reply.session, c.session) << c.name;
        EXPECT_EQ(run.reply.location, c.location) << c.name;
    }
}

// Codes 400, 403, 404, 418 and 503 log one warning and stop before the headers, so no session is
// read. 401 and 407 log nothing but still map to HTTP errors, while 100, 200, 302 and 0 map to
// EIO.
TEST(RlspReply, RefusalsStopReadingAndMapToHttpErrors)
{
    struct Case {
        int code;
        bool warns;
        int error;
    };
    const std::vector<Case> cases = {
        {400, true, AVERROR_HTTP_BAD_REQUEST},
        {401, false, AVERROR_HTTP_UNAUTHORIZED},
        {403, true, AVERROR_HTTP_FORBIDDEN},
        {404, true, AVERROR_HTTP_NOT_FOUND},
        {407, false, AVERROR_HTTP_OTHER_4XX},
        {418, true, AVERROR_HTTP_OTHER_4XX},
        {503, true, AVERROR_HTTP_SERVER_ERROR},
        {200, false, AVERROR(EIO)},
        {100, false, AVERROR(EIO)},
        {302, false, AVERROR(EIO)},
        {0, false, AVERROR(EIO)},
    };
    for (const auto& c : cases) {
        const std::string text =
            "HTTP/1.1 " + std::to_string(c.code) + "  Some Reason\r\nX-Ravo-Session: " + kSession + "\r\n\r\n";
        // A chunk of 4096 delivers the whole reply in one read, so the session header is already
        // buffered when reading stops after a refusal.
        const auto run = run_reply(text, 4096);
        EXPECT_EQ(run.reply.http_code, c.code);
        if (c.warns) {
            EXPECT_FALSE(run.reply.complete) << c.code;
            EXPECT_FALSE(run.reply.session) << c.code << ": headers after a refusal are not read";
            ASSERT_EQ(run.warnings.size(), 1u) << c.code;
            // The two spaces before the reason in the reply become one in the warning text.
            EXPECT_EQ(run.warnings[0], "HTTP error " + std::to_string(c.code) + " Some Reason\n");
        } else {
            EXPECT_TRUE(run.warnings.empty()) << c.code;
        }
        EXPECT_EQ(http_error(c.code), c.error) << c.code;
    }
}

// The host loses the scheme and port, a missing path becomes "/", and a query alone gets "/" in
// front. "//g/x" replaces the host, "?q=2" keeps the path and replaces the query, and "c" against
// a host with no path becomes "/c".
TEST(RlspUrl, SplitsHostAndPathAndResolvesReferences)
{
    EXPECT_EQ(split_url("rlsp://ingest.example:8080/live/a?token=x").host, "ingest.example");
    EXPECT_EQ(split_url("rlsp://ingest.example:8080/live/a?token=x").path, "/live/a?token=x");
    EXPECT_EQ(split_url("rlsp://ingest.example").path, "/");
    EXPECT_EQ(split_url("rlsp://ingest.example?t=1").path, "/?t=1");
    EXPECT_EQ(make_absolute_url("rlsp://h/a/b?q=1", "//g/x"), "rlsp://g/x");
    EXPECT_EQ(make_absolute_url("rlsp://h/a/b?q=1", "?q=2"), "rlsp://h/a/b?q=2");
    EXPECT_EQ(make_absolute_url("rlsp://h", "c"), "rlsp://h/c");
}
