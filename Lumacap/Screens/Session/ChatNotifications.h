// The chat of a running broadcast as desktop notifications: each viewer's new message in the
// broadcast's room becomes a silent notification with a reply and a mute action, a few a second
// at most (the rest of a burst is told by its count in one notification); a reply goes
// back into the room addressed to the viewer, a mute gives the viewer the "hater" role. The
// session screen joins and leaves; everything here runs on the GUI thread.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Lumacap/Foundation/RealtimeService.h"
#include "RavoAPI/Models.h"

namespace lumacap {

class AppDelegateBase;

// Gift names and the text shown for them.
using GiftTable = std::map<QString, QString>;

inline const QString kDefaultGiftText = QStringLiteral("\U0001F381");
// The category of the notification that tells how many messages a burst held back; it has no
// actions, since it answers no one viewer.
inline const QString kChatSummaryCategory = QStringLiteral("identifier_chat_summary");
// Longest notification text; the rest of a long message is cut off.
inline constexpr qsizetype kMaxChatNotificationLength = 500;

// A property list whose root is an array of {"name", "emoji"} dictionaries; a later name
// replaces an earlier one, elements of another shape are skipped, and a list that is not an
// array gives an empty table.
[[nodiscard]] GiftTable parseGiftList(const QByteArray& plist);
// The bundle's "Gift" list.
[[nodiscard]] GiftTable loadGifts();
// Each run of letters and "_" in the message's text as its gift's text ("🎁" when unknown),
// joined with nothing between.
[[nodiscard]] QString parseGifts(const ravo::Msg& message, const GiftTable& gifts);

// The notification text of a viewer's message: "name : text", or for a gift message
// "🎁 name sent you <gifts>"; without control characters or direction controls (embeddings,
// overrides, isolates), and at most kMaxChatNotificationLength long. None for the broadcaster's
// own messages and for a message without a sender's name or id or without text.
[[nodiscard]] std::optional<QString> chatNotificationText(const ravo::Msg& message,
                                                          const std::optional<std::string>& ownUserName,
                                                          const GiftTable& gifts);

// How many notifications the chat shows: at most `perWindow` in each `window`; the messages of
// a burst beyond that are counted, and told in one notification when the window ends.
struct ChatNotificationPace {
    int perWindow = 3;
    std::chrono::milliseconds window{1000};
};

// The chat room as the screen uses it; the real one is RealtimeService.
class ChatRoom {
public:
    virtual ~ChatRoom() = default;
    virtual void join(const std::string& room, unsigned limit, RealtimeService::Callback callback) = 0;
    virtual void leave() = 0;
    virtual void sendMessage(const std::string& text, const ravo::Account& account) = 0;
};

// The room over the realtime database: the configured one, or the one `settings` name.
[[nodiscard]] std::unique_ptr<ChatRoom> makeRealtimeRoom(
    std::optional<platform::realtime::DatabaseSettings> settings = std::nullopt);

struct ChatServices {
    // The room's connection, made on first use and kept.
    std::function<std::unique_ptr<ChatRoom>()> makeRoom;
    // A silent notification of the reply category with that user info.
    std::function<void(const QString& text, const QVariantMap& userInfo)> notify;
    // A silent notification of the summary category.
    std::function<void(const QString& text)> notifySummary;
    // Closes the chat's notifications still shown, summaries included.
    std::function<void()> closeNotifications;
    // Gives `userId` the role "hater" on `broadcasterId`'s channel; the outcome is not reported.
    std::function<void(const std::string& broadcasterId, const std::string& userId)> muteUser;
    // The stored account, read afresh.
    std::function<std::shared_ptr<ravo::Account>()> account;
    // Where notification answers are handed in; none before the app has one.
    std::function<AppDelegateBase*()> appDelegate;

    // The realtime database, desktop notifications, the service client and the app's delegate.
    [[nodiscard]] static ChatServices standard();
};

class ChatNotifications : public QObject {
    Q_OBJECT

public:
    // `recording` tells whether the recorder runs: only then do messages become notifications.
    ChatNotifications(ChatServices services, GiftTable gifts, std::function<bool()> recording,
                      ChatNotificationPace pace = {}, QObject* parent = nullptr);
    // Leaves the room when joined.
    ~ChatNotifications() override;

    // Joins the room named by the account's id (once; nothing without an id) and takes the
    // notification answers.
    void enableChat(const std::shared_ptr<ravo::Account>& account);
    // Stops taking answers, closes the chat's notifications and leaves the room.
    void disableChat();
    [[nodiscard]] bool joined() const { return joined_; }

    void onRealtimeEvent(RealtimeService::CallbackType type, const std::string& room,
                         const RealtimeService::Object& object);
    void onNotificationAction(const ravo::Msg& message);
    void muteUser(const std::string& broadcasterId, const std::string& userId);

    [[nodiscard]] const GiftTable& gifts() const { return gifts_; }

private:
    // None when no room can be made.
    ChatRoom* room();
    // Tells the messages held back in the window that ended, if any, and opens the next window.
    void endWindow();

    ChatServices services_;
    GiftTable gifts_;
    std::function<bool()> recording_;
    std::unique_ptr<ChatRoom> room_;
    std::optional<std::string> ownUserName_;
    bool joined_ = false;
    ChatNotificationPace pace_;
    QTimer window_;  // runs while a window is open
    int shownInWindow_ = 0;
    qint64 heldBack_ = 0;  // only counted: a flood keeps nothing of its messages
};

}  // namespace lumacap
