// A realtime database of our own for tests, speaking the WebSocket wire protocol (version 5) over
// TLS on 127.0.0.1: hello, listens with last-N queries ordered by a child, put, merge, server
// time stamps, on-disconnect operations run when a connection drops, auth with tokens signed by
// a shared secret (HS256), keep-alive frames, and hooks to drop every connection or send the
// next one to another host. Runs on the Qt thread that made it.
#pragma once

#include <QObject>
#include <QString>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeHttpServer.h"
#include "Platform/Desktop/RealtimeTree.h"

namespace testing_support {

using RealtimeValue = platform::realtime::Value;

// An HS256 token of the database's own kind: {"v":0,"iat":now,"d":data}.
std::string makeRealtimeToken(const std::string& secret, const RealtimeValue& data);

class FakeRealtimeServer : public QObject {
public:
    struct Request {
        std::string action;
        RealtimeValue body;
    };

    FakeRealtimeServer(const TlsIdentity& tls, std::string secret);
    ~FakeRealtimeServer() override;

    [[nodiscard]] uint16_t port() const;
    // "https://127.0.0.1:PORT/?ns=lumacap"
    [[nodiscard]] QString databaseUrl() const;

    [[nodiscard]] RealtimeValue value(const std::string& path) const;
    // A write from outside (another client, the service): stored and sent to the listeners.
    void setValue(const std::string& path, const RealtimeValue& value);
    // The time the server stores for a time-stamp placeholder (its own clock when unset).
    void setClock(std::optional<int64_t> ms) { clock_ = ms; }
    // Sends parts of messages longer than this many characters, with the count first.
    void setMaxFrameSize(size_t size) { maxFrameSize_ = size; }

    // Sends text frames as they are to every connection (for malformed input).
    void sendRaw(const std::vector<std::string>& frames);
    // Closes every connection as a network failure would; on-disconnect operations run.
    void dropConnections();
    // The next connection gets a reset that sends it to `host` (host:port) instead of a hello.
    void redirectNextConnectionTo(const QString& host) { redirectTo_ = host; }
    // Every connection from now on gets that reset.
    void redirectEveryConnectionTo(const QString& host) { redirectEvery_ = host; }
    // The host the hello names (this server's own address when unset).
    void setAnnouncedHost(const QString& host) { announcedHost_ = host; }

    [[nodiscard]] std::vector<Request> requests(const std::string& action = {}) const;
    [[nodiscard]] size_t keepAliveCount() const { return keepAlives_; }
    [[nodiscard]] size_t connectionCount() const { return connectionsMade_; }
    [[nodiscard]] size_t openConnections() const { return clients_.size(); }
    // The on-disconnect operations the open connections have registered.
    [[nodiscard]] size_t onDisconnectCount() const;

private:
    struct Listen {
        platform::realtime::Path path;
        platform::realtime::QueryParams query;
        std::optional<int64_t> tag;
    };
    struct Client {
        QWebSocket* socket = nullptr;
        std::map<std::string, Listen> listens;
        std::vector<std::pair<std::string, RealtimeValue>> onDisconnect;  // action, body
        std::optional<int> framesExpected;
        std::string frameBuffer;
    };

    void onNewConnection();
    void onMessage(Client& client, const QString& text);
    void handle(Client& client, const RealtimeValue& message);
    void reply(Client& client, const RealtimeValue& request, const std::string& status,
               const RealtimeValue& data = RealtimeValue::object());
    void send(Client& client, const RealtimeValue& message);
    void sendListen(Client& client, const Listen& listen);
    void write(const std::string& action, const platform::realtime::Path& path, const RealtimeValue& data);
    void notify(const platform::realtime::Path& changed);
    void onClosed(QWebSocket* socket);
    int64_t now() const;

    std::unique_ptr<QWebSocketServer> server_;
    std::string secret_;
    RealtimeValue tree_;
    std::optional<int64_t> clock_;
    size_t maxFrameSize_ = 16384;
    std::optional<QString> redirectTo_;
    std::optional<QString> redirectEvery_;
    std::optional<QString> announcedHost_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<Request> requests_;
    size_t keepAlives_ = 0;
    size_t connectionsMade_ = 0;
};

}  // namespace testing_support
