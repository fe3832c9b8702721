// A small HTTP/1.1 server on 127.0.0.1 for tests: it records every request and answers each
// with what the test's handler returns (a reply, optionally gzip-encoded; no reply and the
// connection closed; a connection held open with no reply; or a reply that never ends, its body
// trickling in). HTTPS with a given certificate.
#pragma once

#include "TestCertificateAuthority.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the named header (case-insensitive), if it was sent.
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
    [[nodiscard]] size_t headerCount(const std::string& name) const;
};

struct FakeReply {
    enum class Action { Reply, Close, Hang, Trickle };
    Action action = Action::Reply;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool gzip = false;
    // When valid, the reply is sent only once this is ready (or the server stops).
    std::shared_future<void> heldUntil;

    static FakeReply json(int status, std::string body, std::string contentType = "application/json");
    static FakeReply close() { return FakeReply{Action::Close}; }
    static FakeReply hang() { return FakeReply{Action::Hang}; }
    // A 200 reply whose body comes one byte every 100 ms, until the client goes.
    static FakeReply trickle() { return FakeReply{Action::Trickle}; }
};

class FakeHttpServer {
public:
    using Handler = std::function<FakeReply(const RecordedRequest&)>;

    explicit FakeHttpServer(std::optional<TlsIdentity> tls = std::nullopt);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    void setHandler(Handler handler);
    // Every request answers with this reply.
    void replyWith(FakeReply reply);

    [[nodiscard]] uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" (or https).
    [[nodiscard]] std::string origin() const;
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] size_t connectionCount() const { return connections_.load(); }

private:
    struct Tls;
    void acceptLoop();
    void serve(int fd);

    std::unique_ptr<Tls> tls_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> connections_{0};
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Gzip-encodes a body.
std::string gzipCompress(const std::string& data);

}  // namespace testing_support
