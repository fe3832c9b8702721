// One persistent connection to a realtime database over its WebSocket wire protocol (version 5):
// the hello and a host change the server announces, requests and their replies, frames split to
// the protocol's size, keep-alive, and reconnection with back-off that restores the credential,
// the listens, the unanswered writes and the pending on-disconnect operations. Lives on the main
// thread; every callback runs there.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Desktop/RealtimeTree.h"

namespace platform::realtime {

struct ConnectionTiming {
    int keepAliveMs = 45000;    // idle time before a keep-alive frame
    int reconnectMinMs = 1000;  // first back-off; grows by 1.3 per failed attempt
    int reconnectMaxMs = 300000;
    int handshakeTimeoutMs = 30000;
    // The sign-in's exchange at the identity service ends after this long, however slowly its
    // answer trickles in.
    int identityTimeoutMs = 10000;
};

// Where the connection goes: wss://host/.ws?v=5&ns=<namespace>.
struct Endpoint {
    bool secure = true;
    QString host;  // host[:port]
    QString ns;
    QList<QSslCertificate> extraCaCertificates;
    ConnectionTiming timing;

    // From a database URL: https://<name>.<domain>[/?ns=<name>]. Plain http only for a loopback
    // host. Empty with `error` set when the URL cannot be used.
    static std::optional<Endpoint> fromDatabaseUrl(const QUrl& url, QString* error);
};

// "localhost" or a loopback address.
[[nodiscard]] bool isLoopbackHost(const QString& host);
// Whether a connection configured for `configured` (host[:port]) may follow the server to
// `announced`: the same host, or one inside its registrable domain (that domain or below it);
// loopback only from loopback; an address only to itself.
[[nodiscard]] bool mayMoveTo(const QString& configured, const QString& announced);

class RealtimeConnection : public QObject {
    Q_OBJECT

public:
    // A request's reply: its status ("ok", "permission_denied"…) and data.
    using Reply = std::function<void(const std::string& status, const Value& data)>;

    explicit RealtimeConnection(Endpoint endpoint, QObject* parent = nullptr);
    ~RealtimeConnection() override;

    void listen(const Path& path, const QueryParams& query, int64_t tag, Reply onAck);
    void unlisten(const Path& path, const QueryParams& query, int64_t tag);
    void put(const Path& path, const Value& data, Reply onDone);
    void merge(const Path& path, const Value& data, Reply onDone);
    // action: "o" (put), "om" (merge) or "oc" (cancel) on disconnect.
    void onDisconnect(const std::string& action, const Path& path, const Value& data, Reply onDone);
    // Keeps the credential for every later connection until unauth() or a refusal.
    void auth(const std::string& credential, Reply onDone);
    void unauth();
    // Ends the connection for good (no reconnect).
    void shutdown();

    [[nodiscard]] bool isConnected() const { return connected_; }
    [[nodiscard]] int64_t serverTimeOffsetMs() const { return serverTimeOffsetMs_; }
    [[nodiscard]] const QString& currentHost() const { return host_; }

    std::function<void(bool connected)> onConnectStatus;
    std::function<void(const Path& path, const Value& data, bool isMerge, std::optional<int64_t> tag)> onDataUpdate;
    std::function<void(const std::string& status, const std::string& reason)> onAuthRevoked;
    std::function<void(const Path& path, std::optional<int64_t> tag)> onListenRevoked;

private:
    struct ListenSpec {
        Path path;
        QueryParams query;
        int64_t tag = 0;
        Reply onAck;
    };
    struct PendingWrite {
        std::string action;
        Value body;
        Reply onDone;
        bool sent = false;
    };

    void ensureStarted();
    void connectNow();
    void scheduleReconnect();
    void onTextMessage(const QString& text);
    void onFrameComplete(const std::string& text);
    // Drops a connection whose stream cannot be followed; the back-off reconnects.
    void refuseStream(const char* why);
    void onControl(const Value& control);
    void onData(const Value& message);
    void onSocketClosed();
    void onReady(int64_t serverTimeMs, const std::string& sessionId);
    // Takes a host the server names when it may be followed; says once when it may not.
    bool followHost(const QString& announced);
    void restoreState();
    void sendListen(const std::string& key);
    void sendWrite(uint64_t id);
    void sendAuth();
    void sendRequest(const std::string& action, const Value& body, Reply reply);
    void sendText(const std::string& text);
    void dropSocket();

    Endpoint endpoint_;
    QString host_;
    QPointer<QWebSocket> socket_;
    QTimer keepAlive_;
    QTimer reconnect_;
    QTimer handshakeTimeout_;
    bool started_ = false;
    bool stopped_ = false;
    bool connected_ = false;
    bool everReady_ = false;  // this attempt reached the hello
    bool refusedHostLogged_ = false;
    int64_t readyAtMs_ = 0;
    int reconnectDelayMs_ = 0;
    int64_t serverTimeOffsetMs_ = 0;
    std::string lastSessionId_;

    // Frames of a message that arrives in parts.
    std::optional<int> framesExpected_;
    std::string frameBuffer_;

    uint64_t nextRequest_ = 0;
    std::map<uint64_t, Reply> replies_;
    std::map<std::string, ListenSpec> listens_;
    uint64_t nextWrite_ = 0;
    std::map<uint64_t, PendingWrite> writes_;  // puts, merges and on-disconnect operations
    std::optional<std::string> credential_;
    Reply authReply_;  // the caller's reply while its auth request is unanswered
};

}  // namespace platform::realtime
