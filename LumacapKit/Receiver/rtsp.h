// The control protocol: framing and parsing of one request, and the session that answers them.
#pragma once

#include "LumacapKit/Receiver/air_ekey.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Longest request (header block and body) that a connection may send; a longer one closes it.
inline constexpr size_t kRtspMaxRequest = 64 * 1024;
inline constexpr size_t kRtspMaxMethod = 31;
inline constexpr size_t kRtspMaxUri = 127;
inline constexpr size_t kRtspMaxContentType = 63;

struct RtspRequest {
    int32_t cseq = 0;
    int32_t contentLength = 0;
    std::string method;
    std::string uri;
    std::string contentType;
    std::vector<uint8_t> body;
    std::array<uint8_t, kEkeySize> ekey{};
    std::array<uint8_t, 16> aesiv{};
    bool hasKeys = false;  // both "ekey" and "eiv" were present
    uint32_t timingPort = 0;
    uint32_t streamType = 0;
    uint64_t streamConnectionId = 0;
    std::optional<std::string> model;
    // Set when the request cannot be served as sent (over-long fields, a bad length, a property
    // list that does not parse or carries a field of the wrong type or size): it gets a 400.
    bool malformed = false;
};

// Where the first request of `buffered` lies. Empty lines before it are no part of it: `start`
// counts them, and the request is bytes [start, start + length) when it is Complete. TooLarge (over
// kRtspMaxRequest) and BadLength (a Content-Length that is not a number, negative, or given twice
// with two values) leave the rest of the connection unframed: the request gets a 400 and the
// connection closes; `length` is then that of its header block, when it ended.
struct RtspFrame {
    enum class Kind { Incomplete, Complete, TooLarge, BadLength } kind;
    size_t start = 0;
    size_t length = 0;
};
[[nodiscard]] RtspFrame rtsp_frame(std::span<const uint8_t> buffered);

// Parses one request (as framed by rtsp_frame, or the incomplete rest of a connection).
[[nodiscard]] std::unique_ptr<RtspRequest> parse_plist(std::span<const uint8_t> bytes);
