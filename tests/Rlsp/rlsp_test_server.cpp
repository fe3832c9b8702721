/*
 * A loopback TLS server for tests: an acceptor thread takes connections and serves each on its own
 * thread by the Script at its accept index, recording what the client sent in a shared Connection
 * entry. Serving does the TLS handshake, reads the HTTP request up to its empty line, then stays
 * silent, trickles endless header lines, sends a scripted status, or for 101 completes the
 * WebSocket handshake and parses client frames, listing each rule they break. mutex_ guards the
 * connections, scripts, open sockets and stop flag, and update() notifies changed_ so wait_until
 * can block a test until a condition holds. Each serve thread copies its script when it starts, so
 * scripts must be set before the client connects.
 */
#include "rlsp_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

namespace rlsp_test {
namespace {

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test server: ") + what);
}

// The size is four characters per started 3-byte group plus one for the NUL that EVP_EncodeBlock
// writes; resizing to the returned length drops the NUL. A 20-byte SHA-1 digest gets 29 bytes and
// keeps 28.
std::string base64(const unsigned char* data, size_t n)
{
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

std::string lower(std::string s)
{
    // The cast to unsigned char keeps std::tolower away from negative values, which it does not
    // accept.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Reads exactly out.size() bytes; false at end of stream.
bool read_exact(SSL* ssl, uint8_t* out, size_t n)
{
    while (n > 0) {
        // Each call asks for at most 1 MiB so the count fits the int that SSL_read takes. A result
        // of zero or less counts as end of stream.
        const int r = SSL_read(ssl, out, static_cast<int>(std::min<size_t>(n, 1 << 20)));
        if (r <= 0)
            return false;
        out += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

// Issues three certificates: one for localhost signed by the test authority, with names for the
// IPv4 and IPv6 loopback addresses; one for another host name; and one for localhost signed by
// itself.
TestCerts::TestCerts() : dir(authority.folder()), ca_file(authority.caFile())
{
    using testing_support::TestCertificateAuthority;
    const auto local = authority.issue("localhost", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1");
    const auto other = authority.issue("other", "other.example", "DNS:other.example");
    const auto self =
        authority.issue("self", "localhost", "DNS:localhost,IP:127.0.0.1", TestCertificateAuthority::Signer::Itself);
    localhost_cert = local.certificateFile;
    localhost_key = local.keyFile;
    other_cert = other.certificateFile;
    other_key = other.keyFile;
    self_cert = self.certificateFile;
    self_key = self.keyFile;
}

// Concatenates the frame payloads in arrival order; the result is empty when payloads were not
// kept.
std::vector<uint8_t> Connection::joined_payload() const
{
    std::vector<uint8_t> out;
    for (const auto& f : frames)
        out.insert(out.end(), f.payload.begin(), f.payload.end());
    return out;
}

// Searching starts after the request line and ignores case. The name must begin a line and be
// followed directly by a colon; leading spaces of the value are dropped. A missing header yields
// an empty string. If the last line has no CR LF, find returns npos, so that line is taken whole
// and the loop ends.
std::string Connection::header(const std::string& name) const
{
    const std::string wanted = lower(name) + ":";
    size_t pos = request.find("\r\n");
    while (pos != std::string::npos && pos + 2 < request.size()) {
        const size_t start = pos + 2;
        const size_t end = request.find("\r\n", start);
        const std::string line = request.substr(start, end - start);
        if (lower(line).starts_with(wanted)) {
            size_t v = wanted.size();
            while (v < line.size() && line[v] == ' ')
                ++v;
            return line.substr(v);
        }
        pos = end;
    }
    return {};
}

bool Connection::has_header(const std::string& name) const
{
    // The leading CR LF keeps the request line from ever matching.
    const std::string wanted = "\r\n" + lower(name) + ":";
    return lower(request).find(wanted) != std::string::npos;
}

std::string Connection::request_line() const
{
    return request.substr(0, request.find("\r\n"));
}

// With port 0 the kernel picks a free port, which getsockname reads back into port_. Only the IPv4
// loopback address is bound. The acceptor thread starts last, after everything it uses is set.
TestServer::TestServer(const std::string& cert, const std::string& key, int port)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    check(ctx != nullptr, "server context");
    ctx_ = ctx;
    check(SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1, "server certificate");
    check(SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1, "server key");

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listen_fd_ >= 0, "socket");
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    check(::listen(listen_fd_, 64) == 0, "listen");
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// Shutting down the open client sockets under the lock wakes serve threads blocked in reads.
// Shutting down the listening socket makes accept4 fail so the loop returns. The acceptor is
// joined before threads_ because it is the one that adds to threads_.
TestServer::~TestServer()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : open_fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : threads_)
        t.join();
    ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// Scripts are matched to connections by accept order; any connection past the end of the list gets
// fallback.
void TestServer::set_scripts(std::vector<Script> scripts, Script fallback)
{
    std::lock_guard lock(mutex_);
    scripts_ = std::move(scripts);
    fallback_ = std::move(fallback);
}

void TestServer::set_keep_payloads(bool keep)
{
    std::lock_guard lock(mutex_);
    keep_payloads_ = keep;
}

std::vector<Connection> TestServer::connections() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

// done runs with mutex_ held and is checked again on each notify. The result is false if guard
// elapses while done still returns false.
bool TestServer::wait_until(const std::function<bool(const std::vector<Connection>&)>& done,
                            std::chrono::seconds guard) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return done(connections_); });
}

bool TestServer::wait_closed(size_t count) const
{
    // Only the first count connections must be closed; later ones are not checked.
    return wait_until([count](const std::vector<Connection>& cs) {
        return cs.size() >= count
               && std::all_of(cs.begin(), cs.begin() + static_cast<std::ptrdiff_t>(count),
                              [](const Connection& c) { return c.closed; });
    });
}

void TestServer::update(size_t index, const std::function<void(Connection&)>& change)
{
    {
        std::lock_guard lock(mutex_);
        change(connections_[index]);
    }
    // Waiters are notified after the lock is released, so they can take it at once.
    changed_.notify_all();
}

void TestServer::accept_loop()
{
    // Writes of the server may meet a client that has gone; only these threads ignore that.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Threads started after this point inherit the blocked mask, so the serve threads also get
    // failed writes instead of SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The lock is taken only after accept4 returns, so the destructor can hold it while the
        // acceptor is blocked. Adding the entry and the thread under one lock keeps index equal to
        // the entry's position and to the script's accept order.
        std::lock_guard lock(mutex_);
        if (fd < 0 || stopping_) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        const size_t index = connections_.size();
        connections_.emplace_back();
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

void TestServer::serve(int fd, size_t index)
{
    Script script;
    bool keep;
    {
        std::lock_guard lock(mutex_);
        script = index < scripts_.size() ? scripts_[index] : fallback_;
        keep = keep_payloads_;
    }
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    // The fd leaves open_fds_ under the lock before it is closed, so the destructor never shuts
    // down a closed or reused descriptor. The entry is then marked closed and waiters are woken.
    auto finish = [&] {
        SSL_free(ssl);
        {
            std::lock_guard lock(mutex_);
            open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
            ::close(fd);
        }
        update(index, [](Connection& c) { c.closed = true; });
    };
    // A failed handshake leaves handshake_ok false and marks the connection closed.
    if (SSL_accept(ssl) != 1) {
        finish();
        return;
    }
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    update(index, [&](Connection& c) {
        c.handshake_ok = true;
        c.sni = sni ? sni : "";
    });

    std::string request;
    char buf[4096];
    // Reading stops at the empty line or at 64 KiB. The same reads may already hold the first
    // frames.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
            break;
        request.append(buf, static_cast<size_t>(n));
    }
    const size_t end = request.find("\r\n\r\n");
    update(index, [&](Connection& c) {
        c.http_bytes = request.size();
        c.request = end == std::string::npos ? request : request.substr(0, end + 4);
    });
    // With no complete request or a silent script, nothing is sent; the server just drains input
    // until the client closes.
    if (end == std::string::npos || script.silent) {
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
        finish();
        return;
    }

    // After the 101 status line, one header line is sent per interval until a write fails, and the
    // header block is never ended.
    if (script.trickle.count() > 0) {
        const std::string status = "HTTP/1.1 101 Switching Protocols\r\n";
        bool open = SSL_write(ssl, status.data(), static_cast<int>(status.size())) > 0;
        for (int n = 0; open; ++n) {
            std::this_thread::sleep_for(script.trickle);
            const std::string line = "X-Trickle: " + std::to_string(n) + "\r\n";
            open = SSL_write(ssl, line.data(), static_cast<int>(line.size())) > 0;
        }
        finish();
        return;
    }

    std::string reply = "HTTP/1.1 " + std::to_string(script.status)
                        + (script.status == 101 ? " Switching Protocols" : " Scripted") + "\r\n";
    if (script.status == 101) {
        // A temporary Connection lets header() find the client's key in the trimmed request.
        Connection c;
        c.request = request.substr(0, end + 4);
        // The accept value is the base64 of the SHA-1 of the key joined with the fixed GUID, as
        // the WebSocket handshake defines.
        const std::string accept_src = c.header("Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(accept_src.data()), accept_src.size(), digest);
        reply += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + base64(digest, sizeof digest)
                 + "\r\n";
    } else {
        reply += "Content-Length: 0\r\n";
    }
    if (!script.session.empty())
        reply += "X-Ravo-Session: " + script.session + "\r\n";
    for (const auto& line : script.extra_headers)
        reply += line + "\r\n";
    reply += "\r\n";
    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    // Any status other than 101 ends the connection right after the reply.
    if (script.status != 101) {
        SSL_shutdown(ssl);
        finish();
        return;
    }

    // The bytes that followed the request in the same reads are the first frames.
    std::string pending = request.substr(end + 4);
    // Bytes left over from the request reads are used first, and only the rest is read from the
    // socket; the result is false if the stream ends.
    auto take = [&](uint8_t* out, size_t n) {
        const size_t from_pending = std::min(n, pending.size());
        std::copy_n(pending.data(), from_pending, out);
        pending.erase(0, from_pending);
        return read_exact(ssl, out + from_pending, n - from_pending);
    };
    // A negative close_after_frames reads until the client closes; otherwise the server stops
    // after that many frames and shuts the connection down.
    for (int count = 0; script.close_after_frames < 0 || count < script.close_after_frames; ++count) {
        uint8_t head[2];
        if (!take(head, 2))
            break;
        Frame f;
        f.first = head[0];
        f.masked = (head[1] & 0x80) != 0;
        const uint8_t len7 = head[1] & 0x7f;
        std::vector<std::string> problems;
        if (len7 == 126) {
            uint8_t ext[2];
            if (!take(ext, 2))
                break;
            // A 16-bit length below 126 is recorded because it could have fit in the 7-bit field.
            f.length = static_cast<uint64_t>(ext[0]) << 8 | ext[1];
            if (f.length < 126)
                problems.push_back("16-bit length for a short payload");
        } else if (len7 == 127) {
            uint8_t ext[8];
            if (!take(ext, 8))
                break;
            // The eight bytes form a big-endian length, and this form is always listed as a
            // problem.
            for (uint8_t b : ext)
                f.length = f.length << 8 | b;
            problems.push_back("64-bit length");
        } else {
            f.length = len7;
        }
        if (f.masked && !take(f.key.data(), 4))
            break;
        // Lengths over 16 MiB are recorded and end reading before any buffer is allocated.
        if (f.length > (1u << 24)) {
            problems.push_back("absurd length");
            update(index,
                   [&](Connection& c) { c.problems.insert(c.problems.end(), problems.begin(), problems.end()); });
            break;
        }
        std::vector<uint8_t> payload(f.length);
        if (!take(payload.data(), payload.size()))
            break;
        // Unmasking XORs byte i with key byte i mod 4.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] ^= f.key[i % 4];
        if (f.first != 0x82)
            problems.push_back("not a final binary frame");
        if (!f.masked)
            problems.push_back("mask bit not set");
        if (f.key != std::array<uint8_t, 4>{})
            problems.push_back("masking key not zero");
        if (f.length > 65535)
            problems.push_back("payload of 64 KiB or more");
        // Payloads are kept only if keep_payloads_ was set when this connection started.
        if (keep)
            f.payload = std::move(payload);
        // For example, a masked frame with the 16-bit form has a header of 2 + 2 + 4 = 8 bytes.
        const uint64_t header_size = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (f.masked ? 4 : 0);
        update(index, [&](Connection& c) {
            c.http_bytes += header_size + f.length;
            c.problems.insert(c.problems.end(), problems.begin(), problems.end());
            c.frames.push_back(std::move(f));
        });
    }
    // Only a frame-limited run sends close_notify; otherwise the loop ended because the client
    // stopped.
    if (script.close_after_frames >= 0)
        SSL_shutdown(ssl);
    finish();
}

}  // namespace rlsp_test
