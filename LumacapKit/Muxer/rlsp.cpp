/*
 * Carries muxed bytes to an ingest server as binary WebSocket frames inside verified TLS.
 * rlsp_open resolves the URL's host once and connects a TlsStream, a non-blocking socket behind an
 * OpenSSL BIO that writes without raising SIGPIPE. It then sends the upgrade request built from
 * default lines and the caller's header block, and reads the reply, following same-host redirects.
 * rlsp_write cuts data into frames, and send_frame writes each one, resuming a lost connection
 * with the server's session identifier when there is one. rlsp_close ends the session by
 * connecting once more with the terminate command; the session and the terminating flag are shared
 * under a mutex.
 */
#include "LumacapKit/Muxer/rlsp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "LumacapKit/Muxer/rlsp_internal.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace rlsp {
namespace {

// First byte of every frame: final fragment with the binary opcode, so each frame is a whole
// message and no continuation frames are sent.
constexpr uint8_t kFinBinary = 0x82;
constexpr uint8_t kMaskBit = 0x80;
// The length byte value that announces a 16-bit length in the next two bytes; smaller payloads fit
// in the length byte itself.
constexpr uint8_t kLength16 = 126;
// The ingest server expects unmasked payloads: the key is all zero, so masking changes nothing.
// Inside verified TLS the cleartext-proxy attack that masking guards against does not apply.
constexpr std::array<uint8_t, 4> kMaskingKey = {0, 0, 0, 0};
// The ingest server expects one fixed key; it is 16 bytes in base64, as strict servers demand.
constexpr std::string_view kWebSocketKey = "bHVtYWNhcC1saXZlLWtleQ==";
constexpr std::string_view kUserAgent = "Ravo/CLI";
constexpr std::string_view kCrLf = "\r\n";
// Same-host redirects one connect may follow before the redirect status itself becomes the error.
constexpr int kMaxRedirects = 8;
// Counted across lost connections until one reconnect succeeds; reconnect_count is reset only on
// success.
constexpr int kMaxReconnectAttempts = 60;
// After every third failed attempt the next one starts at once instead of waiting reconnect_wait.
constexpr int kAttemptsPerSeries = 3;
// How often blocking steps ask the interrupt callback.
constexpr std::chrono::milliseconds kInterruptSlice{100};
// How much of a session identifier a log line shows: the identifier resumes and ends broadcasts.
constexpr size_t kSessionLogPrefix = 4;

bool iequals(std::string_view a, std::string_view b)
{
    // av_strncasecmp needs NUL-terminated text, hence the copies; the sizes are compared first so
    // a mere prefix never counts as equal.
    return a.size() == b.size() && av_strncasecmp(std::string(a).c_str(), std::string(b).c_str(), a.size()) == 0;
}

bool istarts_with(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char text[512];
    // Text longer than the buffer's 511 characters is cut off; vsnprintf still terminates it.
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

std::mutex& config_mutex()
{
    // Function-local statics are made on first use, so the mutex and the config exist before any
    // caller reaches them.
    static std::mutex m;
    return m;
}

TestConfig& config_storage()
{
    static TestConfig c;
    return c;
}

}  // namespace

size_t frame_header(size_t payload, std::span<uint8_t, 8> out)
{
    // A 100-byte payload gives 0x82, 0x80|100 and the four key bytes, 6 bytes in all; 1000 bytes
    // gives 0x82, 0xFE, 0x03, 0xE8 and the key, 8 in all, which is why `out` holds 8. The mask bit
    // is set on every frame, as frames from a client must carry it.
    out[0] = kFinBinary;
    size_t n = 1;
    if (payload < kLength16) {
        out[n++] = static_cast<uint8_t>(kMaskBit | payload);
    } else {
        out[n++] = kMaskBit | kLength16;
        out[n++] = static_cast<uint8_t>(payload >> 8);
        out[n++] = static_cast<uint8_t>(payload & 0xff);
    }
    std::copy(kMaskingKey.begin(), kMaskingKey.end(), out.begin() + n);
    return n + kMaskingKey.size();
}

bool block_has_header(std::string_view block, std::string_view name)
{
    // A name matches only at the start of a CR LF separated line, case-insensitively, and only
    // when followed by colon and space: "host: x" hides the default Host line, "Host:x" does not.
    const std::string wanted = std::string(name) + ": ";
    for (size_t pos = 0; pos < block.size();) {
        if (istarts_with(block.substr(pos), wanted))
            return true;
        // Without a further CR LF the rest is one last line, already checked, so the scan ends.
        const size_t next = block.find(kCrLf, pos);
        if (next == std::string_view::npos)
            break;
        pos = next + kCrLf.size();
    }
    return false;
}

std::optional<std::string> build_request(const RequestInput& in)
{
    // The Host value always names kPort.
    const std::string host = std::string(in.host) + ":" + std::to_string(kPort);
    // A session of any other length, none included, is left out of the request.
    const bool has_session = in.session.size() == kSessionLength;
    struct Line {
        std::string_view name;
        std::string_view value;
        bool applies;
    };
    // The default lines in the order the ingest server reads them; each gives way to the block.
    const Line lines[] = {
        {"User-Agent", kUserAgent, true},
        {"Upgrade", "websocket", true},
        {"Connection", "Upgrade", true},
        {"Sec-WebSocket-Protocol", "rlsp", true},
        {"Sec-WebSocket-Version", "13", true},
        {"Sec-WebSocket-Key", kWebSocketKey, true},
        {"X-Ravo-Session", in.session, has_session},
        {"X-Ravo-Command", "TERMINATE", in.terminating},
        {"Host", host, true},
    };
    std::string header_lines;
    for (const Line& line : lines) {
        // A line the caller's block already carries is dropped, so the block's value wins while
        // the remaining defaults keep their order.
        if (!line.applies || block_has_header(in.headers, line.name))
            continue;
        header_lines.append(line.name).append(": ").append(line.value).append(kCrLf);
    }
    header_lines.append(in.headers);
    // A block without its final CR LF would swallow the empty line and leave the request open.
    if (!in.headers.empty() && !in.headers.ends_with(kCrLf))
        header_lines.append(kCrLf);
    // Both limits are checked with >=, so text that exactly reaches a limit is refused too;
    // nullopt makes rlsp_connect fail with EINVAL before sending anything.
    if (header_lines.size() >= kHeaderLinesSize)
        return std::nullopt;

    // An empty path becomes "/".
    std::string request = "GET " + std::string(in.path.empty() ? "/" : in.path) + " HTTP/1.1\r\n";
    request += header_lines;
    request += kCrLf;
    if (request.size() >= kRequestSize)
        return std::nullopt;
    return request;
}

// Maps a status to FFmpeg's HTTP errors: 400, 401, 403 and 404 to their own codes, other 4xx to
// OTHER_4XX, 500 and above to SERVER_ERROR, and anything else, such as an unfollowed redirect or 0
// for no status, to EIO.
int http_error(int code)
{
    switch (code) {
    case 400: return AVERROR_HTTP_BAD_REQUEST;
    case 401: return AVERROR_HTTP_UNAUTHORIZED;
    case 403: return AVERROR_HTTP_FORBIDDEN;
    case 404: return AVERROR_HTTP_NOT_FOUND;
    default: break;
    }
    if (code >= 400 && code <= 499)
        return AVERROR_HTTP_OTHER_4XX;
    if (code >= 500)
        return AVERROR_HTTP_SERVER_ERROR;
    return AVERROR(EIO);
}

UrlParts split_url(std::string_view url)
{
    const std::string text(url);
    // Buffers as long as the URL itself, so host and path are never cut short; the 1-byte auth
    // buffer drops any credentials and the parsed port is not used.
    std::vector<char> host(text.size() + 1), path(text.size() + 1);
    char proto[64], auth[1];
    int port = -1;
    av_url_split(proto, sizeof proto, auth, sizeof auth, host.data(), static_cast<int>(host.size()), &port, path.data(),
                 static_cast<int>(path.size()), text.c_str());
    UrlParts parts{host.data(), path.data()};
    // "?x" becomes "/?x" and an empty path "/", so the request line always has a path.
    if (parts.path.empty() || parts.path.front() == '?')
        parts.path.insert(0, "/");
    return parts;
}

std::string make_absolute_url(std::string_view base, std::string_view ref)
{
    // A reference that carries a scheme is taken as it stands.
    if (ref.find("://") != std::string_view::npos)
        return std::string(ref);
    const size_t scheme_end = base.find("://");
    const std::string scheme = scheme_end == std::string_view::npos ? "" : std::string(base.substr(0, scheme_end));
    // A scheme-relative "//host/p" keeps the base's scheme.
    if (ref.starts_with("//"))
        return scheme + ":" + std::string(ref);
    const size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    // The origin is everything before the first '/', '?' or '#' after the scheme's "://".
    size_t path_start = base.find_first_of("/?#", authority_start);
    if (path_start == std::string_view::npos)
        path_start = base.size();
    const std::string origin(base.substr(0, path_start));
    if (ref.starts_with("/"))
        return origin + std::string(ref);
    // Relative to the base's folder (its path up to the last '/', the query left behind).
    std::string_view base_path = base.substr(path_start);
    base_path = base_path.substr(0, base_path.find_first_of("?#"));
    const size_t slash = base_path.rfind('/');
    // A base path with no slash, an empty one included, makes the folder "/".
    const std::string folder = slash == std::string_view::npos ? "/" : std::string(base_path.substr(0, slash + 1));
    if (ref.starts_with("?"))
        return origin + std::string(base_path.empty() ? "/" : base_path) + std::string(ref);
    // With base path "/a/b?x": "c" gives origin + "/a/c", "?y" gives origin + "/a/b?y", and "/c"
    // gives origin + "/c".
    return origin + folder + std::string(ref);
}

namespace {

// Reads CR LF (or LF) ended lines from a byte source, keeping at most kReplyLineSize - 1
// characters of each.
class LineReader {
public:
    // Holds the read function by reference, so that function must outlive the reader; read_reply
    // keeps both for the whole reply.
    explicit LineReader(const ReadFn& read) : read_(read) {}

    // True with the next line; false at end of stream or on a read error.
    bool next(std::string& line)
    {
        line.clear();
        for (;;) {
            if (pos_ == end_) {
                // Refills only once every buffered byte is used; a read result of 0 or less ends
                // the reply.
                const int n = read_(std::span<uint8_t>(buffer_.data(), buffer_.size()));
                if (n <= 0)
                    return false;
                pos_ = 0;
                end_ = static_cast<size_t>(n);
            }
            const char c = static_cast<char>(buffer_[pos_++]);
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return true;
            }
            // Characters past the limit are read and dropped, so an overlong line is cut, never
            // split into two.
            if (line.size() < kReplyLineSize - 1)
                line.push_back(c);
        }
    }

private:
    const ReadFn& read_;
    std::array<uint8_t, kReplyLineSize> buffer_{};
    size_t pos_ = 0;
    size_t end_ = 0;
};

}  // namespace

Reply read_reply(const ReadFn& read, std::string_view current_location, const LogFn& log)
{
    Reply reply;
    LineReader reader(read);
    std::string line;
    for (int line_count = 0; reader.next(line); ++line_count) {
        // Checked before the line is used, so at most kMaxReplyLines lines count; a longer reply
        // returns with complete still false.
        if (line_count == kMaxReplyLines) {
            log(AV_LOG_ERROR, format("RLSP reply has more than %d lines\n", kMaxReplyLines));
            return reply;
        }
        // The empty line ends the header block; only then is the reply complete.
        if (line.empty()) {
            reply.complete = true;
            return reply;
        }
        if (line_count == 0) {
            // Skips the protocol word and the blanks after it: "HTTP/1.1 403 Forbidden" gives 403
            // and the reason "Forbidden". A negative status or one beyond int counts as 0.
            size_t p = 0;
            while (p < line.size() && !is_blank(line[p]))
                ++p;
            while (p < line.size() && is_blank(line[p]))
                ++p;
            char* end = nullptr;
            const long code = strtol(line.c_str() + p, &end, 10);
            reply.http_code = code >= 0 && code <= INT_MAX ? static_cast<int>(code) : 0;
            log(AV_LOG_DEBUG, format("http_code=%d\n", reply.http_code));
            // An error status other than 401 and 407 ends reading at once, with complete false, so
            // headers after it, Location and session included, are not read.
            if (reply.http_code >= 400 && reply.http_code <= 599 && reply.http_code != 401 && reply.http_code != 407) {
                const char* reason = end;
                while (is_blank(*reason))
                    ++reason;
                log(AV_LOG_WARNING, format("HTTP error %d %s\n", reply.http_code, reason));
                return reply;
            }
            continue;
        }
        // Lines without a colon are skipped; the value's leading blanks are trimmed, trailing ones
        // kept.
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string_view name = std::string_view(line).substr(0, colon);
        std::string_view value = std::string_view(line).substr(colon + 1);
        while (!value.empty() && is_blank(value.front()))
            value.remove_prefix(1);
        if (iequals(name, "Location"))
            reply.location = make_absolute_url(reply.location ? *reply.location : current_location, value);
        else if (iequals(name, "X-Ravo-Session"))
            reply.session = std::string(value.substr(0, kSessionLength));
    }
    return reply;
}

void set_test_config(const TestConfig& config)
{
    // Connections copy the config when they open, so a change reaches only later ones.
    std::lock_guard lock(config_mutex());
    config_storage() = config;
}

namespace {

TestConfig current_config()
{
    std::lock_guard lock(config_mutex());
    return config_storage();
}

// ---- TLS over a non-blocking socket --------------------------------------------------------

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

struct AddrinfoFree {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoFree>;

// Socket reads and writes for OpenSSL that never raise SIGPIPE: a library must not change the
// process's signal handling, and OpenSSL's own socket BIO writes without MSG_NOSIGNAL.
int bio_fd(BIO* b)
{
    // The socket descriptor travels in the BIO's data pointer, set when TlsStream::connect makes
    // the BIO.
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
}

bool would_block(int err)
{
    // EINTR counts as a retry too, so OpenSSL asks again after a signal instead of failing.
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

int bio_write(BIO* b, const char* data, int size)
{
    BIO_clear_retry_flags(b);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of the signal.
    const ssize_t n = ::send(bio_fd(b), data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && would_block(errno))
        BIO_set_retry_write(b);
    // Every error returns -1; only the retry flag tells OpenSSL whether waiting can help.
    return n < 0 ? -1 : static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int size)
{
    BIO_clear_retry_flags(b);
    // A recv of 0 passes on as end of stream.
    const ssize_t n = ::recv(bio_fd(b), data, static_cast<size_t>(size), 0);
    if (n < 0 && would_block(errno))
        BIO_set_retry_read(b);
    return n < 0 ? -1 : static_cast<int>(n);
}

long bio_ctrl(BIO*, int cmd, long, void*)
{
    // Writes go straight to the socket, so a flush is reported done; every other control is
    // answered 0.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* b)
{
    // There is no state to set up; marking the BIO initialised is what lets OpenSSL read and write
    // through it.
    BIO_set_init(b, 1);
    return 1;
}

const BIO_METHOD* socket_bio_method()
{
    // Built once, on first use, and kept for the process; BIO_get_new_index gives it a type of its
    // own.
    static const BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rlsp socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

std::string ssl_error_text()
{
    // The queue is cleared after its first entry is taken, so a stale error never shows in a later
    // message; with nothing queued the errno text is used, or "connection closed" when errno is 0.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return errno ? strerror(errno) : "connection closed";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

struct IoSettings {
    AVIOInterruptCB int_cb{};
    int64_t timeout_us = -1;  // each blocking step; none when not positive
    const void* log_ctx = nullptr;
};

bool interrupted(const AVIOInterruptCB& cb)
{
    // No callback means never interrupted.
    return cb.callback && cb.callback(cb.opaque);
}

class TlsStream {
public:
    explicit TlsStream(const IoSettings& io) : io_(io) {}
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    ~TlsStream() { close(); }

    // Connects to the numeric `address`, verifying the peer for `host`. 0 or a negative AVERROR;
    // not a byte of application data is written before the peer is verified.
    int connect(SSL_CTX* ctx, const std::string& address, int port, const std::string& host)
    {
        // Numeric flags mean no name lookup here: `address` already holds numeric text from
        // resolve.
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
            return AVERROR(EINVAL);
        const AddrinfoPtr ai(found);
        // Non-blocking from the start, so every step waits through wait(), which asks the
        // interrupt callback and keeps the limits; CLOEXEC keeps the socket out of child
        // processes.
        fd_ = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return AVERROR(errno);
        const int one = 1;
        // Small frames go out at once instead of being held back by Nagle's algorithm.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A non-blocking connect normally answers EINPROGRESS; writability then marks it done, and
        // SO_ERROR tells success from failure.
        if (::connect(fd_, ai->ai_addr, ai->ai_addrlen) < 0) {
            if (errno != EINPROGRESS)
                return fail_connect(AVERROR(errno));
            if (const int r = wait(POLLOUT); r < 0)
                return fail_connect(r);
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0)
                return fail_connect(AVERROR(err));
        }

        // The BIO is made only when SSL_new worked; one BIO serves both directions, and
        // SSL_set_bio hands it to the SSL object, which frees it.
        ssl_.reset(SSL_new(ctx));
        BIO* bio = ssl_ ? BIO_new(socket_bio_method()) : nullptr;
        if (!bio)
            return fail_connect(AVERROR(ENOMEM));
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
        SSL_set_bio(ssl_.get(), bio, bio);
        in6_addr ip{};
        // An IP literal sends no SNI and is checked against the certificate's IP addresses; a name
        // is sent as SNI and checked with wildcards allowed only as a whole label.
        const bool literal = inet_pton(AF_INET, host.c_str(), &ip) == 1 || inet_pton(AF_INET6, host.c_str(), &ip) == 1;
        if (literal) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
            SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            SSL_set1_host(ssl_.get(), host.c_str());
        }
        for (;;) {
            // Cleared before each call because SSL_get_error reads the queue to classify the
            // result.
            ERR_clear_error();
            const int r = SSL_connect(ssl_.get());
            if (r == 1)
                break;
            const int waited = wait_for(SSL_get_error(ssl_.get(), r));
            // Interrupt and timeout come back unchanged so callers can tell them apart; any other
            // failure is logged, with the verify reason when the certificate was refused, and
            // becomes EIO.
            if (waited == AVERROR_EXIT || waited == AVERROR(ETIMEDOUT))
                return fail_connect(waited);
            if (waited < 0) {
                const long verify = SSL_get_verify_result(ssl_.get());
                if (verify != X509_V_OK)
                    av_log(const_cast<void*>(io_.log_ctx), AV_LOG_ERROR, "RLSP certificate of %s refused: %s\n",
                           host.c_str(), X509_verify_cert_error_string(verify));
                else
                    av_log(const_cast<void*>(io_.log_ctx), AV_LOG_ERROR, "RLSP TLS handshake with %s failed: %s\n",
                           host.c_str(), ssl_error_text().c_str());
                return fail_connect(AVERROR(EIO));
            }
        }
        // The verify result also reads X509_V_OK when no certificate was presented, so the
        // certificate's presence is checked as well.
        if (SSL_get_verify_result(ssl_.get()) != X509_V_OK || !SSL_get0_peer_certificate(ssl_.get()))
            return fail_connect(AVERROR(EIO));
        return 0;
    }

    // 0 once all of `data` is written, else a negative AVERROR.
    int write_all(std::span<const uint8_t> data)
    {
        while (!data.empty()) {
            ERR_clear_error();
            // SSL_write takes an int length; with partial writes enabled in rlsp_open it may write
            // less than asked, and the rest goes round again.
            const int chunk = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
            const int n = SSL_write(ssl_.get(), data.data(), chunk);
            if (n > 0) {
                data = data.subspan(static_cast<size_t>(n));
                continue;
            }
            // On WANT_READ or WANT_WRITE the same pointer and size are retried after the wait; any
            // other SSL error ends the write with EIO.
            if (const int r = wait_for(SSL_get_error(ssl_.get(), n)); r < 0)
                return r;
        }
        return 0;
    }

    // > 0 bytes read, 0 at end of stream, < 0 a negative AVERROR.
    int read_some(std::span<uint8_t> out)
    {
        for (;;) {
            ERR_clear_error();
            const int n = SSL_read(ssl_.get(), out.data(), static_cast<int>(std::min<size_t>(out.size(), INT_MAX)));
            if (n > 0)
                return n;
            const int err = SSL_get_error(ssl_.get(), n);
            // A TLS close from the server is end of stream; every other error that waiting cannot
            // cure comes back as EIO.
            if (err == SSL_ERROR_ZERO_RETURN)
                return 0;
            if (const int r = wait_for(err); r < 0)
                return r;
        }
    }

    // Until cleared, every blocking step also ends at `deadline`.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

    void close()
    {
        if (ssl_) {
            // One-way: the server's answer is not awaited.
            if (SSL_is_init_finished(ssl_.get()))
                SSL_shutdown(ssl_.get());
            ssl_.reset();
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fail_connect(int err)
    {
        close();
        return err;
    }

    // Waits as OpenSSL asks; a negative AVERROR when the step cannot go on.
    int wait_for(int ssl_error)
    {
        if (ssl_error == SSL_ERROR_WANT_READ)
            return wait(POLLIN);
        if (ssl_error == SSL_ERROR_WANT_WRITE)
            return wait(POLLOUT);
        return AVERROR(EIO);
    }

    // Polls in short slices so that the interrupt callback is asked while the step blocks.
    int wait(short events)
    {
        using clock = std::chrono::steady_clock;
        // The step limit and the deadline combine into the earlier of the two: a 3 s step with a
        // deadline 1 s away waits at most 1 s. With neither, only the interrupt callback ends the
        // wait.
        const bool stepLimited = io_.timeout_us > 0;
        auto deadline = clock::now() + std::chrono::microseconds(stepLimited ? io_.timeout_us : 0);
        if (deadline_ && (!stepLimited || *deadline_ < deadline))
            deadline = *deadline_;
        const bool limited = stepLimited || deadline_.has_value();
        for (;;) {
            if (interrupted(io_.int_cb))
                return AVERROR_EXIT;
            auto slice = kInterruptSlice;
            if (limited) {
                // Rounded up, so a remainder under a millisecond still polls for 1 ms instead of
                // ending the step early.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
                if (left.count() <= 0)
                    return AVERROR(ETIMEDOUT);
                slice = std::min(slice, left);
            }
            pollfd p{fd_, events, 0};
            // Any event, error and hang-up included, ends the wait with 0 and the next SSL call
            // reports what happened; an empty slice loops to ask the interrupt callback again.
            const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
            if (n > 0)
                return 0;
            // EINTR restarts the loop; other poll errors end the step.
            if (n < 0 && errno != EINTR)
                return AVERROR(errno);
        }
    }

    IoSettings io_;
    int fd_ = -1;
    SslPtr ssl_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace
}  // namespace rlsp

// ---- the connection ---------------------------------------------------------------------------

using namespace rlsp;

namespace {

// Option fields FFmpeg's option system fills; the class comes first, as it requires.
struct RlspOptions {
    // The first member, so av_opt and av_log can take a pointer to these options as a
    // class-bearing object; log_ctx() passes it as the logging context.
    const AVClass* av_class;
    char* headers;
    char* location;
};

#define RLSP_OFFSET(x) offsetof(RlspOptions, x)
constexpr int kOptionFlags = AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_ENCODING_PARAM;
// Lets the caller's dictionary set "headers" and "location" through av_opt_set_dict; the list ends
// with the null entry av_opt requires.
const AVOption kRlspOptions[] = {
    {"headers",
     "set custom HTTP headers, can override built in default headers",
     RLSP_OFFSET(headers),
     AV_OPT_TYPE_STRING,
     {.str = nullptr},
     0,
     0,
     kOptionFlags},
    {"location",
     "The actual location of the data received",
     RLSP_OFFSET(location),
     AV_OPT_TYPE_STRING,
     {.str = nullptr},
     0,
     0,
     kOptionFlags},
    {nullptr},
};
#undef RLSP_OFFSET

const AVClass kRlspClass = {
    .class_name = "rlsp",
    .item_name = av_default_item_name,
    .option = kRlspOptions,
    .version = LIBAVUTIL_VERSION_INT,
};

}  // namespace

struct RLSPContext {
    // av_opt_free in the destructor frees the strings these options come to hold.
    RlspOptions opts{&kRlspClass, nullptr, nullptr};
    IoSettings io;
    TestConfig config;
    SslCtxPtr ssl_ctx;
    // The current TLS stream; null while no connection is up.
    std::unique_ptr<TlsStream> hd;
    int http_code = 0;
    // Attempts since the last successful reconnect, summed across send_frame calls.
    int reconnect_count = 0;
    std::string host;     // the host of the opened URL; redirects stay on it
    std::string address;  // numeric, resolved once per connection object
    // The frame being sent, header included, kept whole so it can be written again after a
    // reconnect.
    std::vector<uint8_t> frame;

    // Guards terminating and session, which rlsp_close and rlsp_session set or read; cond wakes
    // wait_before_retry once terminating is set.
    mutable std::mutex mutex;
    std::condition_variable cond;
    bool terminating = false;  // guarded by mutex
    std::string session;       // guarded by mutex
    RlspConnectionCallback on_connection = nullptr;
    void* on_connection_opaque = nullptr;
    bool down = false;  // lost and not yet back; told once each way

    RLSPContext() = default;
    RLSPContext(const RLSPContext&) = delete;
    RLSPContext& operator=(const RLSPContext&) = delete;
    ~RLSPContext() { av_opt_free(&opts); }

    void* log_ctx() { return &opts; }
};

namespace {

std::string counted_session(const RLSPContext* c)
{
    std::lock_guard lock(c->mutex);
    // A session counts only at exactly kSessionLength characters; anything else reads as none, so
    // neither resume nor terminate is tried.
    return c->session.size() == kSessionLength ? c->session : std::string();
}

// A session as log lines may show it.
std::string session_tag(const std::string& session)
{
    // Keeps only the first kSessionLogPrefix characters, then "...".
    return session.substr(0, kSessionLogPrefix) + "...";
}

// A path as log lines may show it: the query carries the broadcast's token.
std::string path_tag(const std::string& path)
{
    const size_t q = path.find('?');
    // "/live?x" is shown as "/live?...".
    return q == std::string::npos ? path : path.substr(0, q) + "?...";
}

bool is_redirect(int code)
{
    // 308 is not among them, so it ends as EIO.
    return code == 301 || code == 302 || code == 303 || code == 307;
}

bool is_refusal(int err)
{
    // Every 4xx maps to one of these, so send_frame stops resuming on any 4xx answer.
    return err == AVERROR_HTTP_BAD_REQUEST || err == AVERROR_HTTP_UNAUTHORIZED || err == AVERROR_HTTP_FORBIDDEN
           || err == AVERROR_HTTP_NOT_FOUND || err == AVERROR_HTTP_OTHER_4XX;
}

int resolve(RLSPContext* c, const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(kPort);
    if (const int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); r != 0) {
        av_log(c->log_ctx(), AV_LOG_ERROR, "RLSP getaddrinfo %s %s\n", host.c_str(), gai_strerror(r));
        return AVERROR(EIO);
    }
    const AddrinfoPtr ai(found);
    char numeric[NI_MAXHOST];
    // Keeps only the first result of the lookup, turned into numeric text without a reverse
    // lookup; later connects and reconnects of this object reuse it.
    if (const int r = getnameinfo(ai->ai_addr, ai->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST);
        r != 0) {
        av_log(c->log_ctx(), AV_LOG_ERROR, "RLSP getnameinfo %s %s\n", host.c_str(), gai_strerror(r));
        return AVERROR(EIO);
    }
    c->address = numeric;
    return 0;
}

int rlsp_connect(RLSPContext* c)
{
    for (int redirects = 0;;) {
        // Each pass reads the current location, which a same-host Location has replaced, so
        // redirects and reconnects start from the last place the server named.
        const UrlParts url = split_url(c->opts.location);
        av_log(c->log_ctx(), AV_LOG_INFO, "RLSP parsed URL %s:%d%s\n", url.host.c_str(), kPort,
               path_tag(url.path).c_str());
        const std::string host_text = url.host + ":" + std::to_string(kPort);
        av_log(c->log_ctx(), AV_LOG_INFO, "RLSP HOST %s\n", host_text.c_str());

        // A stream is opened only when none is up, and resolve runs only while no address is
        // cached.
        if (!c->hd) {
            if (c->address.empty()) {
                if (const int r = resolve(c, url.host); r < 0)
                    return r;
            }
            av_log(c->log_ctx(), AV_LOG_INFO, "RLSP server %s:%d\n", c->address.c_str(), c->config.port);
            auto hd = std::make_unique<TlsStream>(c->io);
            if (hd->connect(c->ssl_ctx.get(), c->address, c->config.port, url.host) < 0)
                return AVERROR(EIO);
            c->hd = std::move(hd);
        }

        // While closing, the request also carries the terminate command next to the session.
        bool terminating;
        {
            std::lock_guard lock(c->mutex);
            terminating = c->terminating;
        }
        const std::string session = counted_session(c);
        const auto request =
            build_request({url.path, url.host, c->opts.headers ? c->opts.headers : "", session, terminating});
        // An oversized request drops the stream and fails with EINVAL before any byte is sent.
        if (!request) {
            av_log(c->log_ctx(), AV_LOG_ERROR, "RLSP request does not fit %zu bytes\n", kRequestSize);
            c->hd.reset();
            return AVERROR(EINVAL);
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(request->data());
        if (c->hd->write_all({bytes, request->size()}) < 0) {
            c->hd.reset();
            return AVERROR(EIO);
        }

        TlsStream* hd = c->hd.get();
        // The whole reply must arrive within config.reply_deadline, on top of each read's own step
        // limit; the deadline is cleared right after so frame writes are not bound by it.
        hd->set_deadline(std::chrono::steady_clock::now() + c->config.reply_deadline);
        int read_error = 0;
        const Reply reply = read_reply(
            [c, hd, &read_error](std::span<uint8_t> out) {
                const int n = hd->read_some(out);
                if (n == AVERROR(ETIMEDOUT))
                    av_log(c->log_ctx(), AV_LOG_ERROR, "RLSP reply not complete in time\n");
                // Keeps the last read's error, 0 after a good read, so an interrupt during the
                // reply is told apart from other failures.
                read_error = std::min(n, 0);
                return n;
            },
            c->opts.location,
            [c](int level, const std::string& text) { av_log(c->log_ctx(), level, "%s", text.c_str()); });
        hd->set_deadline(std::nullopt);
        c->http_code = reply.http_code;
        // A session in any reply, error and redirect replies included, replaces the stored one.
        if (reply.session) {
            std::lock_guard lock(c->mutex);
            c->session = *reply.session;
        }
        bool foreign_location = false;
        if (reply.location) {
            // Only a Location on the host the URL was opened with, compared case-insensitively, is
            // stored; it becomes the URL of every later connect, even when the reply is not a
            // redirect.
            if (iequals(split_url(*reply.location).host, c->host))
                av_opt_set(&c->opts, "location", reply.location->c_str(), 0);
            else
                foreign_location = true;
        }

        // Success needs both the 101 status and the end of the header block; the stream then stays
        // up for frames.
        if (reply.complete && reply.http_code == 101)
            return 0;
        c->hd.reset();
        if (read_error == AVERROR_EXIT)
            return AVERROR_EXIT;
        // A followed redirect goes round on a fresh stream; past kMaxRedirects the redirect status
        // itself is mapped, so a 302 ends as EIO.
        if (reply.complete && is_redirect(reply.http_code) && reply.location) {
            if (foreign_location) {
                av_log(c->log_ctx(), AV_LOG_ERROR, "RLSP redirect to another host refused\n");
                return AVERROR(EIO);
            }
            if (redirects < kMaxRedirects) {
                ++redirects;
                continue;
            }
        }
        // A reply cut short keeps its status: a 403 status line gives AVERROR_HTTP_FORBIDDEN, no
        // status at all gives EIO.
        return http_error(reply.http_code);
    }
}

// Waits between reconnect attempts; false when interrupted.
bool wait_before_retry(RLSPContext* c)
{
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + c->config.reconnect_wait;
    std::unique_lock lock(c->mutex);
    // Returns true at once once close has begun; send_frame then sees terminating and gives up.
    while (!c->terminating) {
        // The lock is let go while the interrupt callback runs, so rlsp_close can set terminating
        // meanwhile.
        lock.unlock();
        const bool stop = interrupted(c->io.int_cb);
        lock.lock();
        if (stop)
            return false;
        const auto now = clock::now();
        if (now >= until)
            break;
        // Waits in slices of at most kInterruptSlice so the callback is asked again; notify_all
        // from rlsp_close ends a slice early.
        c->cond.wait_for(lock, std::min<clock::duration>(until - now, kInterruptSlice));
    }
    return true;
}

// Sends the frame in c->frame, reconnecting with the session when the connection is gone.
void tell_connection(RLSPContext* c, bool connected, int error)
{
    // Only a change is told: a loss while already down, or a return while up, stays silent.
    if (c->down == !connected)
        return;
    c->down = !connected;
    if (c->on_connection)
        c->on_connection(c->on_connection_opaque, connected ? 1 : 0, error);
}

int send_frame(RLSPContext* c)
{
    // Holds the write's error, or EIO when no stream is up, to pass along with the loss report.
    int lost = AVERROR(EIO);
    if (c->hd && (lost = c->hd->write_all(c->frame)) >= 0)
        return 0;
    {
        std::lock_guard lock(c->mutex);
        // A loss is reported only when a resume will be tried: not while closing, and only with a
        // full session.
        if (!c->terminating && c->session.size() == kSessionLength)
            tell_connection(c, false, lost);
    }
    for (;;) {
        {
            std::lock_guard lock(c->mutex);
            if (c->terminating)
                return AVERROR(EIO);
        }
        // The count is shared across calls: once it passes kMaxReconnectAttempts without a
        // success, every later lost write fails at once without trying.
        const int k = ++c->reconnect_count;
        if (k > kMaxReconnectAttempts)
            return AVERROR(EIO);
        const std::string session = counted_session(c);
        // A connection the server gave no session is never resumed.
        if (session.empty())
            return AVERROR(EIO);
        const std::string tag = session_tag(session);
        av_log(c->log_ctx(), AV_LOG_INFO, "RLSP %s reconnecting %d...\n", tag.c_str(), k);
        // Dropping the stream and the status makes rlsp_connect open a new stream whose request
        // carries the stored session.
        c->hd.reset();
        c->http_code = 0;
        const int r = rlsp_connect(c);
        if (r == 0) {
            av_log(c->log_ctx(), AV_LOG_INFO, "RLSP %s reconnect successful %d\n", tag.c_str(), k);
            c->reconnect_count = 0;
            // The whole frame is written again on the new stream; if that write fails, the loop
            // reconnects once more.
            tell_connection(c, true, 0);
            if (c->hd->write_all(c->frame) >= 0)
                return 0;
            continue;
        }
        // A 4xx answer means the server refuses the session, so resuming stops with that error.
        if (is_refusal(r))
            return r;
        // After the 3rd, 6th, 9th and so on failed attempt the next starts at once, asking only
        // the interrupt callback; after the others it first waits reconnect_wait.
        if (k % kAttemptsPerSeries == 0) {
            av_log(c->log_ctx(), AV_LOG_ERROR, "RLSP %s reconnect again %d\n", tag.c_str(), k);
            c->hd.reset();
            if (interrupted(c->io.int_cb))
                return AVERROR_EXIT;
        } else {
            av_log(c->log_ctx(), AV_LOG_ERROR, "RLSP %s reconnect failed %d\n", tag.c_str(), k);
            if (!wait_before_retry(c))
                return AVERROR_EXIT;
        }
    }
}

}  // namespace

int rlsp_open(RLSPContext** ctx, const char* url, const AVIOInterruptCB* int_cb, AVDictionary** options)
{
    *ctx = nullptr;
    auto c = std::make_unique<RLSPContext>();
    av_opt_set_defaults(&c->opts);
    if (options) {
        // av_opt_set_dict consumes the entries it knows and leaves the others in the dictionary.
        if (const int r = av_opt_set_dict(&c->opts, options); r < 0)
            return r;
        // "timeout" is no option of the class, so it is read here as microseconds per blocking
        // step and removed, leaving the caller only entries nothing used.
        if (const AVDictionaryEntry* e = av_dict_get(*options, "timeout", nullptr, 0)) {
            c->io.timeout_us = strtoll(e->value, nullptr, 10);
            av_dict_set(options, "timeout", nullptr, 0);
        }
    }
    if (int_cb)
        c->io.int_cb = *int_cb;
    c->io.log_ctx = c->log_ctx();
    // A copy of the test config; later set_test_config calls do not reach this connection.
    c->config = current_config();
    if (av_opt_set(&c->opts, "location", url, 0) < 0)
        return AVERROR(ENOMEM);
    // Fixed from the URL as given; a Location naming any other host is refused.
    c->host = split_url(url).host;
    // Only a warning: build_request adds the missing CR LF itself.
    if (c->opts.headers && !std::string_view(c->opts.headers).ends_with(kCrLf))
        av_log(c->log_ctx(), AV_LOG_WARNING, "No trailing CRLF found in HTTP header.\n");

    c->ssl_ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!c->ssl_ctx)
        return AVERROR(ENOMEM);
    // TLS 1.2 at least, with the peer verified against config.ca_file when set, else against the
    // system's default trust paths.
    SSL_CTX_set_min_proto_version(c->ssl_ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(c->ssl_ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Partial writes let write_all advance through its span a piece at a time; a moving write
    // buffer lets a retried write come from another address.
    SSL_CTX_set_mode(c->ssl_ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const int trusted = c->config.ca_file.empty()
                            ? SSL_CTX_set_default_verify_paths(c->ssl_ctx.get())
                            : SSL_CTX_load_verify_locations(c->ssl_ctx.get(), c->config.ca_file.c_str(), nullptr);
    if (trusted != 1) {
        av_log(c->log_ctx(), AV_LOG_ERROR, "RLSP trust store unavailable: %s\n", ssl_error_text().c_str());
        return AVERROR(EIO);
    }

    // The first connect sends no session; one the server returns is stored for resume and
    // termination.
    if (const int r = rlsp_connect(c.get()); r < 0)
        return r;
    *ctx = c.release();
    return 0;
}

int rlsp_write(RLSPContext* c, std::span<const uint8_t> data)
{
    // Larger sizes are refused because the byte count is returned as int.
    if (data.size() > static_cast<size_t>(INT_MAX))
        return AVERROR(EINVAL);
    // Larger writes go out as several frames: the server reads one byte stream.
    size_t offset = 0;
    // A do-while, so empty data still sends one frame with no payload.
    do {
        // Each frame carries at most kMaxFramePayload bytes: data 2.5 times that size goes out as
        // three frames, the last one half full.
        const size_t n = std::min(data.size() - offset, kMaxFramePayload);
        std::array<uint8_t, 8> header;
        const size_t header_size = frame_header(n, header);
        c->frame.assign(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(header_size));
        c->frame.insert(c->frame.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                        data.begin() + static_cast<std::ptrdiff_t>(offset + n));
        // A failure returns its error even though earlier frames may already have gone out.
        if (const int r = send_frame(c); r < 0)
            return r;
        offset += n;
    } while (offset < data.size());
    return static_cast<int>(data.size());
}

int rlsp_avio_write(void* opaque, uint8_t* buf, int buf_size)
{
    // FFmpeg passes an int size; a negative one is rejected before the span is built, and on
    // success the full count is returned as avio expects.
    if (buf_size < 0)
        return AVERROR(EINVAL);
    return rlsp_write(static_cast<RLSPContext*>(opaque), {buf, static_cast<size_t>(buf_size)});
}

int rlsp_close(RLSPContext** ctx)
{
    // Takes ownership, so the context is freed on every path and *ctx is null afterwards; a null
    // context does nothing.
    std::unique_ptr<RLSPContext> c(*ctx);
    *ctx = nullptr;
    if (!c)
        return 0;
    {
        std::lock_guard lock(c->mutex);
        // Set first, so send_frame stops resuming and the next request carries the terminate
        // command.
        c->terminating = true;
    }
    c->cond.notify_all();
    // The upload stream is dropped without waiting for the server; a fresh connection then sends
    // the terminate command with the session, its result only logged, and close returns 0 either
    // way.
    c->hd.reset();
    const std::string session = counted_session(c.get());
    // Without a full session there is nothing to end on the server.
    if (!session.empty()) {
        const std::string tag = session_tag(session);
        av_log(c->log_ctx(), AV_LOG_INFO, "RLSP session %s termination hack begin\n", tag.c_str());
        const int r = rlsp_connect(c.get());
        av_log(c->log_ctx(), AV_LOG_INFO, "RLSP session %s termination hack end %d\n", tag.c_str(), r);
        c->hd.reset();
    }
    return 0;
}

void rlsp_set_connection_callback(RLSPContext* ctx, RlspConnectionCallback callback, void* opaque)
{
    // send_frame calls it, with this opaque, when the connection is lost and when it is back.
    ctx->on_connection = callback;
    ctx->on_connection_opaque = opaque;
}

std::string rlsp_session(const RLSPContext* ctx)
{
    // A null context has no session.
    return ctx ? counted_session(ctx) : std::string();
}
