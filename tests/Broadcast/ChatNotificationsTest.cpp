// The chat of a broadcast as notifications, against a scripted room: which messages become
// notifications and with which text, the gift list, and the reply and mute answers; on the
// test's private bus, closing them and a hostile viewer's text from the realtime database.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <string>
#include <vector>

#include "Lumacap/Foundation/AppDelegateBase.h"
#include "FakeNotificationServer.h"
#include "FakeRealtimeServer.h"
#include "Lumacap/Screens/Session/ChatNotifications.h"
#include "Platform/Desktop/DesktopNotifications.h"
#include "Platform/Desktop/RealtimeDatabase.h"
#include "QtTestWait.h"

namespace {

using lumacap::ChatNotifications;
using lumacap::ChatServices;
using lumacap::GiftTable;
using lumacap::RealtimeService;
using Type = lumacap::RealtimeService::CallbackType;
using lumacap_test::spinFor;
using lumacap_test::spinUntil;

// What the scripted room saw; `callback` holds the listener given to `join` and is cleared on
// `leave`, so `arrive` after leaving fails its assertion.
struct RoomLog {
    std::vector<std::string> joins;
    int leaves = 0;
    std::vector<std::pair<std::string, std::string>> sent;  // text, account id
    RealtimeService::Callback callback;
};

class ScriptedRoom final : public lumacap::ChatRoom {
public:
    explicit ScriptedRoom(RoomLog& log) : log_(log) {}
    void join(const std::string& room, unsigned limit, RealtimeService::Callback callback) override {
        EXPECT_EQ(limit, 0u);  // the room's history never turns into notifications
        log_.joins.push_back(room);
        log_.callback = std::move(callback);
    }
    void leave() override {
        ++log_.leaves;
        log_.callback = {};
    }
    void sendMessage(const std::string& text, const ravo::Account& account) override {
        // A sender without an id is logged with an empty id.
        log_.sent.emplace_back(text, account.id.value_or(""));
    }

private:
    RoomLog& log_;
};

class Delegate final : public lumacap::AppDelegateBase {
public:
    QWidget* window() const override { return nullptr; }
};

struct Notified {
    QString text;
    QVariantMap userInfo;
};

// The broadcaster's username "streamer" is what makes a message count as the broadcaster's own.
std::shared_ptr<ravo::Account> broadcaster() {
    auto account = std::make_shared<ravo::Account>();
    account->id = "b-7";
    account->username = "streamer";
    account->authentication_token = "secret-token";
    return account;
}

// Every field may be left empty to test missing data; the sender id defaults to "u-42".
ravo::Msg message(std::optional<std::string> name, std::optional<std::string> text,
                  std::optional<std::string> type = {}, std::optional<std::string> id = "u-42") {
    ravo::Msg m;
    m.user_name = std::move(name);
    m.text = std::move(text);
    m.type = std::move(type);
    m.user_id = std::move(id);
    return m;
}

// For the tests of which message gives which notification: no window ever fills.
const lumacap::ChatNotificationPace kUnpaced{1 << 20, std::chrono::hours(1)};

// Gift names map to emoji; any name not in the table shows \U0001F381, the same sign that starts
// every gift notification.
const GiftTable kGifts = {{"rose", "\U0001F339"}, {"kiss", "\U0001F48B"}, {"thumbs_up", "\U0001F44D"}};

// The services write into the vectors below; `account` returns `stored`, which tests may change or
// reset, and `recording` is read on every call. Members are built in the order they are declared,
// so `chat` has to stay last, after everything its services capture.
class Chat : public ::testing::Test {
protected:
    ChatServices services() {
        ChatServices s;
        s.makeRoom = [this] { return std::make_unique<ScriptedRoom>(room); };
        s.notify = [this](const QString& text, const QVariantMap& info) { notified.push_back({text, info}); };
        s.notifySummary = [this](const QString& text) { summaries.push_back(text); };
        s.closeNotifications = [this] { ++closes; };
        s.muteUser = [this](const std::string& b, const std::string& u) { mutes.emplace_back(b, u); };
        s.account = [this] { return stored; };
        s.appDelegate = [this] { return &delegate; };
        return s;
    }

    // A message arriving in the joined room.
    void arrive(const ravo::Msg& m) {
        // Works only while a room is joined; the message is delivered as a change in room "b-7".
        ASSERT_TRUE(room.callback);
        room.callback(Type::msgChanged, "b-7", m);
    }

    RoomLog room;
    Delegate delegate;
    std::vector<Notified> notified;
    std::vector<QString> summaries;
    int closes = 0;
    std::vector<std::pair<std::string, std::string>> mutes;
    std::shared_ptr<ravo::Account> stored = broadcaster();
    bool recording = true;
    ChatNotifications chat{services(), kGifts, [this] { return recording; }, kUnpaced};
};

TEST_F(Chat, WhichMessagesBecomeNotificationsAndTheirText) {
    struct Row {
        const char* name;
        ravo::Msg message;
        std::optional<QString> text;
    };
    // Messages from the broadcaster, or without a name, a user id or text, give nothing. Only the
    // exact type "gems" is a gift: each word is looked up case-sensitively and unknown words show
    // the default gift. Newline, U+2028 and U+2029 become spaces, ESC and BEL are dropped, and
    // markup stays as plain text.
    const Row rows[] = {
        {"plain", message("viewer1", "hello"), "viewer1 : hello"},
        {"other type", message("viewer1", "hi", "sticker"), "viewer1 : hi"},
        {"own message", message("streamer", "hello"), std::nullopt},
        {"no name", message(std::nullopt, "hello"), std::nullopt},
        {"empty name", message("", "hello"), std::nullopt},
        {"no user id", message("viewer1", "hello", {}, std::nullopt), std::nullopt},
        {"no text", message("viewer1", std::nullopt), std::nullopt},
        {"two gifts", message("viewer1", "rose kiss", "gems"), "\U0001F381 viewer1 sent you \U0001F339\U0001F48B"},
        {"count after a gift", message("viewer1", "rose x3", "gems"),
         "\U0001F381 viewer1 sent you \U0001F339\U0001F381"},
        {"other letter case", message("viewer1", "Rose", "gems"), "\U0001F381 viewer1 sent you \U0001F381"},
        {"underscore name", message("viewer1", "thumbs_up", "gems"), "\U0001F381 viewer1 sent you \U0001F44D"},
        {"no letters", message("viewer1", "123", "gems"), "\U0001F381 viewer1 sent you "},
        {"type case-sensitive", message("viewer1", "rose", "Gems"), "viewer1 : rose"},
        {"control characters", message("viewer1", "a\nb\x1b[31mc\x07"), "viewer1 : a b[31mc"},
        {"line and paragraph separators", message("viewer1", "a\u2028b\u2029c"), "viewer1 : a b c"},
        {"markup kept as text", message("viewer1", "<b>hi</b> & <a href='x'>"), "viewer1 : <b>hi</b> & <a href='x'>"},
    };
    chat.enableChat(broadcaster());
    for (const Row& row : rows) {
        notified.clear();
        arrive(row.message);
        if (!row.text) {
            EXPECT_TRUE(notified.empty()) << row.name;
            continue;
        }
        ASSERT_EQ(notified.size(), 1u) << row.name;
        EXPECT_EQ(notified[0].text, *row.text) << row.name;
        // Every notification carries the sender's name and id for the answers.
        EXPECT_EQ(notified[0].userInfo,
                  (QVariantMap{{"userinfo_username", QString::fromStdString(*row.message.user_name)},
                               {"userinfo_user_id", "u-42"}}))
            << row.name;
    }
}

TEST_F(Chat, ALongMessageIsCutBetweenCharacters) {
    chat.enableChat(broadcaster());
    // A first cut after 2000 letters, and a second message whose NUL bytes come before three
    // emoji.
    arrive(message("viewer1", std::string(2000, 'a') + "\U0001F600\U0001F600"));
    arrive(message("viewer1", std::string(488, 'a') + std::string(10, '\0') + "\U0001F600\U0001F600\U0001F600"));
    ASSERT_EQ(notified.size(), 2u);
    for (const Notified& n : notified) {
        // The text stays within the limit plus one for the ellipsis, and the character before the
        // ellipsis is never the first half of a surrogate pair.
        EXPECT_LE(n.text.size(), lumacap::kMaxChatNotificationLength + 1);
        EXPECT_TRUE(n.text.endsWith(QChar(0x2026)));
        EXPECT_FALSE(n.text.at(n.text.size() - 2).isHighSurrogate()) << n.text.toStdString();
    }
}

TEST_F(Chat, ABurstBeyondThePaceIsToldInOneNotificationThatSaysHowManyCame) {
    // Three notifications per 50 ms window.
    ChatNotifications paced(services(), kGifts, [] { return true; }, {3, std::chrono::milliseconds(50)});
    paced.enableChat(broadcaster());
    // Of 1000 arrivals the first three are shown at once and the other 997 are held; the summary
    // comes only after the window ends, and the broadcaster's own message is not counted.
    for (int i = 0; i < 1000; ++i) arrive(message("viewer" + std::to_string(i), "hi"));
    arrive(message("streamer", "own messages are not counted"));
    ASSERT_EQ(notified.size(), 3u);
    EXPECT_EQ(notified[0].text, "viewer0 : hi");
    EXPECT_TRUE(summaries.empty());
    ASSERT_TRUE(spinUntil([&] { return !summaries.empty(); }));
    EXPECT_EQ(summaries, std::vector<QString>{"997 more messages"});

    // After the burst a single message is told at once, with its sender, and nothing is left over.
    arrive(message("viewer1", "still there"));
    ASSERT_EQ(notified.size(), 4u);
    EXPECT_EQ(notified[3].text, "viewer1 : still there");
    spinFor(200);
    EXPECT_EQ(summaries.size(), 1u);
    EXPECT_EQ(notified.size(), 4u);

    // One held back is told as one.
    for (int i = 0; i < 4; ++i) arrive(message("viewer" + std::to_string(i), "again"));
    ASSERT_TRUE(spinUntil([&] { return summaries.size() == 2; }));
    EXPECT_EQ(summaries[1], "1 more message");
}

// A message while not recording is dropped, connection events and removals give nothing, and the
// next change while recording is notified.
TEST_F(Chat, OnlyWhileRecordingAndJoined) {
    recording = false;
    chat.enableChat(broadcaster());
    arrive(message("viewer1", "too early"));
    room.callback(Type::connected, "b-7", std::string());
    recording = true;
    room.callback(Type::connected, "b-7", std::string());
    room.callback(Type::msgRemoved, "b-7", message("viewer1", "removed"));
    EXPECT_TRUE(notified.empty());
    arrive(message("viewer1", "now"));
    EXPECT_EQ(notified.size(), 1u);
}

TEST_F(Chat, JoinsOnceAndOnlyWithAnAccountId) {
    auto noId = broadcaster();
    noId->id.reset();
    // A null account and an account without an id both leave the room unjoined and set no answer
    // handler.
    chat.enableChat(nullptr);
    chat.enableChat(noId);
    EXPECT_TRUE(room.joins.empty());
    EXPECT_FALSE(delegate.messageDelegate);

    chat.enableChat(broadcaster());
    // A second enable while joined does not join again.
    chat.enableChat(broadcaster());
    EXPECT_EQ(room.joins, std::vector<std::string>{"b-7"});
    EXPECT_TRUE(delegate.messageDelegate);

    // Disabling leaves the room, closes the notifications once and clears the handler; a later
    // enable joins again.
    chat.disableChat();
    EXPECT_EQ(room.leaves, 1);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(delegate.messageDelegate);
    chat.enableChat(broadcaster());
    EXPECT_EQ(room.joins.size(), 2u);
}

TEST_F(Chat, ReplyAndMuteAnswers) {
    struct Row {
        const char* name;
        ravo::Msg answer;
        std::vector<std::pair<std::string, std::string>> sent;
        std::vector<std::pair<std::string, std::string>> mutes;
    };
    // A reply is sent as "@name text" under the broadcaster's account id, and a blank reply sends
    // nothing; mute passes the broadcaster's id and the sender's id; any other action does
    // nothing.
    const Row rows[] = {
        {"reply", message("viewer1", "well done", "TEXT_ACTION"), {{"@viewer1 well done", "b-7"}}, {}},
        {"blank reply", message("viewer1", "  ", "TEXT_ACTION"), {}, {}},
        {"mute", message("viewer1", "", "MUTE_ACTION", "u-42"), {}, {{"b-7", "u-42"}}},
        {"other action", message("viewer1", "x", "OPEN"), {}, {}},
    };
    chat.enableChat(broadcaster());
    for (const Row& row : rows) {
        room.sent.clear();
        mutes.clear();
        delegate.messageDelegate(row.answer);
        EXPECT_EQ(room.sent, row.sent) << row.name;
        EXPECT_EQ(mutes, row.mutes) << row.name;
    }
}

TEST_F(Chat, AnswersNeedAStoredAccountWithATokenAndAJoinedChat) {
    chat.enableChat(broadcaster());
    // Keeps a copy so the handler can still be called while the stored account changes.
    const auto handler = delegate.messageDelegate;
    // Without a token a reply is not sent, and without a stored account a mute is not passed on.
    stored->authentication_token.reset();
    handler(message("viewer1", "hi", "TEXT_ACTION"));
    stored.reset();
    handler(message("viewer1", "", "MUTE_ACTION"));
    EXPECT_TRUE(room.sent.empty());
    EXPECT_TRUE(mutes.empty());

    stored = broadcaster();
    chat.disableChat();
    EXPECT_FALSE(delegate.messageDelegate);  // answers to what is still shown reach nothing
}

TEST_F(Chat, LeavesWhenDestroyedAndLateCallbacksDoNothing) {
    // These live outside the block so the copied callbacks and what they write to outlive `gone`.
    RoomLog log;
    Delegate appDelegate;
    std::vector<Notified> posts;
    RealtimeService::Callback late;
    std::function<void(const ravo::Msg&)> lateAnswer;
    {
        ChatServices s = services();
        s.makeRoom = [&log] { return std::make_unique<ScriptedRoom>(log); };
        s.notify = [&posts](const QString& text, const QVariantMap& info) { posts.push_back({text, info}); };
        s.appDelegate = [&appDelegate] { return &appDelegate; };
        ChatNotifications gone(
            std::move(s), kGifts, [] { return true; }, kUnpaced);
        gone.enableChat(broadcaster());
        late = log.callback;
        lateAnswer = appDelegate.messageDelegate;
    }
    EXPECT_EQ(log.leaves, 1);
    EXPECT_FALSE(appDelegate.messageDelegate);
    // Both copies taken before destruction are still callable but post nothing.
    late(Type::msgChanged, "b-7", message("viewer1", "late"));
    lateAnswer(message("viewer1", "late", "TEXT_ACTION"));
    EXPECT_TRUE(posts.empty());
}

TEST(GiftList, TheBundleListAndListsOfOtherShapes) {
    const GiftTable bundle = lumacap::loadGifts();
    ASSERT_FALSE(bundle.empty());
    EXPECT_EQ(bundle.at("rose"), "\U0001F339");

    // A list entry that is not a dictionary, or a dictionary without an emoji, is skipped; when a
    // name repeats, the later entry wins, so only rose → R2 remains.
    const QByteArray later = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><array>
        <dict><key>name</key><string>rose</string><key>emoji</key><string>R1</string></dict>
        <string>not a dictionary</string>
        <dict><key>name</key><string>kiss</string></dict>
        <dict><key>name</key><string>rose</string><key>emoji</key><string>R2</string></dict>
        </array></plist>)";
    EXPECT_EQ(lumacap::parseGiftList(later), (GiftTable{{"rose", "R2"}}));
    // Text that is not a plist, empty data and a root that is not an array all give an empty
    // table.
    for (const QByteArray& bad : {QByteArray("not a plist"), QByteArray(),
                                  QByteArray(R"(<?xml version="1.0"?><plist version="1.0"><dict/></plist>)")})
        EXPECT_TRUE(lumacap::parseGiftList(bad).empty());

    // With no list every gift shows the default.
    EXPECT_EQ(lumacap::parseGifts(message("v", "rose kiss", "gems"), {}), "\U0001F381\U0001F381");
}

}  // namespace

namespace {

using lumacap_test::FakeNotificationServer;

// Hears the notification server's NotificationClosed signals.
class ClosedSignals : public QObject {
    Q_OBJECT
public:
    // Listens on the session bus for NotificationClosed from the standard notification service and
    // path and records each closed id.
    ClosedSignals() {
        QDBusConnection::sessionBus().connect(kService, kPath, kService, QStringLiteral("NotificationClosed"), this,
                                              SLOT(onClosed(uint, uint)));
    }
    std::vector<uint> ids;
public slots:
    void onClosed(uint id, uint /*reason*/) { ids.push_back(id); }

private:
    static inline const QString kService = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
};

// The chat on the real road: the tests' realtime database, and its notifications (the reply
// category with its two actions, and the summaries) posted through `notifications`.
ChatServices servicesOnTheBus(const testing_support::FakeRealtimeServer& realtime,
                              const testing_support::TestCertificates& certificates,
                              platform::DesktopNotifications& notifications) {
    // The reply category has a text-input "Reply" action and a plain "Mute" action; chat posts use
    // it, and summaries use their own category with no user info.
    const QString reply = QStringLiteral("identifier_reply");
    notifications.registerCategory({reply, {{"TEXT_ACTION", "Reply", true}, {"MUTE_ACTION", "Mute", false}}});
    platform::realtime::DatabaseSettings database;
    database.url = QUrl(realtime.databaseUrl());
    database.caFile = QString::fromStdString(certificates.caFile());
    ChatServices services;
    // Each room gets its own connection to the test database, checked against the test CA.
    services.makeRoom = [database] { return lumacap::makeRealtimeRoom(database); };
    // The returned services keep a reference to `notifications`, which must outlive them.
    services.notify = [&notifications, reply](const QString& text, const QVariantMap& info) {
        notifications.post({text, std::nullopt, reply, info});
    };
    services.notifySummary = [&notifications](const QString& text) {
        notifications.post({text, std::nullopt, lumacap::kChatSummaryCategory, std::nullopt});
    };
    return services;
}

// Closing the chat's notifications on a notification server of the test's private bus.
TEST(ChatNotificationsOnTheBus, ClosedWhenTheChatIsLeftAndAnsweredNoMore) {
    FakeNotificationServer server(QStringLiteral("fake-notifications-close"));
    ASSERT_TRUE(server.ok());
    ClosedSignals closed;
    platform::DesktopNotifications notifications(QDBusConnection::sessionBus());
    const QString reply = QStringLiteral("identifier_reply");
    notifications.registerCategory({reply, {{"TEXT_ACTION", "Reply", true}, {"MUTE_ACTION", "Mute", false}}});
    std::vector<platform::NotificationAnswer> answers;
    notifications.setAnswerHandler([&](const platform::NotificationAnswer& a) { answers.push_back(a); });
    std::vector<uint> ids;
    QObject::connect(&notifications, &platform::DesktopNotifications::posted, [&](uint id) { ids.push_back(id); });
    const QVariantMap info{{"userinfo_username", "viewer1"}, {"userinfo_user_id", "42"}};

    // A chat notification and a notice with sound; the notice is outside the reply category and
    // must survive the close.
    notifications.post({"viewer1 : one", std::nullopt, reply, info});
    notifications.post({"Record interrupt", platform::kDefaultNotificationSound, std::nullopt, std::nullopt});
    ASSERT_TRUE(spinUntil([&] { return ids.size() == 2; }));
    notifications.post({"viewer1 : on its way", std::nullopt, reply, info});
    notifications.closeCategory(reply);  // before the server has taken the third
    // Waits until the server has all three and two closes came, then a little longer so a wrong
    // third close would also show.
    ASSERT_TRUE(spinUntil([&] { return server.posted().size() == 3 && closed.ids.size() == 2; }));
    spinFor(100);

    // Both chat notifications closed, the notice left; none of them answers any more.
    const auto& posted = server.posted();
    EXPECT_EQ(closed.ids, (std::vector<uint>{posted[0].id, posted[2].id}));
    // Actions on every posted notification, the notice included, must give no answer once the
    // category is closed.
    for (const auto& p : posted) server.emitActionInvoked(p.id, "MUTE_ACTION");
    spinFor(200);
    EXPECT_TRUE(answers.empty());

    // A chat notification posted after the close is an ordinary one.
    notifications.post({"viewer1 : later", std::nullopt, reply, info});
    ASSERT_TRUE(spinUntil([&] { return ids.size() == 3; }));
    // The new notification answers again through the handler.
    server.emitActionInvoked(ids.back(), "MUTE_ACTION");
    ASSERT_TRUE(spinUntil([&] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0].actionIdentifier, "MUTE_ACTION");
}

// A hostile viewer on the real road: the realtime database, the chat, and a notification server
// on the test's private bus that has no inline reply, so the reply is asked for in the app. The
// controls that would turn the text around or carry the name's direction into the message reach
// neither the notification nor the app's reply box.
TEST(ChatNotificationsOnTheBus, AViewersDirectionAndControlCharactersAreNotShown) {
    testing_support::TestCertificates certificates;
    ASSERT_TRUE(certificates.ok());
    testing_support::FakeRealtimeServer realtime(certificates.serverIdentity(), "chat-secret");
    // This server offers only body text and actions, with no inline reply, so the reply is asked
    // for through the app's prompt.
    FakeNotificationServer server(QStringLiteral("fake-notifications-hostile"), {"body", "actions"});
    ASSERT_TRUE(server.ok());
    platform::DesktopNotifications notifications(QDBusConnection::sessionBus());
    const ChatServices services = servicesOnTheBus(realtime, certificates, notifications);
    QStringList shownInApp;
    // The prompt only records the text it would show; it never calls back with a reply.
    notifications.setReplyPrompt([&](const QString&, const QString& alertBody, std::function<void(const QString&)>) {
        shownInApp << alertBody;
    });
    {
        ChatNotifications chat(services, kGifts, [] { return true; });
        chat.enableChat(broadcaster());
        // What is written after the room's listen comes after its history.
        ASSERT_TRUE(spinUntil([&] { return realtime.requests("q").size() == 1; }));
        realtime.setValue("rooms/b-7/msgs/m1",
                          {{"user_id", "u-42"},
                           {"user_name", "viewer\u202E1"},
                           {"text",
                            "see \u202Egnp.exe\u202C, \u2067right\u2069 \u2066left\u2069 \u2068first\u2069 "
                            "\u202Bembedded\u202C \u202Aagain\u202C \u202Dover\u202C\x1b[8m\x07 end \u200F!"},
                           {"type", "msg"},
                           {"created_at", 1700000000000}});
        ASSERT_TRUE(spinUntil([&] { return server.posted().size() == 1; }));
        server.emitActionInvoked(server.posted()[0].id, "TEXT_ACTION");
        ASSERT_TRUE(spinUntil([&] { return shownInApp.size() == 1; }));
    }
    // Override, embedding and isolate controls, ESC and BEL are gone, the right-to-left mark
    // U+200F stays, and the notification and the in-app prompt show the same text.
    const QString expected =
        QStringLiteral("viewer1 : see gnp.exe, right left first embedded again over[8m end \u200F!");
    EXPECT_EQ(server.posted()[0].body.toStdString(), expected.toStdString());
    EXPECT_EQ(shownInApp[0].toStdString(), expected.toStdString());
    // Called after the chat is destroyed, so the room's connection has been given up before all
    // connections close.
    platform::realtime::RealtimeDatabase::closeAll();
}

// A flood of viewers on the real road: a few server messages of the realtime database carry
// thousands of chat messages. The first few become notifications, the rest are told by count in
// summaries without actions; every message is accounted for, the notifications keep to the
// pace, and a single message afterwards is its own notification again.
TEST(ChatNotificationsOnTheBus, AFloodOfViewersGivesFewNotificationsThatSayHowManyCame) {
    testing_support::TestCertificates certificates;
    ASSERT_TRUE(certificates.ok());
    testing_support::FakeRealtimeServer realtime(certificates.serverIdentity(), "chat-secret");
    FakeNotificationServer server(QStringLiteral("fake-notifications-flood"));
    ASSERT_TRUE(server.ok());
    platform::DesktopNotifications notifications(QDBusConnection::sessionBus());
    const ChatServices services = servicesOnTheBus(realtime, certificates, notifications);
    // Three notifications per 300 ms window.
    const lumacap::ChatNotificationPace pace{3, std::chrono::milliseconds(300)};
    constexpr int kFrames = 5;
    constexpr int kPerFrame = 1000;
    std::vector<std::string> frames;
    for (int f = 0; f < kFrames; ++f) {
        platform::realtime::Value children = platform::realtime::Value::object();
        for (int i = 0; i < kPerFrame; ++i) {
            const int n = f * kPerFrame + i;
            // Keys start at m100000, so all 5000 have six digits and sort in the same order as
            // their numbers.
            children["m" + std::to_string(100000 + n)] = {{"user_id", "u-" + std::to_string(n)},
                                                          {"user_name", "viewer" + std::to_string(n)},
                                                          {"text", "hello"},
                                                          {"type", "msg"},
                                                          {"created_at", 1700000000000 + n}};
        }
        // Each frame is one data message merging a thousand children into the room's message path.
        frames.push_back(platform::realtime::Value{
            {"t", "d"}, {"d", {{"a", "m"}, {"b", {{"p", "rooms/b-7/msgs"}, {"d", children}}}}}}
                             .dump());
    }
    const QRegularExpression summary(QStringLiteral("^(\\d+) more messages$"));
    // A summary counts as its number of messages and any other notification as one; the flood is
    // fully told when this reaches 5000.
    const auto accounted = [&] {
        qint64 told = 0;
        for (const auto& p : server.posted()) {
            const auto match = summary.match(p.body);
            told += match.hasMatch() ? match.captured(1).toLongLong() : 1;
        }
        return told;
    };
    {
        ChatNotifications chat(
            services, kGifts, [] { return true; }, pace);
        chat.enableChat(broadcaster());
        ASSERT_TRUE(spinUntil([&] { return realtime.requests("q").size() == 1; }));
        QElapsedTimer flood;
        flood.start();
        realtime.sendRaw(frames);
        ASSERT_TRUE(spinUntil([&] { return accounted() >= kFrames * kPerFrame; }, 60000)) << accounted();
        // Two windows are added to the time-based count to allow for partly used windows at the
        // start and the end.
        const qint64 windows = flood.elapsed() / pace.window.count() + 2;
        EXPECT_EQ(accounted(), kFrames * kPerFrame);
        const QList<lumacap_test::PostedNotification> posted = server.posted();
        EXPECT_LE(posted.size(), pace.perWindow * windows);
        qsizetype summaries = 0;
        for (const auto& p : posted) {
            if (!summary.match(p.body).hasMatch()) {
                // Actions arrive as identifier and label pairs, so chat notifications list four
                // strings.
                EXPECT_EQ(p.actions, (QStringList{"TEXT_ACTION", "Reply", "MUTE_ACTION", "Mute"}))
                    << p.body.toStdString();
                continue;
            }
            ++summaries;
            EXPECT_TRUE(p.actions.isEmpty()) << "a summary answers no one viewer";
        }
        EXPECT_GE(summaries, 1);

        // A single message after the flood must appear as its own notification, with both actions.
        realtime.setValue("rooms/b-7/msgs/z1", {{"user_id", "u-1"},
                                                {"user_name", "viewer1"},
                                                {"text", "after the flood"},
                                                {"type", "msg"},
                                                {"created_at", 1800000000000}});
        ASSERT_TRUE(spinUntil([&] { return server.posted().size() == posted.size() + 1; }));
        EXPECT_EQ(server.posted().back().body, "viewer1 : after the flood");
        EXPECT_EQ(server.posted().back().actions, (QStringList{"TEXT_ACTION", "Reply", "MUTE_ACTION", "Mute"}));
    }
    platform::realtime::RealtimeDatabase::closeAll();
}

}  // namespace

#include "ChatNotificationsTest.moc"
