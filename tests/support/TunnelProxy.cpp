#include "TunnelProxy.h"

#include <QNetworkProxy>
#include <QTcpSocket>

namespace testing_support {

namespace {

// Copies what either side sends to the other until one of them closes.
void joinSockets(QTcpSocket* a, QTcpSocket* b)
{
    // Each connection uses `to` as its context, so it drops when the receiving socket is
    // destroyed. A close on either side closes the other.
    auto pipe = [](QTcpSocket* from, QTcpSocket* to) {
        QObject::connect(from, &QTcpSocket::readyRead, to, [from, to] { to->write(from->readAll()); });
        QObject::connect(from, &QTcpSocket::disconnected, to, [to] { to->disconnectFromHost(); });
    };
    pipe(a, b);
    pipe(b, a);
}

}  // namespace

TunnelProxy::TunnelProxy()
{
    // NoProxy keeps the listener out of any application-wide proxy that a test may set.
    server_.setProxy(QNetworkProxy::NoProxy);
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, &TunnelProxy::onNewConnection);
}

void TunnelProxy::onNewConnection()
{
    while (QTcpSocket* client = server_.nextPendingConnection()) {
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QTcpSocket::readyRead, this, [this, client] {
            // Waits until the whole head is in the first 8192 bytes. After tunnelling, this
            // handler ignores data, since joinSockets forwards it.
            if (client->property("tunnelled").toBool() || !client->peek(8192).contains("\r\n\r\n"))
                return;
            const QByteArray head = client->read(client->peek(8192).indexOf("\r\n\r\n") + 4);
            const QList<QByteArray> request = head.left(head.indexOf("\r\n")).split(' ');
            // Anything other than a three-part CONNECT line gives an empty target, which is
            // recorded and normally refused.
            const QString target =
                request.size() == 3 && request[0] == "CONNECT" ? QString::fromLatin1(request[1]).toLower() : QString();
            requested_ << target;
            if (!routes_.contains(target)) {
                client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                client->disconnectFromHost();
                return;
            }
            client->setProperty("tunnelled", true);
            // The upstream socket is parented to the client, so it goes when the client is deleted
            // after disconnecting.
            auto* upstream = new QTcpSocket(client);
            upstream->setProxy(QNetworkProxy::NoProxy);
            connect(upstream, &QTcpSocket::connected, client, [client, upstream] {
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                joinSockets(client, upstream);
                // Bytes that arrived after the head but before the upstream connected were not
                // forwarded by any pipe yet, so they are sent here.
                if (client->bytesAvailable() > 0)
                    upstream->write(client->readAll());
            });
            // A failed upstream connection closes the client without any response.
            connect(upstream, &QTcpSocket::errorOccurred, client, [client] { client->disconnectFromHost(); });
            upstream->connectToHost(QHostAddress::LocalHost, routes_.value(target));
        });
    }
}

}  // namespace testing_support
