/*
 * Turns the broadcast's chat room into paced desktop notifications, and turns answers to those
 * notifications back into chat replies or mutes. ChatNotifications joins the room through a
 * ChatRoom made lazily from ChatServices. It takes each room event in onRealtimeEvent, keeps only
 * viewers' messages while the recorder runs, and passes the text built by chatNotificationText to
 * the notify service. A single-shot QTimer opens a window for each burst; messages beyond the
 * window's quota are only counted, and endWindow tells them in one summary. Answers come through
 * the app delegate's messageDelegate, which enableChat installs and disableChat clears, and go to
 * onNotificationAction.
 */
#include "Lumacap/Screens/Session/ChatNotifications.h"

#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <cstdlib>

#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/AppDelegateBase.h"
#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Foundation/DeviceUtils.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/UI/BundleResources.h"
#include "Platform/Core/PlistPtr.h"
#include "Platform/Desktop/DesktopNotifications.h"
#include "RavoAPI/UserAPI.h"

namespace lumacap {

namespace {

constexpr const char* kGiftType = "gems";
constexpr const char* kHaterRole = "hater";

// Copies a plist string node into a QString and frees the C string the plist library allocated; a
// missing node, a node of another type or a null string gives none.
std::optional<QString> plistText(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(node, &text);
    if (!text) return std::nullopt;
    QString value = QString::fromUtf8(text);
    std::free(text);
    return value;
}

bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

// The explicit direction controls: embeddings, overrides, isolates and their ends. From a viewer
// one could turn the rest of the text around ("gnp.exe" shown as "exe.png") or carry the name's
// direction on into the message.
bool isDirectionControl(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

// Line breaks (the line and paragraph separators too) and tabs become blanks, other control
// characters and the direction controls go; at most the limit long, cut between two
// user-perceived characters.
QString notificationSafe(const QString& text) {
    QString clean;
    clean.reserve(text.size());
    for (QChar c : text) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t') ||
            c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
            clean += QLatin1Char(' ');
        else if (c.category() != QChar::Other_Control && !isDirectionControl(c))
            clean += c;
    }
    // Text already within the limit is returned whole, so the ellipsis appears only where text was
    // cut.
    if (clean.size() <= kMaxChatNotificationLength) return clean;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, clean);
    // Cuts at position limit-1, or at the grapheme boundary before it, to leave room for the
    // ellipsis: a 600-unit text with a boundary at 499 keeps units 0–498 and gains "…", 500 in
    // all; if 499 falls inside an emoji sequence, the cut moves back to that sequence's start and
    // the result is shorter.
    graphemes.setPosition(kMaxChatNotificationLength - 1);
    if (!graphemes.isAtBoundary()) graphemes.toPreviousBoundary();
    return clean.left(std::max<qsizetype>(0, graphemes.position())) + QChar(0x2026);
}

// The ChatRoom over RealtimeService: each call is passed straight on, and the default constructor
// uses the service's configured database.
class RealtimeRoom final : public ChatRoom {
public:
    RealtimeRoom() = default;
    explicit RealtimeRoom(platform::realtime::DatabaseSettings settings) : service_(std::move(settings)) {}
    void join(const std::string& room, unsigned limit, RealtimeService::Callback callback) override {
        service_.join(room, limit, std::move(callback));
    }
    void leave() override { service_.leave(); }
    void sendMessage(const std::string& text, const ravo::Account& account) override {
        service_.sendMessage(text, account);
    }

private:
    RealtimeService service_;
};

}  // namespace

std::unique_ptr<ChatRoom> makeRealtimeRoom(std::optional<platform::realtime::DatabaseSettings> settings) {
    if (settings) return std::make_unique<RealtimeRoom>(std::move(*settings));
    return std::make_unique<RealtimeRoom>();
}

GiftTable parseGiftList(const QByteArray& bytes) {
    GiftTable gifts;
    plist_t parsed = nullptr;
    plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &parsed);
    // The parsed root is owned here and freed with PlistFree on every return; a failed parse
    // leaves it null and gives an empty table.
    const std::unique_ptr<void, PlistFree> root(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_ARRAY) return gifts;
    const uint32_t count = plist_array_get_size(root.get());
    for (uint32_t i = 0; i < count; ++i) {
        const plist_t entry = plist_array_get_item(root.get(), i);
        if (plist_get_node_type(entry) != PLIST_DICT) continue;
        const auto name = plistText(plist_dict_get_item(entry, "name"));
        const auto emoji = plistText(plist_dict_get_item(entry, "emoji"));
        // Entries missing either string are skipped; a repeated name overwrites the earlier entry,
        // so the last one wins.
        if (name && emoji) gifts[*name] = *emoji;
    }
    return gifts;
}

GiftTable loadGifts() {
    QFile file(bundlePathForResource(QStringLiteral("Gift"), QStringLiteral("plist")));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return parseGiftList(file.readAll());
}

QString parseGifts(const ravo::Msg& message, const GiftTable& gifts) {
    // Static, so the pattern is compiled once; each match is a whole run of ASCII letters and
    // underscores, and everything between runs is dropped: "rose 2x heart" with rose and heart
    // known gives their two texts plus the default gift for "x".
    static const QRegularExpression giftName(QStringLiteral("[a-zA-Z_]+"), QRegularExpression::CaseInsensitiveOption);
    const QString text = QString::fromStdString(message.text.value_or(std::string()));
    // An invalid pattern leaves the text as it is rather than empty.
    if (!giftName.isValid()) return text;
    QString result;
    for (auto matches = giftName.globalMatch(text); matches.hasNext();) {
        const auto found = gifts.find(matches.next().captured());
        result += found == gifts.end() ? kDefaultGiftText : found->second;
    }
    return result;
}

namespace {

// Both actions need the sender's name and id; a message without text says nothing.
bool isViewersMessage(const ravo::Msg& message, const std::optional<std::string>& ownUserName) {
    return !isEmpty(message.user_name) && !isEmpty(message.user_id) && message.text && message.user_name != ownUserName;
}

}  // namespace

std::optional<QString> chatNotificationText(const ravo::Msg& message, const std::optional<std::string>& ownUserName,
                                            const GiftTable& gifts) {
    // The same filter as in onRealtimeEvent, so a direct call also gives none for the
    // broadcaster's own messages.
    if (!isViewersMessage(message, ownUserName)) return std::nullopt;
    const QString name = QString::fromStdString(*message.user_name);
    // Name and text are joined before cleaning, so control and direction characters in either are
    // removed, and the limit counts the whole line.
    QString text = name + QStringLiteral(" : ") + QString::fromStdString(*message.text);
    // A gift message replaces the plain line with the localized gift line, built from the sender's
    // name and the gifts' texts.
    if (message.type == kGiftType) text = Localized::notification_received_gift(name, parseGifts(message, gifts));
    return notificationSafe(text);
}

// Each member is a plain std::function, so ChatNotifications reaches the room, the notifications,
// the account and the delegate only through these.
ChatServices ChatServices::standard() {
    ChatServices s;
    s.makeRoom = [] { return makeRealtimeRoom(); };
    s.notify = [](const QString& text, const QVariantMap& userInfo) {
        DeviceUtils::sendLocalNotification(
            text, std::nullopt, QString::fromLatin1(AppDelegateBase::LOCAL_NOTIFICATION_CATEGORY_REPLY), userInfo);
    };
    s.notifySummary = [](const QString& text) {
        DeviceUtils::sendLocalNotification(text, std::nullopt, kChatSummaryCategory, std::nullopt);
    };
    s.closeNotifications = [] {
        platform::DesktopNotifications& notifications = platform::DesktopNotifications::shared();
        notifications.closeCategory(QString::fromLatin1(AppDelegateBase::LOCAL_NOTIFICATION_CATEGORY_REPLY));
        notifications.closeCategory(kChatSummaryCategory);
    };
    s.muteUser = [](const std::string& broadcasterId, const std::string& userId) {
        ravo::Role role;
        role.id = userId;
        role.role = kHaterRole;
        // Both result callbacks are empty: the role change is sent, and its success or error is
        // dropped.
        ravo::UserAPI::sharedInstance().updateRole(
            broadcasterId, userId, role, [](const ravo::User&) {}, [](const std::optional<ravo::RavoError>&) {});
    };
    s.account = [] { return AccountStore::getAccount(); };
    s.appDelegate = [] { return Application::appDelegate(); };
    return s;
}

ChatNotifications::ChatNotifications(ChatServices services, GiftTable gifts, std::function<bool()> recording,
                                     ChatNotificationPace pace, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      gifts_(std::move(gifts)),
      recording_(std::move(recording)),
      pace_(pace) {
    // One shot per window: the timer starts on the first message after a quiet spell and after
    // each summary, and endWindow decides whether another window follows.
    window_.setSingleShot(true);
    window_.setInterval(pace_.window);
    connect(&window_, &QTimer::timeout, this, &ChatNotifications::endWindow);
}

ChatNotifications::~ChatNotifications() {
    // Only a joined instance leaves, so destroying one that never joined makes no room and touches
    // neither the delegate nor the notifications.
    if (joined_) disableChat();
}

ChatRoom* ChatNotifications::room() {
    // Made on first use and kept; when makeRoom is empty or returns null, nothing is stored and
    // the next call tries again.
    if (!room_ && services_.makeRoom) room_ = services_.makeRoom();
    return room_.get();
}

void ChatNotifications::enableChat(const std::shared_ptr<ravo::Account>& account) {
    // The room is the account's: without an id there is none to join.
    if (!account || isEmpty(account->id) || !room()) return;
    // The callbacks capture a QPointer, not this, so events that arrive after destruction are
    // dropped.
    QPointer<ChatNotifications> self(this);
    // A second enable while joined neither joins again nor changes the remembered user name; it
    // only reinstalls the delegate hook below.
    if (!joined_) {
        ownUserName_ = account->username;
        // The room is named by the account's id; the limit passed is 0.
        room()->join(
            *account->id, 0,
            [self](RealtimeService::CallbackType type, const std::string& name, const RealtimeService::Object& object) {
                if (self) self->onRealtimeEvent(type, name, object);
            });
        joined_ = true;
    }
    // With no delegate service, or no delegate yet, answers are not taken until a later enable
    // finds one.
    if (AppDelegateBase* delegate = services_.appDelegate ? services_.appDelegate() : nullptr)
        delegate->messageDelegate = [self](const ravo::Msg& message) {
            if (self) self->onNotificationAction(message);
        };
}

void ChatNotifications::disableChat() {
    if (AppDelegateBase* delegate = services_.appDelegate ? services_.appDelegate() : nullptr)
        delegate->messageDelegate = {};
    // Answers to notifications of a chat that was left would act on nothing.
    if (services_.closeNotifications) services_.closeNotifications();
    if (room()) room()->leave();
    joined_ = false;
    // Stopping the window and zeroing the count drop any pending summary, so none appears after
    // leaving; shownInWindow_ is reset when the next window opens.
    window_.stop();
    heldBack_ = 0;
}

void ChatNotifications::endWindow() {
    // A window with nothing held back ends quietly and starts no new one, so the next message
    // opens a fresh window with zero shown.
    if (heldBack_ == 0) return;
    const qint64 count = std::exchange(heldBack_, 0);
    if (services_.notifySummary)
        services_.notifySummary(count == 1 ? Localized::notification_one_more_message()
                                           : Localized::notification_more_messages(QString::number(count)));
    // The summary counts as one shown in the new window: with perWindow 3, five messages in the
    // first second show three and hold two; "2 more" is told at the window's end, and only two
    // more pass individually in the next second.
    shownInWindow_ = 1;
    window_.start();
}

void ChatNotifications::onRealtimeEvent(RealtimeService::CallbackType type, const std::string& /*room*/,
                                        const RealtimeService::Object& object) {
    // Only message changes matter, and none once disableChat has cleared joined_.
    if (type != RealtimeService::CallbackType::msgChanged || !joined_) return;
    const auto* message = std::get_if<ravo::Msg>(&object);
    // Messages that arrive while the recorder is not running are dropped outright, neither shown
    // nor counted.
    if (!message || !recording_ || !recording_()) return;
    if (!isViewersMessage(*message, ownUserName_)) return;
    // A flood of viewers must not become a flood of notifications.
    if (!window_.isActive()) {
        shownInWindow_ = 0;
        window_.start();
    }
    // Past the quota only the count grows; the message itself is discarded.
    if (shownInWindow_ >= pace_.perWindow) {
        ++heldBack_;
        return;
    }
    ++shownInWindow_;
    // The slot is counted before notify is checked, so messages fill the quota even when there is
    // no notify service.
    const std::optional<QString> text = chatNotificationText(*message, ownUserName_, gifts_);
    if (!text || !services_.notify) return;
    // The user info carries the sender's name and id, so an answer to this notification can
    // address or mute that viewer.
    services_.notify(*text, {{QString::fromLatin1(AppDelegateBase::LOCAL_NOTIFICATION_USERINFO_KEY_USERNAME),
                              QString::fromStdString(*message->user_name)},
                             {QString::fromLatin1(AppDelegateBase::LOCAL_NOTIFICATION_USERINFO_KEY_USER_ID),
                              QString::fromStdString(*message->user_id)}});
}

void ChatNotifications::onNotificationAction(const ravo::Msg& message) {
    // The account is read afresh for each answer; without its id or its token nothing is sent.
    const std::shared_ptr<ravo::Account> account = services_.account ? services_.account() : nullptr;
    if (!account || isEmpty(account->id) || isEmpty(account->authentication_token)) return;
    if (message.type == AppDelegateBase::TEXT_ACTION) {
        // A reply with nothing typed would send only the name.
        const QString typed = QString::fromStdString(message.text.value_or(std::string())).trimmed();
        if (typed.isEmpty() || isEmpty(message.user_name)) return;
        // The trimmed text only decides whether to send; the reply carries the text as typed,
        // prefixed with "@" and the viewer's name.
        if (room()) room()->sendMessage("@" + *message.user_name + " " + *message.text, *account);
    } else if (message.type == AppDelegateBase::MUTE_ACTION) {
        if (isEmpty(message.user_id)) return;
        // The signed-in account's id serves as the broadcaster id, so the viewer is muted on this
        // account's channel.
        muteUser(*account->id, *message.user_id);
    }
}

void ChatNotifications::muteUser(const std::string& broadcasterId, const std::string& userId) {
    if (services_.muteUser) services_.muteUser(broadcasterId, userId);
}

}  // namespace lumacap
