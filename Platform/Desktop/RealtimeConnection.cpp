/*
 * Keeps one WebSocket session to a realtime database server, plus the client state that must
 * outlive its drops. Listens, writes and the credential live in listens_, writes_ and credential_;
 * each is sent at once when connected, or otherwise replayed by restoreState after the next hello.
 * Requests carry increasing ids that are matched in replies_, which every close empties. Incoming
 * text is reassembled from counted frames, bounded, and split into control messages and data
 * messages. Lost connections come back after a jittered, growing back-off, and a server-announced
 * host is followed only within the configured host's registrable domain.
 */
#include "Platform/Desktop/RealtimeConnection.h"

#include <QDateTime>
#include <QHostAddress>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QUrlQuery>

#include <algorithm>
#include <utility>

#include "Platform/Core/JsonBounds.h"
#include "Platform/Desktop/PlatformLog.h"

namespace platform::realtime {

namespace {

// Sent as the v query item on connect and compared with the v of the server's hello; a mismatch is
// only logged.
constexpr const char* kProtocolVersion = "5";
// The most text one frame carries; longer messages go as a frame count and then parts.
constexpr size_t kMaxFrameSize = 16384;
// The most one message from the server may take, whole or in parts (as the HTTP client's
// replies); a message announcing more parts than that needs is refused with the connection.
constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;
// 16 MiB / 16384 = 1024, the most frames an announced count may name before the stream is refused.
constexpr int kMaxFrameCount = static_cast<int>(kMaxMessageBytes / kMaxFrameSize);
// Each scheduled reconnect multiplies the back-off by this, capped at reconnectMaxMs: 1000 ms
// becomes 1300, then 1690.
constexpr double kBackoffGrowth = 1.3;
// A connection that lasted this long resets the back-off.
constexpr int64_t kHealthyConnectionMs = 30000;

// Wall-clock milliseconds, used for the healthy-connection test and to derive the offset from the
// server's clock.
int64_t nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The server's paths go into the tree's walks: bounded like its nesting.
bool isBoundedPath(const Path& path)
{
    // Counts segments only, so a path of many short keys is refused while one long key is not.
    return path.segments().size() <= kMaxPathSegments;
}

// An object's member read in place (a copy of an update costs as much as the update); null
// when absent or not an object.
const Value& member(const Value& object, const char* key)
{
    // A function-local static, so the reference returned on a miss outlives the call.
    static const Value none;
    if (!object.is_object())
        return none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// The host of a bare host[:port], lower case; none for anything more (a scheme, user, path).
std::optional<QString> hostOfAuthority(const QString& authority)
{
    // Parsing as a wss URL with a trailing slash lets QUrl split out host and port. Anything else
    // the authority adds, such as user info, a path segment or a query, shows up as a difference
    // and fails the check.
    const QUrl url(QStringLiteral("wss://") + authority + QStringLiteral("/"), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.path() != QLatin1String("/")
        || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    return url.host().toLower();
}

// The public-suffix list that Qt keeps for its cookies: a cookie jar refuses a cookie whose
// domain is a public suffix.
class PublicSuffixes : public QNetworkCookieJar {
public:
    [[nodiscard]] bool contains(const QString& domain) const
    {
        QNetworkCookie cookie;
        cookie.setDomain(QLatin1Char('.') + domain);
        return !validateCookie(cookie, QUrl(QStringLiteral("https://x.") + domain + QLatin1Char('/')));
    }
};

// The shortest suffix of `host` under a public suffix ("example.co.uk" of "chat.example.co.uk");
// a top-level label alone never counts, listed or not.
QString registrableDomain(const QString& host)
{
    const QStringList labels = host.split(QLatin1Char('.'));
    const PublicSuffixes suffixes;
    // Starts with the last two labels and widens leftward, so the top-level label is never tested
    // alone. For chat.example.co.uk, co.uk is public and example.co.uk is not, so example.co.uk is
    // returned.
    for (qsizetype first = labels.size() - 2; first >= 0; --first) {
        const QString candidate = labels.mid(first).join(QLatin1Char('.'));
        if (!suffixes.contains(candidate))
            return candidate;
    }
    // Every tested suffix was public, or the host has a single label and the loop never ran: the
    // whole host stands as its own domain.
    return host;
}

}  // namespace

bool isLoopbackHost(const QString& host)
{
    // Matches localhost by name, otherwise any literal address QHostAddress calls loopback;
    // setAddress only parses, so other names are not resolved here.
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

bool mayMoveTo(const QString& configured, const QString& announced)
{
    // Both sides must be a bare host[:port]; ports are dropped, so only the hosts are compared.
    const auto from = hostOfAuthority(configured);
    const auto to = hostOfAuthority(announced);
    if (!from || !to)
        return false;
    if (*from == *to)
        return true;
    // Loopback hosts move only among themselves, so a local server cannot send the client out and
    // a remote one cannot send it to this machine.
    if (isLoopbackHost(*from) || isLoopbackHost(*to))
        return isLoopbackHost(*from) && isLoopbackHost(*to);
    QHostAddress address;
    if (address.setAddress(*from) || address.setAddress(*to))
        return false;  // an address has no domain around it
    // The target must be the configured host's registrable domain or one of its subdomains. From
    // chat.example.co.uk, both example.co.uk and s1.example.co.uk pass, while other.co.uk does
    // not.
    const QString domain = registrableDomain(*from);
    return *to == domain || to->endsWith(QLatin1Char('.') + domain);
}

// Turns a database URL into the endpoint to connect to, reporting why it was refused through error
// when error is given.
std::optional<Endpoint> Endpoint::fromDatabaseUrl(const QUrl& url, QString* error)
{
    auto fail = [&](const QString& why) -> std::optional<Endpoint> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (!url.isValid() || url.host().isEmpty())
        return fail(QStringLiteral("the database URL is not a valid URL"));
    Endpoint endpoint;
    const QString scheme = url.scheme().toLower();
    // Plain http or ws is accepted only for a loopback host; any other scheme, or plain transport
    // to a remote host, is refused.
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        endpoint.secure = true;
    else if ((scheme == QLatin1String("http") || scheme == QLatin1String("ws")) && isLoopbackHost(url.host()))
        endpoint.secure = false;
    else
        return fail(QStringLiteral("the database URL must use https"));
    // An explicit port is kept as host:port, the form connectNow splits again; port() is -1 when
    // the URL names none.
    endpoint.host = url.host().toLower();
    if (url.port() > 0)
        endpoint.host += QLatin1Char(':') + QString::number(url.port());
    const QUrlQuery query(url);
    // An ns query item wins; otherwise the host's first label names the database, as db1 for
    // db1.example.com.
    endpoint.ns = query.queryItemValue(QStringLiteral("ns"));
    if (endpoint.ns.isEmpty())
        endpoint.ns = url.host().section(QLatin1Char('.'), 0, 0);
    if (endpoint.ns.isEmpty())
        return fail(QStringLiteral("the database URL names no database"));
    return endpoint;
}

// host_ starts as the configured host and may later follow announced ones; the back-off starts at
// its minimum. Nothing connects until ensureStarted.
RealtimeConnection::RealtimeConnection(Endpoint endpoint, QObject* parent)
    : QObject(parent),
      endpoint_(std::move(endpoint)),
      host_(endpoint_.host),
      reconnectDelayMs_(endpoint_.timing.reconnectMinMs)
{
    // Single-shot, and restarted by every frame sent or received, so a "0" ping goes out only
    // after keepAliveMs of silence and then repeats each further interval.
    keepAlive_.setSingleShot(true);
    keepAlive_.setInterval(endpoint_.timing.keepAliveMs);
    connect(&keepAlive_, &QTimer::timeout, this, [this] {
        if (connected_)
            sendText("0");
    });
    reconnect_.setSingleShot(true);
    connect(&reconnect_, &QTimer::timeout, this, &RealtimeConnection::connectNow);
    handshakeTimeout_.setSingleShot(true);
    handshakeTimeout_.setInterval(endpoint_.timing.handshakeTimeoutMs);
    // The hello must arrive within handshakeTimeoutMs of opening; otherwise the socket is dropped
    // and handled as a close, which schedules a reconnect.
    connect(&handshakeTimeout_, &QTimer::timeout, this, [this] {
        qCWarning(lcPlatform) << "realtime: no hello from" << host_ << "in time";
        dropSocket();
        onSocketClosed();
    });
}

RealtimeConnection::~RealtimeConnection()
{
    shutdown();
}

// Final: stopped_ makes ensureStarted, connectNow and scheduleReconnect return at once, so nothing
// reconnects afterwards. onConnectStatus hears of the loss only if the connection was up.
void RealtimeConnection::shutdown()
{
    stopped_ = true;
    reconnect_.stop();
    keepAlive_.stop();
    handshakeTimeout_.stop();
    dropSocket();
    const bool wasConnected = connected_;
    connected_ = false;
    if (wasConnected && onConnectStatus)
        onConnectStatus(false);
}

// Connects lazily and once, on the first listen, write or sign-in; the connect is queued, so the
// socket opens from the event loop rather than inside the caller's call.
void RealtimeConnection::ensureStarted()
{
    if (started_ || stopped_)
        return;
    started_ = true;
    QMetaObject::invokeMethod(this, &RealtimeConnection::connectNow, Qt::QueuedConnection);
}

void RealtimeConnection::connectNow()
{
    // Does nothing while a socket exists, so a reconnect timer and a queued start cannot open two.
    if (stopped_ || socket_)
        return;
    QUrl url;
    url.setScheme(endpoint_.secure ? QStringLiteral("wss") : QStringLiteral("ws"));
    const int colon = host_.lastIndexOf(QLatin1Char(':'));
    if (colon > 0 && !host_.contains(QLatin1Char(']'), Qt::CaseSensitive)) {
        url.setHost(host_.left(colon));
        url.setPort(host_.mid(colon + 1).toInt());
    } else {
        url.setHost(host_);
    }
    url.setPath(QStringLiteral("/.ws"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("v"), QLatin1String(kProtocolVersion));
    query.addQueryItem(QStringLiteral("ns"), endpoint_.ns);
    // ls carries the last session id the server gave, so a reconnect names its previous session.
    if (!lastSessionId_.empty())
        query.addQueryItem(QStringLiteral("ls"), QString::fromStdString(lastSessionId_));
    url.setQuery(query);

    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket_ = socket;
    // Both limits equal kMaxMessageBytes, the same bound onTextMessage holds reassembled messages
    // to.
    socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    socket->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
    if (endpoint_.secure) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Peers are verified against the default roots plus any extra certificates the endpoint
        // carries.
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!endpoint_.extraCaCertificates.isEmpty())
            tls.addCaCertificates(endpoint_.extraCaCertificates);
        socket->setSslConfiguration(tls);
    }
    // Each handler checks that its socket is still socket_, so signals from a socket already
    // replaced are ignored.
    connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
        if (socket == socket_)
            onTextMessage(text);
    });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        if (socket == socket_) {
            dropSocket();
            onSocketClosed();
        }
    });
    connect(socket, &QWebSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        // Never ignored: the socket fails and the back-off takes over.
        for (const auto& e : errors)
            qCWarning(lcPlatform) << "realtime: TLS error from" << host_ << ":" << e.errorString();
    });
    // Per-attempt state: no hello seen yet and no partial message carried over from the previous
    // socket.
    everReady_ = false;
    framesExpected_.reset();
    frameBuffer_.clear();
    handshakeTimeout_.start();
    socket->open(url);
}

// Clears socket_ and detaches the socket's signals before aborting, so abort's own disconnected
// signal cannot re-enter onSocketClosed. Deletion is deferred because this may run inside one of
// that socket's signals.
void RealtimeConnection::dropSocket()
{
    if (QWebSocket* socket = socket_) {
        socket_ = nullptr;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

// Pending replies are discarded along with their ids. Writes are marked unsent, so restoreState
// sends them again after the next hello.
void RealtimeConnection::onSocketClosed()
{
    handshakeTimeout_.stop();
    keepAlive_.stop();
    replies_.clear();
    for (auto& [id, write] : writes_)
        write.sent = false;
    const bool wasConnected = connected_;
    connected_ = false;
    // A host that never completed a hello is forgotten, so a redirect to a dead host cannot trap
    // the reconnects.
    if (!everReady_ && host_ != endpoint_.host) {
        // The announced host did not answer: start again from the one configured.
        host_ = endpoint_.host;
    }
    if (wasConnected) {
        qCInfo(lcPlatform) << "realtime: connection to" << host_ << "lost";
        // Only a connection that stayed up over 30 s resets the back-off; one that keeps dropping
        // sooner keeps growing it.
        if (nowMs() - readyAtMs_ > kHealthyConnectionMs)
            reconnectDelayMs_ = endpoint_.timing.reconnectMinMs;
    }
    scheduleReconnect();
    if (wasConnected && onConnectStatus)
        onConnectStatus(false);
}

void RealtimeConnection::scheduleReconnect()
{
    if (stopped_)
        return;
    // Between half and the whole of the back-off, so many clients do not come back at once.
    const int delay =
        reconnectDelayMs_ / 2 + static_cast<int>(QRandomGenerator::global()->bounded(reconnectDelayMs_ / 2 + 1));
    reconnectDelayMs_ = std::min(endpoint_.timing.reconnectMaxMs, static_cast<int>(reconnectDelayMs_ * kBackoffGrowth));
    reconnect_.start(delay);
}

void RealtimeConnection::onTextMessage(const QString& text)
{
    // Any incoming frame postpones the next ping.
    keepAlive_.start();
    const std::string data = text.toStdString();
    if (!framesExpected_) {
        // A short number announces how many frames the next message takes.
        if (data.size() <= 6 && !data.empty()
            && std::all_of(data.begin(), data.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // At most six digits, so the value stays far below int's range.
            const int count = std::stoi(data);
            if (count > kMaxFrameCount) {
                refuseStream("more parts than a message may have");
                return;
            }
            if (count > 0) {
                framesExpected_ = count;
                frameBuffer_.clear();
            }
            return;
        }
        onFrameComplete(data);
        return;
    }
    // The total is checked before appending, so the buffer never exceeds kMaxMessageBytes; 1024
    // full frames of 16384 bytes exactly fit.
    if (frameBuffer_.size() + data.size() > kMaxMessageBytes) {
        refuseStream("a message longer than allowed");
        return;
    }
    frameBuffer_ += data;
    if (--*framesExpected_ == 0) {
        framesExpected_.reset();
        std::string whole;
        // The swap hands over the whole message without a copy and leaves frameBuffer_ empty for
        // the next one.
        whole.swap(frameBuffer_);
        onFrameComplete(whole);
    }
}

// A stream that breaks the framing limits is closed like a lost connection and comes back through
// the back-off.
void RealtimeConnection::refuseStream(const char* why)
{
    qCWarning(lcPlatform) << "realtime: connection to" << host_ << "dropped:" << why;
    dropSocket();
    onSocketClosed();
}

void RealtimeConnection::onFrameComplete(const std::string& text)
{
    // Depth and value count are checked on the raw text, so an oversized tree is never built by
    // the parser.
    if (const auto beyond = jsonBeyondBounds(text, {kMaxNestingDepth, kMaxMessageValues})) {
        qCWarning(lcPlatform) << "realtime: message from" << host_ << "dropped: it" << beyond->c_str();
        return;
    }
    // Parsed without exceptions: bad JSON yields a discarded value, which fails the object test
    // below.
    const Value message = Value::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("t") || !message.contains("d")) {
        qCWarning(lcPlatform) << "realtime: unreadable message from" << host_;
        return;
    }
    if (message["t"] == "c")
        onControl(message["d"]);
    else if (message["t"] == "d")
        onData(message["d"]);
}

void RealtimeConnection::onControl(const Value& control)
{
    if (!control.is_object() || !control.contains("t"))
        return;
    const Value& type = control["t"];
    // value() returns by value; a missing d gives null.
    const Value payload = control.value("d", Value());
    if (type == "h") {
        if (!payload.is_object())
            return;
        // A missing or non-numeric ts counts as 0, which onReady ignores when setting the clock
        // offset.
        const int64_t ts = payload.value("ts", Value(0)).is_number() ? payload["ts"].get<int64_t>() : 0;
        // A host named in the hello is followed before onReady, so later reconnects go to it when
        // mayMoveTo allows.
        if (payload.contains("h") && payload["h"].is_string() && !payload["h"].get<std::string>().empty())
            followHost(QString::fromStdString(payload["h"].get<std::string>()));
        const std::string session =
            payload.contains("s") && payload["s"].is_string() ? payload["s"].get<std::string>() : std::string();
        // Only a warning: the session goes ahead whatever version the server reports.
        if (payload.value("v", Value("")) != kProtocolVersion)
            qCWarning(lcPlatform) << "realtime: the server speaks another protocol version";
        onReady(ts, session);
    } else if (type == "r") {
        // Reset: the server wants us on another host.
        if (payload.is_string() && !payload.get<std::string>().empty()
            && followHost(QString::fromStdString(payload.get<std::string>())))
            qCInfo(lcPlatform) << "realtime: moved to" << host_;
        // The same teardown as onSocketClosed: pending replies dropped and writes marked unsent
        // for replay after the next hello.
        const bool wasConnected = connected_;
        dropSocket();
        handshakeTimeout_.stop();
        keepAlive_.stop();
        replies_.clear();
        for (auto& [id, write] : writes_)
            write.sent = false;
        connected_ = false;
        everReady_ = true;  // the new host is to be tried, not forgotten
        // A server that resets again and again is waited for as one that drops the connection.
        scheduleReconnect();
        if (wasConnected && onConnectStatus)
            onConnectStatus(false);
    } else if (type == "s") {
        // A server shutdown is final: shutdown sets stopped_, so no reconnect follows.
        qCWarning(lcPlatform) << "realtime: the server shut the connection down:"
                              << QString::fromStdString(payload.is_string() ? payload.get<std::string>() : "");
        shutdown();
    } else if (type == "e") {
        qCWarning(lcPlatform) << "realtime: server error:"
                              << QString::fromStdString(payload.is_string() ? payload.get<std::string>() : "");
    }
    // "o" (pong) needs nothing.
}

// Returns whether host_ changed. A refusal is logged once per connection object, however often the
// server repeats it.
bool RealtimeConnection::followHost(const QString& announced)
{
    if (announced == host_)
        return false;
    // Only a host of the configured database's own domain gets the credential; the scheme
    // stays the configured one.
    if (!mayMoveTo(endpoint_.host, announced)) {
        if (!refusedHostLogged_)
            qCWarning(lcPlatform) << "realtime: the server named a host outside" << endpoint_.host << "; staying";
        refusedHostLogged_ = true;
        return false;
    }
    host_ = announced;
    return true;
}

void RealtimeConnection::onReady(int64_t serverTimeMs, const std::string& sessionId)
{
    // A second hello on the same connection is ignored.
    if (connected_)
        return;
    handshakeTimeout_.stop();
    connected_ = true;
    everReady_ = true;
    readyAtMs_ = nowMs();
    // The offset is the server clock minus the local clock at the hello: a ts 2000 ms ahead of
    // local time gives +2000.
    if (serverTimeMs > 0)
        serverTimeOffsetMs_ = serverTimeMs - readyAtMs_;
    if (!sessionId.empty())
        lastSessionId_ = sessionId;
    qCInfo(lcPlatform) << "realtime: connected to" << host_;
    keepAlive_.start();
    restoreState();
    if (onConnectStatus)
        onConnectStatus(true);
}

void RealtimeConnection::restoreState()
{
    // The credential first, then the listens (writes are answered after the data they
    // change), then what was written and not yet answered.
    if (credential_)
        sendAuth();
    // listens_ is keyed by path and query, so each distinct listen is sent once.
    for (const auto& entry : listens_)
        sendListen(entry.first);
    // Only writes not yet sent on this connection go out; every close marks them all unsent.
    for (auto& [id, write] : writes_)
        if (!write.sent)
            sendWrite(id);
}

void RealtimeConnection::onData(const Value& message)
{
    if (!message.is_object())
        return;
    // An r marks the answer to a request. Its callback is moved out and erased before it runs, so
    // a callback that sends another request leaves the map consistent.
    if (message.contains("r")) {
        if (!message["r"].is_number_unsigned())
            return;
        auto it = replies_.find(message["r"].get<uint64_t>());
        if (it == replies_.end())
            return;
        Reply reply = std::move(it->second);
        replies_.erase(it);
        const Value& body = member(message, "b");
        const Value& status = member(body, "s");
        if (reply)
            reply(status.is_string() ? status.get<std::string>() : std::string("error"), member(body, "d"));
        return;
    }
    if (!message.contains("a") || !message["a"].is_string())
        return;
    const std::string action = message["a"].get<std::string>();
    const Value& body = member(message, "b");
    if (!body.is_object())
        return;
    std::optional<int64_t> tag;
    if (body.contains("t") && body["t"].is_number_integer())
        tag = body["t"].get<int64_t>();
    const Path path(body.contains("p") && body["p"].is_string() ? body["p"].get<std::string>() : "");
    if (!isBoundedPath(path)) {
        qCWarning(lcPlatform) << "realtime: update from" << host_ << "at too long a path; ignored";
        return;
    }
    // Each key of a merge extends the path by one child, so each resulting path is checked against
    // the same bound.
    if (action == "m" && body.contains("d") && body["d"].is_object()) {
        for (const auto& [key, child] : body["d"].items())
            if (!isBoundedPath(path.child(Path(key)))) {
                qCWarning(lcPlatform) << "realtime: update from" << host_ << "at too long a path; ignored";
                return;
            }
    }
    if (action == "d" || action == "m") {
        if (onDataUpdate)
            onDataUpdate(path, member(body, "d"), action == "m", tag);
    } else if (action == "c") {
        // A revocation without a tag drops every listen at that path; with a tag, only the listens
        // with that tag.
        for (auto it = listens_.begin(); it != listens_.end();) {
            if (it->second.path == path && (!tag || it->second.tag == *tag))
                it = listens_.erase(it);
            else
                ++it;
        }
        if (onListenRevoked)
            onListenRevoked(path, tag);
    } else if (action == "ac") {
        // The credential is cleared, so restoreState sends no sign-in after a reconnect.
        credential_.reset();
        if (onAuthRevoked)
            onAuthRevoked(body.value("s", Value("")).is_string() ? body["s"].get<std::string>() : "",
                          body.value("d", Value("")).is_string() ? body["d"].get<std::string>() : "");
    }
}

void RealtimeConnection::listen(const Path& path, const QueryParams& query, int64_t tag, Reply onAck)
{
    const std::string key = listenKey(path, query);
    // A listen on the same path and query replaces the earlier spec and its acknowledgement
    // callback.
    listens_[key] = ListenSpec{path, query, tag, std::move(onAck)};
    ensureStarted();
    if (connected_)
        sendListen(key);
}

void RealtimeConnection::sendListen(const std::string& key)
{
    const ListenSpec& listen = listens_.at(key);
    Value body{{"p", listen.path.toString()}, {"h", ""}};
    if (!listen.query.isDefault()) {
        body["q"] = listen.query.wireObject();
        body["t"] = listen.tag;
    }
    // The listen is looked up by key when the reply comes, since it may have been removed or
    // replaced meanwhile. A refused listen is erased so it is not replayed, and its callback is
    // copied out first.
    sendRequest("q", body, [this, key](const std::string& status, const Value& data) {
        auto it = listens_.find(key);
        if (it == listens_.end())
            return;
        Reply onAck = it->second.onAck;
        if (status != "ok")
            listens_.erase(it);
        if (onAck)
            onAck(status, data);
    });
}

void RealtimeConnection::unlisten(const Path& path, const QueryParams& query, int64_t tag)
{
    // Nothing is sent when the listen was unknown or the connection is down; a listen removed
    // while offline is simply not replayed.
    if (listens_.erase(listenKey(path, query)) == 0 || !connected_)
        return;
    Value body{{"p", path.toString()}};
    if (!query.isDefault()) {
        body["q"] = query.wireObject();
        body["t"] = tag;
    }
    sendRequest("n", body, nullptr);
}

void RealtimeConnection::put(const Path& path, const Value& data, Reply onDone)
{
    onDisconnect("p", path, data, std::move(onDone));
}

void RealtimeConnection::merge(const Path& path, const Value& data, Reply onDone)
{
    onDisconnect("m", path, data, std::move(onDone));
}

// put and merge queue here with actions p and m. Each write gets an id and stays in writes_ until
// answered, so a write made offline or cut off by a drop is sent after the next hello.
void RealtimeConnection::onDisconnect(const std::string& action, const Path& path, const Value& data, Reply onDone)
{
    const uint64_t id = nextWrite_++;
    writes_[id] = PendingWrite{action, Value{{"p", path.toString()}, {"d", data}}, std::move(onDone)};
    ensureStarted();
    if (connected_)
        sendWrite(id);
}

void RealtimeConnection::sendWrite(uint64_t id)
{
    PendingWrite& write = writes_.at(id);
    write.sent = true;
    // The reply is matched by id: a reply to a write already finished finds nothing and is
    // ignored.
    sendRequest(write.action, write.body, [this, id](const std::string& status, const Value& data) {
        auto it = writes_.find(id);
        if (it == writes_.end())
            return;
        Reply onDone = std::move(it->second.onDone);
        writes_.erase(it);
        if (onDone)
            onDone(status, data);
    });
}

void RealtimeConnection::auth(const std::string& credential, Reply onDone)
{
    // A sign-in still unanswered is overtaken: its caller hears so instead of waiting forever.
    if (Reply earlier = std::exchange(authReply_, nullptr))
        earlier("superseded", "another sign-in replaced this one");
    // The credential is kept, so restoreState signs in again after each reconnect.
    credential_ = credential;
    authReply_ = std::move(onDone);
    ensureStarted();
    if (connected_)
        sendAuth();
}

void RealtimeConnection::sendAuth()
{
    // Captured by value and compared when the reply arrives, so a reply meant for an older
    // credential is ignored.
    const std::string credential = *credential_;
    sendRequest("auth", Value{{"cred", credential}}, [this, credential](const std::string& status, const Value& data) {
        if (credential_ != credential)
            return;  // replaced or withdrawn meanwhile
        Reply reply = std::move(authReply_);
        authReply_ = nullptr;
        // A refused credential is dropped. With no caller waiting, as for a sign-in resent by
        // restoreState, the refusal goes to onAuthRevoked instead.
        if (status != "ok") {
            credential_.reset();
            if (!reply && onAuthRevoked)
                onAuthRevoked(status, data.is_string() ? data.get<std::string>() : "");
        }
        if (reply)
            reply(status, data);
    });
}

void RealtimeConnection::unauth()
{
    // unauth is sent only if a credential existed and the connection is up; offline, clearing
    // credential_ is enough to keep restoreState from signing in.
    const bool had = credential_.has_value();
    credential_.reset();
    if (Reply earlier = std::exchange(authReply_, nullptr))
        earlier("signed_out", "signed out before the server answered");
    if (had && connected_)
        sendRequest("unauth", Value::object(), nullptr);
}

void RealtimeConnection::sendRequest(const std::string& action, const Value& body, Reply reply)
{
    // Ids only grow within this object, so no two requests share one.
    const uint64_t id = nextRequest_++;
    replies_[id] = std::move(reply);
    const Value message{{"t", "d"}, {"d", {{"r", id}, {"a", action}, {"b", body}}}};
    // Invalid UTF-8 in strings is replaced rather than throwing during dump.
    const std::string text = message.dump(-1, ' ', false, Value::error_handler_t::replace);
    if (text.size() <= kMaxFrameSize) {
        sendText(text);
        return;
    }
    // Longer text goes as a count frame, then slices of kMaxFrameSize: 40000 bytes become "3",
    // then 16384, 16384 and 7232.
    const size_t parts = (text.size() + kMaxFrameSize - 1) / kMaxFrameSize;
    sendText(std::to_string(parts));
    for (size_t i = 0; i < parts; ++i)
        sendText(text.substr(i * kMaxFrameSize, kMaxFrameSize));
}

void RealtimeConnection::sendText(const std::string& text)
{
    // With no socket the text is dropped; listens, writes and the credential are replayed from
    // their maps after reconnecting, not from here.
    if (!socket_)
        return;
    keepAlive_.start();
    socket_->sendTextMessage(QString::fromStdString(text));
}

}  // namespace platform::realtime
