// The HTTP stand-in under the service client: libcurl's multi interface on one worker thread.
// Completions run on that thread; the client moves them to the main queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravo {

// How requests are made; the defaults are the production values.
struct HttpSettings {
    // No progress (connecting, sending or receiving) for this long ends a request.
    std::chrono::seconds idleTimeout{10};
    // A request still under way after this long ends, however slowly bytes keep coming.
    std::chrono::milliseconds totalTimeout{std::chrono::seconds(60)};
    // Replies are cut off beyond this many bytes after decompression.
    size_t maxReplyBytes = 16 * 1024 * 1024;
    // Extra trust anchors in PEM, for test servers; empty: the system's.
    std::string caFile;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // In order. "Accept-Encoding" is offered to libcurl, which then decodes the reply.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    HttpSettings settings;
};

struct HttpReply {
    // Set when no complete reply came; `status` then stays 0.
    std::optional<long> urlErrorCode;
    std::string errorText;
    long status = 0;
    std::string contentType;
    std::string body;
};

// `reference` resolved against `base` when it is relative; none unless the result is an http or
// https URL.
[[nodiscard]] std::optional<std::string> resolveHttpURL(const std::string& base, std::string_view reference);

class HttpTransport {
public:
    using Completion = std::function<void(HttpReply)>;

    static HttpTransport& shared();

    HttpTransport();
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Starts the request; `done` runs once on the worker thread.
    void send(HttpRequest request, Completion done);

private:
    struct Worker;
    std::unique_ptr<Worker> worker_;
};

}  // namespace ravo
