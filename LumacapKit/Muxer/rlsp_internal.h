// The live connection's wire pieces (frames, upgrade request, reply), kept apart from the
// sockets so they can be checked on their own, and the settings only tests change.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rlsp {

// Production always connects to this port, whatever the URL names.
inline constexpr int kPort = 443;
inline constexpr size_t kMaxFramePayload = 65535;
inline constexpr size_t kSessionLength = 24;
// The header lines (block included) and the whole request must fit these, terminator included.
inline constexpr size_t kHeaderLinesSize = 4096;
inline constexpr size_t kRequestSize = 10240;
inline constexpr size_t kReplyLineSize = 10240;
// An upgrade reply longer than this many lines, or slower than the reply deadline, is refused:
// an ingest that trickles header lines must not hold a start or a stop.
inline constexpr int kMaxReplyLines = 100;

// Writes the binary frame header for `payload` bytes (at most kMaxFramePayload) into `out` and
// returns its length (6 or 8).
size_t frame_header(size_t payload, std::span<uint8_t, 8> out);

struct RequestInput {
    std::string_view path;     // path and query as they stand; "/" when empty
    std::string_view host;     // host name of the URL
    std::string_view headers;  // the caller's header block, may be empty
    std::string_view session;  // sent only when it counts (kSessionLength characters)
    bool terminating = false;
};

// The upgrade request, or nullopt when it does not fit the request or header-line sizes.
std::optional<std::string> build_request(const RequestInput& in);

// True when `block` carries header `name` (name + ": " at its start or after a CR LF).
bool block_has_header(std::string_view block, std::string_view name);

// Reads some bytes: > 0 bytes read, 0 at end of stream, < 0 an error.
using ReadFn = std::function<int(std::span<uint8_t>)>;
// Receives the log lines the reader writes (level as in av_log).
using LogFn = std::function<void(int level, const std::string& text)>;

struct Reply {
    int http_code = 0;
    bool complete = false;                // the empty line ended the headers
    std::optional<std::string> location;  // "Location", made absolute
    std::optional<std::string> session;   // "X-Ravo-Session": its first 24 characters
};

// Reads the upgrade reply up to its empty line. Reading stops early on a refusal
// (400-599 other than 401 and 407), after kMaxReplyLines lines, at end of stream or on a read
// error (complete stays false).
Reply read_reply(const ReadFn& read, std::string_view current_location, const LogFn& log);

// The error for an unsuccessful reply's status code.
int http_error(int code);

// `ref` made absolute against the URL `base`.
std::string make_absolute_url(std::string_view base, std::string_view ref);

// Host and path (with query; "/" when empty) of a URL.
struct UrlParts {
    std::string host;
    std::string path;
};
UrlParts split_url(std::string_view url);

// Settings only tests change: a port to reach a test server, trust anchors in place of the
// system store, and the wait between reconnect attempts. Verification is always on.
struct TestConfig {
    int port = kPort;
    std::string ca_file;
    std::chrono::milliseconds reconnect_wait{1000};
    std::chrono::milliseconds reply_deadline{10000};  // for the whole upgrade reply
};
// Applies to connections opened afterwards; the default restores production behaviour.
void set_test_config(const TestConfig& config);

}  // namespace rlsp
