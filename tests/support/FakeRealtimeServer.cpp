/*
 * Serves a fake realtime database over a TLS WebSocket on localhost. Each accepted socket becomes
 * a Client that first gets a handshake or a redirect. It then sends JSON requests, which handle()
 * records, applies to the in-memory tree_ and answers with a reply carrying the request's r
 * number. Writes go through write(), which resolves server values at now() and calls notify() to
 * push data to matching listens on every client. Operations registered for disconnect are kept per
 * client and replayed by onClosed when the socket closes or dropConnections cuts it.
 */
#include "FakeRealtimeServer.h"

#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QMessageAuthenticationCode>
#include <QSslConfiguration>
#include <QSslKey>

#include <algorithm>

namespace testing_support {

using platform::realtime::Path;
using platform::realtime::QueryParams;

namespace {

QByteArray base64Url(const QByteArray& data)
{
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// HMAC-SHA256 of the signing input keyed by the secret, base64url-encoded without padding, as a
// compact JWT signature is.
QByteArray sign(const std::string& secret, const QByteArray& signingInput)
{
    return base64Url(
        QMessageAuthenticationCode::hash(signingInput, QByteArray::fromStdString(secret), QCryptographicHash::Sha256));
}

// The token's claims when its signature holds and it is within its time.
std::optional<RealtimeValue> verifiedClaims(const std::string& secret, const std::string& token)
{
    // A token needs two dots: the signature covers everything before the second one, and the
    // payload lies between them. For "a.b.c", first is 1, second is 3, the signing input is "a.b"
    // and the payload "b".
    const auto first = token.find('.');
    const auto second = token.find('.', first == std::string::npos ? 0 : first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return std::nullopt;
    const QByteArray signingInput = QByteArray::fromStdString(token.substr(0, second));
    // The signature is compared as text, so only an exactly equal encoding passes.
    if (sign(secret, signingInput) != QByteArray::fromStdString(token.substr(second + 1)))
        return std::nullopt;
    auto decoded =
        QByteArray::fromBase64Encoding(QByteArray::fromStdString(token.substr(first + 1, second - first - 1)),
                                       QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    if (!decoded)
        return std::nullopt;
    RealtimeValue claims = RealtimeValue::parse(decoded.decoded.toStdString(), nullptr, false);
    if (!claims.is_object())
        return std::nullopt;
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    // Only a numeric exp in the past rejects the token; a missing or non-numeric exp never
    // expires, and no other time claim is checked.
    if (claims.contains("exp") && claims["exp"].is_number() && claims["exp"].get<int64_t>() < now)
        return std::nullopt;
    return claims;
}

// The root becomes an empty string, and other paths drop their first character, so "/a/b" is sent
// as "a/b".
std::string wirePath(const Path& path)
{
    std::string text = path.toString();
    return text == "/" ? std::string() : text.substr(1);
}

}  // namespace

// Claims wrap data under d, with v set to 0 and iat set to the current second. The auth action
// accepts this token with the same secret and reports d as the auth value.
std::string makeRealtimeToken(const std::string& secret, const RealtimeValue& data)
{
    const QByteArray header = base64Url(R"({"typ":"JWT","alg":"HS256"})");
    const RealtimeValue claims{{"v", 0}, {"iat", QDateTime::currentSecsSinceEpoch()}, {"d", data}};
    const QByteArray payload = base64Url(QByteArray::fromStdString(claims.dump()));
    const QByteArray signingInput = header + "." + payload;
    return (signingInput + "." + sign(secret, signingInput)).toStdString();
}

FakeRealtimeServer::FakeRealtimeServer(const TlsIdentity& tls, std::string secret)
    : server_(std::make_unique<QWebSocketServer>(QStringLiteral("fake-realtime"), QWebSocketServer::SecureMode)),
      secret_(std::move(secret))
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    QFile certFile(QString::fromStdString(tls.certificateFile));
    QFile keyFile(QString::fromStdString(tls.keyFile));
    // A file that cannot be opened leaves that part of the configuration unset; the key is read as
    // an EC key in PEM form.
    if (certFile.open(QIODevice::ReadOnly))
        config.setLocalCertificate(QSslCertificate(certFile.readAll(), QSsl::Pem));
    if (keyFile.open(QIODevice::ReadOnly))
        config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients are not asked for certificates
    server_->setSslConfiguration(config);
    // Port 0 lets the system choose; port() reads the result back.
    server_->listen(QHostAddress::LocalHost, 0);
    connect(server_.get(), &QWebSocketServer::newConnection, this, &FakeRealtimeServer::onNewConnection);
}

FakeRealtimeServer::~FakeRealtimeServer()
{
    // Each socket's signals to this object are cut before abort, so onClosed cannot run during
    // destruction; deleteLater frees the sockets from the event loop.
    for (auto& client : clients_) {
        client->socket->disconnect(this);
        client->socket->abort();
        client->socket->deleteLater();
    }
    server_->close();
}

uint16_t FakeRealtimeServer::port() const
{
    return server_->serverPort();
}

QString FakeRealtimeServer::databaseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1/?ns=lumacap").arg(port());
}

RealtimeValue FakeRealtimeServer::value(const std::string& path) const
{
    return platform::realtime::valueAt(tree_, Path(path));
}

void FakeRealtimeServer::setValue(const std::string& path, const RealtimeValue& value)
{
    write("p", Path(path), value);
}

std::vector<FakeRealtimeServer::Request> FakeRealtimeServer::requests(const std::string& action) const
{
    std::vector<Request> out;
    std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(out),
                 [&](const Request& r) { return action.empty() || r.action == action; });
    return out;
}

size_t FakeRealtimeServer::onDisconnectCount() const
{
    size_t count = 0;
    for (const auto& client : clients_)
        count += client->onDisconnect.size();
    return count;
}

int64_t FakeRealtimeServer::now() const
{
    // A set clock_ fixes the millisecond time used for handshakes and server values; otherwise the
    // wall clock is used.
    return clock_.value_or(QDateTime::currentMSecsSinceEpoch());
}

void FakeRealtimeServer::onNewConnection()
{
    // Drains every pending connection, since one signal can cover several.
    while (QWebSocket* socket = server_->nextPendingConnection()) {
        ++connectionsMade_;
        auto client = std::make_unique<Client>();
        client->socket = socket;
        // The raw pointer stays valid because the Client stays owned by clients_ until onClosed,
        // which also disconnects the socket's signals from this object.
        Client* raw = client.get();
        clients_.push_back(std::move(client));
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, raw](const QString& text) { onMessage(*raw, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { onClosed(socket); });
        // redirectTo_ is consumed by the next connection only, while redirectEvery_ applies to all
        // of them; a one-shot target takes priority. A redirected client gets no handshake, but
        // still counts in connectionsMade_.
        if (redirectTo_ || redirectEvery_) {
            const QString host = redirectTo_.value_or(redirectEvery_.value_or(QString()));
            redirectTo_.reset();
            send(*raw, {{"t", "c"}, {"d", {{"t", "r"}, {"d", host.toStdString()}}}});
            continue;
        }
        // The session id numbers connections, redirected ones included, so the third connection
        // gets "session-3".
        const std::string host = announcedHost_ ? announcedHost_->toStdString() : "127.0.0.1:" + std::to_string(port());
        send(*raw,
             {{"t", "c"},
              {"d",
               {{"t", "h"},
                {"d",
                 {{"ts", now()}, {"v", "5"}, {"h", host}, {"s", "session-" + std::to_string(connectionsMade_)}}}}}});
    }
}

void FakeRealtimeServer::onMessage(Client& client, const QString& text)
{
    const std::string data = text.toStdString();
    // Outside a multi-frame message, "0" is a keep-alive, a numeral of up to 6 digits starts a
    // frame count, and anything else is one whole JSON message.
    if (!client.framesExpected) {
        if (data == "0") {
            ++keepAlives_;
            return;
        }
        if (data.size() <= 6 && std::all_of(data.begin(), data.end(), ::isdigit)) {
            client.framesExpected = std::stoi(data);
            client.frameBuffer.clear();
            return;
        }
        handle(client, RealtimeValue::parse(data, nullptr, false));
        return;
    }
    client.frameBuffer += data;
    // Fragments are joined until the count reaches zero; for "3", the next three frames are joined
    // and only then parsed.
    if (--*client.framesExpected == 0) {
        client.framesExpected.reset();
        handle(client, RealtimeValue::parse(client.frameBuffer, nullptr, false));
    }
}

void FakeRealtimeServer::handle(Client& client, const RealtimeValue& message)
{
    // Only data messages with an object body go further; anything else is dropped without a record
    // or reply.
    if (!message.is_object() || message.value("t", "") != "d" || !message["d"].is_object())
        return;
    const RealtimeValue& request = message["d"];
    const std::string action = request.value("a", "");
    const RealtimeValue body = request.value("b", RealtimeValue::object());
    // Every data request is recorded before it is acted on, including invalid queries and unknown
    // actions.
    requests_.push_back({action, body});
    const Path path(body.value("p", ""));
    if (action == "q") {
        auto query = QueryParams::fromWire(body.value("q", RealtimeValue()));
        if (!query) {
            reply(client, request, "invalid_query", "unsupported query");
            return;
        }
        Listen listen{path, *query, std::nullopt};
        if (body.contains("t") && body["t"].is_number_integer())
            listen.tag = body["t"].get<int64_t>();
        // Listens are keyed by path and query, so listening again with the same pair replaces the
        // entry; the current data goes out before the ok reply.
        client.listens[platform::realtime::listenKey(path, *query)] = listen;
        sendListen(client, listen);
        reply(client, request, "ok");
    } else if (action == "n") {
        auto query = QueryParams::fromWire(body.value("q", RealtimeValue()));
        // A query that fails to parse falls back to default parameters when building the key to
        // remove.
        client.listens.erase(platform::realtime::listenKey(path, query.value_or(QueryParams{})));
        reply(client, request, "ok");
    } else if (action == "p" || action == "m") {
        write(action, path, body.value("d", RealtimeValue()));
        // write updates the tree and notifies listeners, so the writer's own listens receive the
        // change before its ok.
        reply(client, request, "ok", "");
    } else if (action == "o" || action == "om") {
        // Held by location, as the server holds them: a later operation replaces what the
        // connection registered at the locations it writes, so the same removal sent again
        // (a client retrying an unanswered one) stays one operation.
        std::vector<Path> written;
        if (action == "om" && body.value("d", RealtimeValue()).is_object())
            for (const auto& [key, child] : body["d"].items())
                written.push_back(path.child(Path(key)));
        else if (action == "o")
            written.push_back(path);
        // For "om" at "/a" with keys x and y, written holds "/a/x" and "/a/y", and earlier ops
        // registered at or below either are dropped.
        std::erase_if(client.onDisconnect, [&](const auto& op) {
            const Path registered(op.second.value("p", ""));
            return std::any_of(written.begin(), written.end(), [&](const Path& at) { return at.contains(registered); });
        });
        client.onDisconnect.emplace_back(action, body);
        reply(client, request, "ok", "");
    } else if (action == "oc") {
        // Cancelling removes every op registered at or below the path.
        std::erase_if(client.onDisconnect,
                      [&](const auto& op) { return path.contains(Path(op.second.value("p", ""))); });
        reply(client, request, "ok", "");
    } else if (action == "auth") {
        const std::string credential = body.value("cred", "");
        if (auto claims = verifiedClaims(secret_, credential)) {
            // A token with a d claim authenticates as that value, otherwise as all its claims.
            // expires is iat plus 86400 s, or 86400 when iat is absent.
            RealtimeValue auth = claims->contains("d") ? (*claims)["d"] : *claims;
            reply(client, request, "ok", {{"auth", auth}, {"expires", claims->value("iat", 0) + 86400}});
        } else {
            reply(client, request, "invalid_token", "Could not parse auth token.");
        }
    } else if (action == "g") {
        auto query = QueryParams::fromWire(body.value("q", RealtimeValue()));
        reply(client, request, "ok",
              platform::realtime::queryValue(platform::realtime::valueAt(tree_, path), query.value_or(QueryParams{})));
    } else if (action == "unauth") {
        reply(client, request, "ok", "");
    } else {
        // Unknown actions are answered ok, the same as unauth.
        reply(client, request, "ok", "");
    }
}

void FakeRealtimeServer::reply(Client& client, const RealtimeValue& request, const std::string& status,
                               const RealtimeValue& data)
{
    // The reply echoes the request's r number, or 0 when it has none, so the client can match it.
    send(client, {{"t", "d"}, {"d", {{"r", request.value("r", 0)}, {"b", {{"s", status}, {"d", data}}}}}});
}

void FakeRealtimeServer::send(Client& client, const RealtimeValue& message)
{
    const std::string text = message.dump();
    if (text.size() <= maxFrameSize_) {
        client.socket->sendTextMessage(QString::fromStdString(text));
        return;
    }
    // Ceiling division: with maxFrameSize_ 100 and 250 characters, a "3" frame is followed by
    // parts of 100, 100 and 50.
    const size_t parts = (text.size() + maxFrameSize_ - 1) / maxFrameSize_;
    client.socket->sendTextMessage(QString::number(parts));
    for (size_t i = 0; i < parts; ++i)
        client.socket->sendTextMessage(QString::fromStdString(text.substr(i * maxFrameSize_, maxFrameSize_)));
}

void FakeRealtimeServer::sendListen(Client& client, const Listen& listen)
{
    RealtimeValue body{
        {"p", wirePath(listen.path)},
        {"d", platform::realtime::queryValue(platform::realtime::valueAt(tree_, listen.path), listen.query)}};
    // A tagged listen gets its tag back in the data message.
    if (listen.tag)
        body["t"] = *listen.tag;
    send(client, {{"t", "d"}, {"d", {{"a", "d"}, {"b", body}}}});
}

void FakeRealtimeServer::write(const std::string& action, const Path& path, const RealtimeValue& data)
{
    // Server values are resolved at now() before storing, so a fixed clock_ gives predictable
    // stored values.
    const RealtimeValue resolved = platform::realtime::resolvedServerValues(data, now());
    if (action == "m")
        platform::realtime::mergeAt(tree_, path, resolved);
    else
        platform::realtime::setAt(tree_, path, resolved);
    notify(path);
}

void FakeRealtimeServer::notify(const Path& changed)
{
    for (auto& client : clients_) {
        for (const auto& [key, listen] : client->listens) {
            // A tagged listen, or a plain one the change is not at or below, gets its whole result
            // resent when the two paths overlap in either direction; unrelated paths get nothing.
            if (listen.tag || !listen.path.contains(changed)) {
                if (listen.path.contains(changed) || changed.contains(listen.path))
                    sendListen(*client, listen);  // a query's window, or a change above the listen
                continue;
            }
            // Below a plain listen: only the location that changed.
            send(*client, {{"t", "d"},
                           {"d",
                            {{"a", "d"},
                             {"b", {{"p", wirePath(changed)}, {"d", platform::realtime::valueAt(tree_, changed)}}}}}});
        }
    }
}

void FakeRealtimeServer::sendRaw(const std::vector<std::string>& frames)
{
    // Frames go to every client as given, bypassing send's splitting.
    for (auto& client : clients_)
        for (const auto& frame : frames)
            client->socket->sendTextMessage(QString::fromStdString(frame));
}

void FakeRealtimeServer::dropConnections()
{
    // Sockets are gathered first because onClosed erases from clients_, which would break a loop
    // over it.
    std::vector<QWebSocket*> sockets;
    for (auto& client : clients_)
        sockets.push_back(client->socket);
    for (QWebSocket* socket : sockets) {
        socket->abort();
        onClosed(socket);
    }
}

void FakeRealtimeServer::onClosed(QWebSocket* socket)
{
    auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c->socket == socket; });
    if (it == clients_.end())
        return;
    // The client is removed before its ops are replayed, so the resulting notifications reach only
    // the remaining clients.
    std::unique_ptr<Client> client = std::move(*it);
    clients_.erase(it);
    socket->disconnect(this);
    socket->deleteLater();
    for (const auto& [action, body] : client->onDisconnect)
        write(action == "om" ? "m" : "p", Path(body.value("p", "")), body.value("d", RealtimeValue()));
}

}  // namespace testing_support
