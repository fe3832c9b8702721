/*
 * Implements the freedesktop notifications interface as a test double, on a named connection to
 * the bus given by DBUS_SESSION_BUS_ADDRESS. The constructor exports this object's slots at the
 * standard path and claims the service name, recording success in ok_. The destructor releases
 * both and drops the named connection. Notify and CloseNotification calls are recorded for the
 * test, and the emit helpers send the interface's signals, from this connection or any other.
 */
#include "FakeNotificationServer.h"

#include <QDBusMessage>
#include <QDBusMetaType>

namespace lumacap_test {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
}  // namespace

FakeNotificationServer::FakeNotificationServer(const QString& connectionName, QStringList capabilities)
    : connectionName_(connectionName),
      bus_(QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), connectionName)),
      capabilities_(std::move(capabilities))
{
    // Each step runs only if the previous one succeeded; a failure at any step leaves ok_ false.
    ok_ = bus_.isConnected() && bus_.registerObject(kPath, this, QDBusConnection::ExportAllSlots)
          && bus_.registerService(kService);
}

FakeNotificationServer::~FakeNotificationServer()
{
    bus_.unregisterService(kService);
    bus_.unregisterObject(kPath);
    // Dropping the named connection lets a later instance connect under the same name.
    QDBusConnection::disconnectFromBus(connectionName_);
}

// The signal carries this server's path and interface name but is sent by `from`, so its sender is
// whichever connection is passed.
void FakeNotificationServer::emitSignal(QDBusConnection& from, const QString& name, const QList<QVariant>& args)
{
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kService, name);
    signal.setArguments(args);
    from.send(signal);
}

void FakeNotificationServer::emitActionInvoked(uint id, const QString& key)
{
    emitSignal(bus_, QStringLiteral("ActionInvoked"), {id, key});
}

void FakeNotificationServer::emitNotificationReplied(uint id, const QString& text)
{
    emitSignal(bus_, QStringLiteral("NotificationReplied"), {id, text});
}

void FakeNotificationServer::emitNotificationClosed(uint id, uint reason)
{
    emitSignal(bus_, QStringLiteral("NotificationClosed"), {id, reason});
}

QStringList FakeNotificationServer::GetCapabilities()
{
    return capabilities_;
}

uint FakeNotificationServer::Notify(const QString& appName, uint replacesId, const QString&, const QString& summary,
                                    const QString& body, const QStringList& actions, const QVariantMap& hints, int)
{
    // A nonzero replacesId is returned unchanged and does not advance nextId_; otherwise ids count
    // up from 1. A new entry is still appended, so a replaced notification appears twice in
    // posted_.
    const uint id = replacesId != 0 ? replacesId : nextId_++;
    QVariantMap plainHints;
    for (auto it = hints.begin(); it != hints.end(); ++it) {
        // Hints arrive as D-Bus variants; the tests compare plain values.
        const QVariant value = it.value();
        plainHints.insert(it.key(), value.canConvert<QDBusVariant>() ? value.value<QDBusVariant>().variant() : value);
    }
    posted_.append({id, appName, summary, body, actions, plainHints});
    return id;
}

void FakeNotificationServer::CloseNotification(uint id)
{
    closeRequests_.append(id);
    // A requested close is reported with reason 3, not the default 2 of emitNotificationClosed.
    emitNotificationClosed(id, 3);
}

// QtDBus sends the reference parameters as extra return values after the returned string.
QString FakeNotificationServer::GetServerInformation(QString& vendor, QString& version, QString& specVersion)
{
    vendor = QStringLiteral("lumacap-test");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("fake");
}

}  // namespace lumacap_test
