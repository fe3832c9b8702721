// A notification server on its own connection to the test's private session bus: it owns
// org.freedesktop.Notifications, records what is posted, answers GetCapabilities with the list
// the test sets, and emits the server's signals when the test asks.
#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace lumacap_test {

struct PostedNotification {
    uint id = 0;
    QString appName;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
};

class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Connects under `connectionName` and takes the service name; check ok().
    explicit FakeNotificationServer(const QString& connectionName, QStringList capabilities = {"body", "actions"});
    ~FakeNotificationServer() override;

    bool ok() const { return ok_; }
    void setCapabilities(QStringList capabilities) { capabilities_ = std::move(capabilities); }
    const QList<PostedNotification>& posted() const { return posted_; }
    // The ids the client asked to close, in order.
    const QList<uint>& closeRequests() const { return closeRequests_; }
    QString uniqueName() const { return bus_.baseService(); }

    void emitActionInvoked(uint id, const QString& key);
    void emitNotificationReplied(uint id, const QString& text);
    void emitNotificationClosed(uint id, uint reason = 2);

    // The same signals sent by any connection (to test that strangers are not heard).
    static void emitSignal(QDBusConnection& from, const QString& name, const QList<QVariant>& args);

public slots:
    QStringList GetCapabilities();
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    void CloseNotification(uint id);
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

private:
    QString connectionName_;
    QDBusConnection bus_;
    QStringList capabilities_;
    QList<PostedNotification> posted_;
    QList<uint> closeRequests_;
    uint nextId_ = 1;
    bool ok_ = false;
};

}  // namespace lumacap_test
