// A fake ingest server for the live connection: real TLS (certificates made at test time by a
// test CA) on 127.0.0.1, a scripted reply per connection, and a record of the raw request and of
// every frame with the checks the ingest server relies on.
#pragma once

#include "TestCertificateAuthority.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rlsp_test {

// Keys and certificates written to a fresh temporary folder (removed with the object).
struct TestCerts {
    testing_support::TestCertificateAuthority authority;
    std::string dir;
    std::string ca_file;                        // the test CA, for the client's trust
    std::string localhost_cert, localhost_key;  // "localhost", 127.0.0.1 and ::1, by the CA
    std::string other_cert, other_key;          // "other.example", by the CA
    std::string self_cert, self_key;            // "localhost", self-signed

    TestCerts();
};

// What the server does on one connection.
struct Script {
    int status = 101;                        // 101 upgrades; anything else is answered and closed
    std::string session;                     // "X-Ravo-Session" of the reply; none when empty
    std::vector<std::string> extra_headers;  // whole lines without CR LF, e.g. "Location: /x"
    int close_after_frames = -1;             // close the connection after this many frames
    bool silent = false;                     // read the request and never answer
    // A hostile ingest: after the 101 status line, one header line this often, never the end.
    std::chrono::milliseconds trickle{0};
};

struct Frame {
    uint8_t first = 0;
    bool masked = false;
    std::array<uint8_t, 4> key{};
    uint64_t length = 0;
    std::vector<uint8_t> payload;  // unmasked
};

struct Connection {
    bool handshake_ok = false;
    std::string sni;
    std::string request;      // raw, up to and including the empty line
    uint64_t http_bytes = 0;  // application bytes received, request included
    std::vector<Frame> frames;
    std::vector<std::string> problems;  // frames that break the wire rules
    bool closed = false;                // the server is done with it

    std::vector<uint8_t> joined_payload() const;
    // The value of a request header (name matched without regard to case), or "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
    std::string request_line() const;
};

class TestServer {
public:
    // Listens on 127.0.0.1:`port` (0: any free port).
    TestServer(const std::string& cert, const std::string& key, int port = 0);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    // Scripts for connections 0, 1, ...; connections past the list get `fallback`.
    void set_scripts(std::vector<Script> scripts, Script fallback = {});
    // Keep only counts and checks of frames, not their payloads (throughput runs).
    void set_keep_payloads(bool keep);

    std::vector<Connection> connections() const;
    // Waits (at most `guard`, so a broken client fails instead of hanging) until `done` holds.
    bool wait_until(const std::function<bool(const std::vector<Connection>&)>& done,
                    std::chrono::seconds guard = std::chrono::seconds(30)) const;
    bool wait_closed(size_t count) const;

private:
    void accept_loop();
    void serve(int fd, size_t index);
    void update(size_t index, const std::function<void(Connection&)>& change);

    void* ctx_ = nullptr;  // SSL_CTX
    int listen_fd_ = -1;
    int port_ = 0;
    bool keep_payloads_ = true;
    std::vector<Script> scripts_;
    Script fallback_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Connection> connections_;
    std::vector<int> open_fds_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace rlsp_test
