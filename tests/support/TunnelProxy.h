// An HTTP CONNECT proxy on 127.0.0.1 for tests: it records every host:port a client asks for and
// tunnels the ones it has a route for to a local port, so a client can reach test servers by
// host names that no resolver knows. Runs on the Qt thread that made it.
#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <cstdint>

namespace testing_support {

class TunnelProxy : public QObject {
public:
    TunnelProxy();

    [[nodiscard]] uint16_t port() const { return server_.serverPort(); }
    // "host:port" as the client asks for it, tunnelled to 127.0.0.1:localPort.
    void route(const QString& target, uint16_t localPort) { routes_.insert(target.toLower(), localPort); }
    // Every target asked for, in order, routed or not.
    [[nodiscard]] const QStringList& requested() const { return requested_; }

private:
    void onNewConnection();

    QTcpServer server_;
    QMap<QString, uint16_t> routes_;
    QStringList requested_;
};

}  // namespace testing_support
