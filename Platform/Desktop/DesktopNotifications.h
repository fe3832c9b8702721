// Local notifications as freedesktop desktop notifications over D-Bus
// (org.freedesktop.Notifications): categories of actions registered by the app, the user info
// kept here per notification id, and the user's answers handed to one callback.
#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <optional>

class QDBusMessage;

namespace platform {

struct NotificationAction {
    QString identifier;
    QString title;
    bool textInput = false;  // the answer carries a typed text
};

struct NotificationCategory {
    QString identifier;
    QList<NotificationAction> actions;
};

struct LocalNotification {
    QString alertBody;
    // No sound name: silent. kDefaultNotificationSound: the server's own sound.
    std::optional<QString> soundName;
    std::optional<QString> category;
    std::optional<QVariantMap> userInfo;
};

// What the user chose on a notification this process posted.
struct NotificationAnswer {
    QString actionIdentifier;
    QString category;
    std::optional<QVariantMap> userInfo;
    std::optional<QString> typedText;  // only for a text-input action
};

inline const QString kDefaultNotificationSound = QStringLiteral("default");

class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    // Notifications kept answerable at most: one more closes the oldest, so what is kept for
    // answers, and what the user sees, stays bounded however many come.
    static constexpr qsizetype kMaxKept = 100;

    using AnswerHandler = std::function<void(const NotificationAnswer&)>;
    // Asks the user for the text of a text-input action when the server cannot take it inline:
    // `done` gets the text, or is never called when the user gives up.
    using ReplyPrompt = std::function<void(const QString& actionTitle, const QString& alertBody,
                                           std::function<void(const QString& text)> done)>;

    explicit DesktopNotifications(QDBusConnection bus, QObject* parent = nullptr);
    ~DesktopNotifications() override;

    // The process's instance on the session bus, made on first use; call from the main thread.
    static DesktopNotifications& shared();

    // Adds or replaces a category; a notification of a category nobody registered has no actions.
    void registerCategory(const NotificationCategory& category);
    void setAnswerHandler(AnswerHandler handler);
    void setReplyPrompt(ReplyPrompt prompt);

    // Shows the notification at once. Any thread; nothing is reported back.
    void post(const LocalNotification& notification);

    // Whether a notification server is there to show anything; the answer comes on this
    // object's thread.
    void checkAllowed(std::function<void(bool allowed)> done);

    // Closes the notifications of `category` this process has shown, those still on their way
    // to the server included; their actions are heard no more. Main thread.
    void closeCategory(const QString& category);

signals:
    // The server took the notification under `id` (for the app's tests and logs).
    void posted(uint id);

private:
    struct Posted {
        QString server;  // unique bus name of the server that assigned the id
        QString category;
        quint64 serial = 0;  // order of posting
        QString alertBody;
        std::optional<QVariantMap> userInfo;
        bool inlineReply = false;
    };

    void postNow(const LocalNotification& notification);
    void notify(const LocalNotification& notification, const QStringList& capabilities, quint64 serial);
    void close(const QString& server, uint id);
    const NotificationCategory* categoryNamed(const QString& identifier) const;
    const Posted* postedBy(const QDBusMessage& signal, uint id) const;
    void answer(const Posted& posted, const NotificationAction& action, std::optional<QString> typedText);

private slots:
    void onActionInvoked(const QDBusMessage& signal);
    void onNotificationReplied(const QDBusMessage& signal);
    void onNotificationClosed(const QDBusMessage& signal);

private:
    QDBusConnection bus_;
    QList<NotificationCategory> categories_;
    QHash<uint, Posted> posted_;
    quint64 nextSerial_ = 1;
    // Per category, the first serial posted after it was last closed.
    QHash<QString, quint64> closedBefore_;
    AnswerHandler answerHandler_;
    ReplyPrompt replyPrompt_;
};

}  // namespace platform
