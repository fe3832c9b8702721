#include "FakeHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace testing_support {
namespace {

// Strings of different lengths are unequal without scanning; otherwise chars are compared after
// tolower, so header names match in any case.
bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Deleters let unique_ptr release OpenSSL objects with their own free functions.
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// One accepted connection, plain or TLS.
class Connection {
public:
    // A null context makes a plain connection; otherwise an SSL object is bound to the socket, and
    // negotiation waits for handshake().
    Connection(int fd, SSL_CTX* ctx) : fd_(fd)
    {
        if (ctx) {
            ssl_.reset(SSL_new(ctx));
            SSL_set_fd(ssl_.get(), fd);
        }
    }
    // The Connection owns fd: it sends a TLS shutdown if TLS is in use, then shuts down both
    // directions before closing the descriptor.
    ~Connection()
    {
        if (ssl_)
            SSL_shutdown(ssl_.get());
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    // A plain connection has nothing to negotiate and succeeds at once; for TLS, only SSL_accept
    // returning 1 counts as success.
    bool handshake() { return !ssl_ || SSL_accept(ssl_.get()) == 1; }
    // Waits for data up to 100 ms at a time while `keepWaiting` holds; <= 0 on close or error.
    long read(char* buffer, size_t size, const std::atomic<bool>& stopping)
    {
        while (!stopping.load()) {
            // Bytes OpenSSL has already decrypted and buffered do not make the socket readable, so
            // poll is skipped while SSL_pending reports any; polling then could wait for data that
            // never comes.
            if (!ssl_ || SSL_pending(ssl_.get()) == 0) {
                pollfd p{fd_, POLLIN, 0};
                // The 100 ms timeout lets the loop recheck the stop flag; a timeout just goes
                // round again.
                const int ready = ::poll(&p, 1, 100);
                if (ready < 0)
                    return -1;
                if (ready == 0)
                    continue;
            }
            return ssl_ ? SSL_read(ssl_.get(), buffer, static_cast<int>(size)) : ::recv(fd_, buffer, size, 0);
        }
        // Reached only once stopping is set; callers treat it like a closed connection.
        return -1;
    }
    // False when the peer has gone.
    bool write(const std::string& data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            // Partial writes resume from `sent`. MSG_NOSIGNAL turns a closed peer into a failed
            // send instead of a SIGPIPE.
            const long n = ssl_ ? SSL_write(ssl_.get(), data.data() + sent, static_cast<int>(data.size() - sent))
                                : ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
};

// Reads one request; false when the connection ended first.
bool readRequest(Connection& c, const std::atomic<bool>& stopping, RecordedRequest& out)
{
    std::string data;
    char buffer[4096];
    size_t headerEnd = std::string::npos;
    // Reads accumulate until the blank line ending the headers appears; body bytes that arrived in
    // the same reads stay in data.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const long n = c.read(buffer, sizeof buffer, stopping);
        if (n <= 0)
            return false;
        data.append(buffer, static_cast<size_t>(n));
    }
    const std::string head = data.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    // For "GET /a HTTP/1.1", firstSpace is 3 and secondSpace is 6, giving method "GET" and target
    // "/a" (length 6 - 3 - 1 = 2).
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    out.method = requestLine.substr(0, firstSpace);
    out.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    size_t contentLength = 0;
    // Walks the header lines after the request line. The last line has no CRLF inside head, so
    // lineEnd becomes npos, the substring runs to the end and the loop stops. Lines without a
    // colon are skipped.
    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        // Only leading spaces are trimmed. Names are stored as sent, and repeated headers are all
        // kept, which headerCount counts.
        value.erase(0, value.find_first_not_of(' '));
        out.headers.emplace_back(line.substr(0, colon), value);
        // If Content-Length appears more than once, the last one sets the body size.
        if (equalsIgnoringCase(line.substr(0, colon), "Content-Length"))
            contentLength = std::stoul(value);
    }
    // Bytes already read after the terminator start the body. Reading continues until at least
    // contentLength bytes are held, and any extra bytes are kept.
    out.body = data.substr(headerEnd + 4);
    while (out.body.size() < contentLength) {
        const long n = c.read(buffer, sizeof buffer, stopping);
        if (n <= 0)
            return false;
        out.body.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// Codes not listed get the generic phrase "Status".
std::string reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

}  // namespace

// When a name was sent more than once, the first value is returned.
std::optional<std::string> RecordedRequest::header(const std::string& name) const
{
    for (const auto& [n, v] : headers)
        if (equalsIgnoringCase(n, name))
            return v;
    return std::nullopt;
}

size_t RecordedRequest::headerCount(const std::string& name) const
{
    return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                             [&](const auto& h) { return equalsIgnoringCase(h.first, name); }));
}

// An empty contentType leaves the reply without a Content-Type header.
FakeReply FakeReply::json(int status, std::string body, std::string contentType)
{
    FakeReply reply;
    reply.status = status;
    if (!contentType.empty())
        reply.headers.emplace_back("Content-Type", std::move(contentType));
    reply.body = std::move(body);
    return reply;
}

struct FakeHttpServer::Tls {
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
};

// The certificate and key are loaded before the socket exists, so an unusable identity throws
// before any listening starts. Binding to port 0 lets the system pick a free port, and getsockname
// reads it back into port_. The acceptor starts last, after every member it reads has been set.
FakeHttpServer::FakeHttpServer(std::optional<TlsIdentity> tls)
{
    if (tls) {
        tls_ = std::make_unique<Tls>();
        tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
        if (SSL_CTX_use_certificate_chain_file(tls_->ctx.get(), tls->certificateFile.c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(tls_->ctx.get(), tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("test certificate not usable");
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 16) != 0
        || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("fake server cannot listen");
    port_ = ntohs(address.sin_port);
    handler_ = [](const RecordedRequest&) { return FakeReply::json(200, "{}"); };
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// Order matters. The flag is set first so loops exit. shutdown wakes the blocked accept. The
// acceptor is joined so no worker can be added, and only then are workers joined; their waits see
// the flag within 100 ms.
FakeHttpServer::~FakeHttpServer()
{
    stopping_.store(true);
    // close() alone does not wake accept() in another thread.
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    for (auto& worker : workers_)
        worker.join();
}

void FakeHttpServer::setHandler(Handler handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// The reply is copied into the handler, so every later request gets an identical copy, sharing the
// same heldUntil future.
void FakeHttpServer::replyWith(FakeReply reply)
{
    setHandler([reply](const RecordedRequest&) { return reply; });
}

std::string FakeHttpServer::origin() const
{
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const
{
    std::lock_guard lock(mutex_);
    // A copy is taken under the mutex, so callers can read it while workers keep appending.
    return requests_;
}

void FakeHttpServer::acceptLoop()
{
    // A failed accept, including the one woken by the destructor's shutdown, loops back to recheck
    // the flag.
    while (!stopping_.load()) {
        const int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        // Counted per accepted socket before any handshake or request, so connectionCount includes
        // connections that send nothing.
        ++connections_;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeHttpServer::serve(int fd)
{
    // Declared first so its destructor closes the socket on every return path below.
    Connection connection(fd, tls_ ? tls_->ctx.get() : nullptr);
    if (!connection.handshake())
        return;
    RecordedRequest request;
    if (!readRequest(connection, stopping_, request))
        return;
    FakeReply reply;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        // The handler runs under the mutex, so handlers never overlap and setHandler cannot swap
        // one mid-call. A handler must not call requests() or setHandler, which lock the same
        // mutex.
        reply = handler_(request);
    }
    // Close returns before writing, so the client sees the connection end with no response.
    if (reply.action == FakeReply::Action::Close)
        return;
    if (reply.action == FakeReply::Action::Hang) {
        char buffer[256];
        // Hang reads and discards until the client closes or the server stops, and never answers.
        while (connection.read(buffer, sizeof buffer, stopping_) > 0) {
        }
        return;
    }
    // The wait polls every 50 ms so shutdown can cut it short. It comes before the Trickle check,
    // so trickled replies are held too.
    if (reply.heldUntil.valid())
        while (!stopping_ && reply.heldUntil.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        }
    if (reply.action == FakeReply::Action::Trickle) {
        // Promises 1,000,000 bytes, then sends one space every 100 ms, which would take 100,000 s.
        // The loop ends only when a write fails or the server stops.
        if (!connection.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n"))
            return;
        while (!stopping_.load() && connection.write(" "))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    // Content-Length is taken from the encoded body, so for gzip it counts compressed bytes.
    std::string body = reply.gzip ? gzipCompress(reply.body) : reply.body;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    if (reply.gzip)
        head += "Content-Encoding: gzip\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    connection.write(head + body);
}

// windowBits 15 + 16 asks zlib for a gzip wrapper instead of its own header. The buffer is
// deflateBound plus 32 bytes so one Z_FINISH call can finish, then trimmed to total_out.
std::string gzipCompress(const std::string& data)
{
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace testing_support
