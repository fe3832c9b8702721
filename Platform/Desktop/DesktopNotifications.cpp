/*
 * Posts the app's notifications to the freedesktop notification server over D-Bus and routes the
 * user's actions back. post hops to this object's thread, postNow asks for the server's
 * capabilities, and notify builds the Notify call. Only when the server replies with an id is a
 * Posted record stored, keyed by that id and tied to the replying server's unique name. Incoming
 * ActionInvoked, NotificationReplied and NotificationClosed signals are matched against those
 * records before the answer handler or the reply prompt runs. Serial numbers order the posts, both
 * for closing a category whose notifications are still in flight and for evicting the oldest once
 * more than kMaxKept are kept.
 */
#include "Platform/Desktop/DesktopNotifications.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QThread>

#include <algorithm>

#include "Platform/Desktop/PlatformLog.h"

namespace platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kAppName = QStringLiteral("Lumacap");
const QString kInlineReplyKey = QStringLiteral("inline-reply");
// Passed as the expiry timeout, -1 leaves the display time to the server.
constexpr int kServerDefaultTimeout = -1;

// Calls go to the well-known name; closing uses the unique name of the server that assigned the
// id.
QDBusMessage methodCall(const QString& method)
{
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

// Calls `method` without blocking; `done` runs on `context`'s thread with the reply, unless
// `context` is gone by then.
void callAsync(QDBusConnection& bus, const QDBusMessage& call, QObject* context,
               std::function<void(const QDBusMessage& reply)> done)
{
    // The watcher is a child of context, so if context is destroyed first, the watcher and its
    // connection go with it and done never runs.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [done = std::move(done)](QDBusPendingCallWatcher* w) {
                         done(w->reply());
                         // deleteLater is used because the watcher is still emitting its own
                         // signal.
                         w->deleteLater();
                     });
}

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(bus)
{
    // Matching on the well-known name lets only its current owner's signals through; each id
    // is also checked against the server that assigned it.
    bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(onActionInvoked(QDBusMessage)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationReplied"), this,
                 SLOT(onNotificationReplied(QDBusMessage)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(onNotificationClosed(QDBusMessage)));
}

DesktopNotifications::~DesktopNotifications() = default;

DesktopNotifications& DesktopNotifications::shared()
{
    // QPointer notices if the instance has been destroyed, so a later call makes a new one; it is
    // a child of qApp, which must already exist.
    static QPointer<DesktopNotifications> instance;
    if (!instance)
        instance = new DesktopNotifications(QDBusConnection::sessionBus(), qApp);
    return *instance;
}

void DesktopNotifications::registerCategory(const NotificationCategory& category)
{
    // Matching is by exact identifier; a replaced category keeps its place in the list.
    for (auto& known : categories_) {
        if (known.identifier == category.identifier) {
            known = category;
            return;
        }
    }
    categories_.append(category);
}

void DesktopNotifications::setAnswerHandler(AnswerHandler handler)
{
    answerHandler_ = std::move(handler);
}

void DesktopNotifications::setReplyPrompt(ReplyPrompt prompt)
{
    replyPrompt_ = std::move(prompt);
}

void DesktopNotifications::post(const LocalNotification& notification)
{
    // Off this object's thread, the notification is copied into a queued call that runs postNow on
    // this object's thread.
    if (QThread::currentThread() == thread()) {
        postNow(notification);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, notification] { postNow(notification); }, Qt::QueuedConnection);
}

void DesktopNotifications::checkAllowed(std::function<void(bool)> done)
{
    // Any reply that is not an error counts as allowed; the capabilities it lists are not looked
    // at.
    callAsync(
        bus_, methodCall(QStringLiteral("GetCapabilities")), this,
        [done = std::move(done)](const QDBusMessage& reply) { done(reply.type() == QDBusMessage::ReplyMessage); });
}

void DesktopNotifications::closeCategory(const QString& category)
{
    // Every serial handed out so far is below nextSerial_, so posts still waiting for their id are
    // closed when it arrives, while later posts are not. For example, with serials 1 to 4 taken, 5
    // is stored: a reply for serial 3 is then closed, and serial 5 is kept.
    closedBefore_.insert(category, nextSerial_);
    for (auto it = posted_.begin(); it != posted_.end();) {
        if (it->category != category) {
            ++it;
            continue;
        }
        close(it->server, it.key());
        it = posted_.erase(it);
    }
}

void DesktopNotifications::close(const QString& server, uint id)
{
    QDBusMessage call = QDBusMessage::createMethodCall(server, kPath, kInterface, QStringLiteral("CloseNotification"));
    call << id;
    // The reply is not awaited or checked.
    bus_.asyncCall(call);
}

void DesktopNotifications::postNow(const LocalNotification& notification)
{
    // The serial is taken before the capabilities query, so it follows the order of calls to
    // postNow even if replies come back out of order.
    const quint64 serial = nextSerial_++;
    // The server's capabilities decide the markup and the reply field; it may have changed
    // since the last notification, so it is asked each time.
    callAsync(bus_, methodCall(QStringLiteral("GetCapabilities")), this,
              [this, notification, serial](const QDBusMessage& reply) {
                  QStringList capabilities;
                  // A failed query gives an empty capability list, which notify treats as unknown:
                  // the body is kept and escaped.
                  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                      capabilities = reply.arguments().constFirst().toStringList();
                  notify(notification, capabilities, serial);
              });
}

void DesktopNotifications::notify(const LocalNotification& notification, const QStringList& capabilities,
                                  quint64 serial)
{
    const bool inlineReply = capabilities.contains(kInlineReplyKey);
    QStringList actions;
    if (notification.category) {
        if (const NotificationCategory* category = categoryNamed(*notification.category)) {
            for (const NotificationAction& action : category->actions) {
                // The action list alternates key and title. A text-input action's key becomes
                // "inline-reply" when the server offers a reply field; otherwise it keeps its own
                // identifier. For example, Reply (text input) and Mute give ["inline-reply",
                // "Reply", "mute", "Mute"].
                actions << (action.textInput && inlineReply ? kInlineReplyKey : action.identifier) << action.title;
            }
        }
    }

    QVariantMap hints;
    // No sound name sends suppress-sound; "default" sends no hint, so the server's own sound
    // plays; any other name is sent as sound-name.
    if (!notification.soundName)
        hints.insert(QStringLiteral("suppress-sound"), true);
    else if (*notification.soundName != kDefaultNotificationSound)
        hints.insert(QStringLiteral("sound-name"), *notification.soundName);

    // The text may come from other people (chat). Servers read markup in the body without always
    // saying so (or answer no capabilities at all), so "&", "<" and ">" are escaped for every one;
    // one that reads none shows a viewer's rare "<" as "&lt;".
    QString summary = kAppName;
    QString body = notification.alertBody;
    // A server that lists capabilities but not "body" shows only the summary, so the text becomes
    // the summary, unescaped, in place of the app name.
    if (!capabilities.isEmpty() && !capabilities.contains(QStringLiteral("body"))) {
        summary = body;
        body.clear();
    } else {
        body.replace(QLatin1Char('&'), QLatin1String("&amp;"))
            .replace(QLatin1Char('<'), QLatin1String("&lt;"))
            .replace(QLatin1Char('>'), QLatin1String("&gt;"));
    }

    QDBusMessage call = methodCall(QStringLiteral("Notify"));
    // A replaces-id of 0 asks for a new notification, and the empty string sends no icon.
    call << kAppName << uint(0) << QString() << summary << body << actions << hints << kServerDefaultTimeout;
    // The server field stays empty until the reply tells which server took the notification.
    Posted record{
        {},         notification.category.value_or(QString()), serial, notification.alertBody, notification.userInfo,
        inlineReply};
    callAsync(bus_, call, this, [this, record](const QDBusMessage& reply) mutable {
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            qCWarning(lcPlatform, "notification not shown: %s", qUtf8Printable(reply.errorMessage()));
            return;
        }
        const uint id = reply.arguments().constFirst().toUInt();
        // The reply's sender is the server's unique bus name, which later signals are checked
        // against.
        record.server = reply.service();
        // Its category was closed while it was on its way.
        if (record.serial < closedBefore_.value(record.category, 0)) {
            // The notification is closed on the server but never recorded, so its actions are not
            // heard.
            close(record.server, id);
            return;
        }
        posted_.insert(id, std::move(record));
        // Each insert can go over the limit by one at most, so removing the lowest serial keeps at
        // most kMaxKept records; finding it scans every record.
        if (posted_.size() > kMaxKept) {
            const auto oldest = std::min_element(posted_.begin(), posted_.end(),
                                                 [](const Posted& a, const Posted& b) { return a.serial < b.serial; });
            close(oldest->server, oldest.key());
            posted_.erase(oldest);
        }
        // The signal is emitted only after the record is stored, so a listener can already answer
        // the id.
        emit posted(id);
    });
}

const NotificationCategory* DesktopNotifications::categoryNamed(const QString& identifier) const
{
    for (const auto& category : categories_) {
        if (category.identifier == identifier)
            return &category;
    }
    return nullptr;
}

// A record counts only when the signal's sender is the server that assigned the id, so a different
// or restarted server reusing a number is ignored.
const DesktopNotifications::Posted* DesktopNotifications::postedBy(const QDBusMessage& signal, uint id) const
{
    const auto found = posted_.constFind(id);
    if (found == posted_.constEnd() || found->server != signal.service())
        return nullptr;
    return &found.value();
}

void DesktopNotifications::answer(const Posted& posted, const NotificationAction& action,
                                  std::optional<QString> typedText)
{
    // With no handler set, the answer is dropped.
    if (!answerHandler_)
        return;
    // The handler may post, which moves the records, or replace itself: both are copied first.
    NotificationAnswer chosen{action.identifier, posted.category, posted.userInfo, std::move(typedText)};
    const AnswerHandler handler = answerHandler_;
    handler(chosen);
}

void DesktopNotifications::onActionInvoked(const QDBusMessage& signal)
{
    const QList<QVariant> args = signal.arguments();
    // The signal carries the id and then the action key; anything shorter is ignored.
    if (args.size() < 2)
        return;
    const Posted* posted = postedBy(signal, args.at(0).toUInt());
    const NotificationCategory* category = posted ? categoryNamed(posted->category) : nullptr;
    if (!category)
        return;
    // The key is compared only with each action's own identifier, so the "inline-reply" key
    // matches nothing here; inline replies come through NotificationReplied.
    const QString key = args.at(1).toString();
    for (const NotificationAction& action : category->actions) {
        if (action.identifier != key)
            continue;
        if (!action.textInput) {
            answer(*posted, action, std::nullopt);
        } else if (!replyPrompt_) {
            answer(*posted, action, QString());
        } else {
            // The notification usually closes now and its record goes: the prompt keeps a copy.
            QPointer<DesktopNotifications> self(this);
            // Through self, a prompt that finishes after this object is destroyed does nothing.
            replyPrompt_(action.title, posted->alertBody, [self, record = *posted, action](const QString& text) {
                if (self)
                    self->answer(record, action, text);
            });
        }
        return;
    }
}

void DesktopNotifications::onNotificationReplied(const QDBusMessage& signal)
{
    const QList<QVariant> args = signal.arguments();
    if (args.size() < 2)
        return;
    const Posted* posted = postedBy(signal, args.at(0).toUInt());
    // Replies are taken only for notifications posted with the inline field, and they go to the
    // category's first text-input action.
    if (!posted || !posted->inlineReply)
        return;
    const NotificationCategory* category = categoryNamed(posted->category);
    if (!category)
        return;
    for (const NotificationAction& action : category->actions) {
        if (action.textInput) {
            answer(*posted, action, args.at(1).toString());
            return;
        }
    }
}

void DesktopNotifications::onNotificationClosed(const QDBusMessage& signal)
{
    const QList<QVariant> args = signal.arguments();
    if (args.isEmpty())
        return;
    // Dropping the record means later signals for this id are ignored until the same server
    // assigns it again.
    const uint id = args.at(0).toUInt();
    if (postedBy(signal, id))
        posted_.remove(id);
}

}  // namespace platform
