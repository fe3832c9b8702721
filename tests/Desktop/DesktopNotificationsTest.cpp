// Local notifications against a notification server on the test's private session bus.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <optional>
#include <vector>

#include "FakeNotificationServer.h"
#include "Platform/Desktop/DesktopNotifications.h"
#include "QtTestWait.h"

namespace {

using lumacap_test::FakeNotificationServer;
using lumacap_test::spinFor;
using lumacap_test::spinUntil;
using platform::DesktopNotifications;
using platform::LocalNotification;
using platform::NotificationAnswer;

// Category identifier that ties the registered reply category, every chatMessage() post and the
// category field of each answer the handler receives.
const QString kReply = QStringLiteral("identifier_reply");

// Actions are posted in this order; the third field is true only for TEXT_ACTION, which is sent
// under the key inline-reply when the server lists that capability and answered through the reply
// prompt otherwise.
platform::NotificationCategory replyCategory()
{
    return {kReply, {{"TEXT_ACTION", "Reply", true}, {"MUTE_ACTION", "Mute", false}}};
}

// userInfo that each answer to a chatMessage() post must carry back unchanged.
QVariantMap chatUser()
{
    return {{"userinfo_username", "viewer1"}, {"userinfo_user_id", "42"}};
}

// Fields in order: text, sound, category, userInfo. With no sound the post carries the
// suppress-sound hint, and with kReply it gets the reply category's actions.
LocalNotification chatMessage(const QString& text = "viewer1 : hi")
{
    return {text, std::nullopt, kReply, chatUser()};
}

// Each test gets a fake notification server and a client on the same session bus; answers and ids
// record, in arrival order, what the answer handler and the posted signal deliver.
class Notifications : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, so no test runs without the fake server in
        // place.
        ASSERT_TRUE(server.ok());
        // Registered before any post: only posts whose category is registered get actions, as the
        // unregistered category case checks.
        notifications.registerCategory(replyCategory());
        notifications.setAnswerHandler([this](const NotificationAnswer& a) { answers.push_back(a); });
        // posted carries the id the server returned; post() below waits on this list growing.
        QObject::connect(&notifications, &DesktopNotifications::posted, [this](uint id) { ids.push_back(id); });
    }

    // Posts and waits until the server has it; its id.
    uint post(const LocalNotification& notification)
    {
        // The size before posting tells this post's id apart from the ids of earlier posts.
        const size_t before = ids.size();
        notifications.post(notification);
        if (!spinUntil([&] { return ids.size() > before; }))
            return 0;
        // Posts are awaited one at a time, so the last id is this post's.
        return ids.back();
    }

    FakeNotificationServer server{QStringLiteral("fake-notifications")};
    DesktopNotifications notifications{QDBusConnection::sessionBus()};
    std::vector<NotificationAnswer> answers;
    std::vector<uint> ids;
};

// One row of the table test: the capabilities the server reports, the notification posted, and the
// summary, body, actions and hints the server must receive.
struct PostCase {
    const char* name;
    QStringList capabilities;
    LocalNotification notification;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
};

TEST_F(Notifications, PostedSummaryBodyActionsAndHints)
{
    const QVariantMap silent{{"suppress-sound", true}};
    const QStringList plain{"body", "actions"};
    // Rows traced: a default sound sends no hint, a named sound sends sound-name, and a server
    // without body gets the text as summary with an empty body. Text is escaped whatever the
    // server reports, so v : <b>x</b> arrives as v : &lt;b&gt;x&lt;/b&gt;, while quotes are left
    // as they are.
    const PostCase cases[] = {
        {"silent, no category",
         plain,
         {"Record interrupt", std::nullopt, std::nullopt, std::nullopt},
         "Lumacap",
         "Record interrupt",
         {},
         silent},
        {"default sound",
         plain,
         {"AirPlay interrupt", platform::kDefaultNotificationSound, std::nullopt, std::nullopt},
         "Lumacap",
         "AirPlay interrupt",
         {},
         {}},
        {"named sound",
         plain,
         {"x", QStringLiteral("message-new-instant"), std::nullopt, std::nullopt},
         "Lumacap",
         "x",
         {},
         {{"sound-name", "message-new-instant"}}},
        {"reply category",
         plain,
         chatMessage(),
         "Lumacap",
         "viewer1 : hi",
         {"TEXT_ACTION", "Reply", "MUTE_ACTION", "Mute"},
         silent},
        {"reply category, inline reply",
         {"body", "actions", "inline-reply"},
         chatMessage(),
         "Lumacap",
         "viewer1 : hi",
         {"inline-reply", "Reply", "MUTE_ACTION", "Mute"},
         silent},
        {"unregistered category",
         plain,
         {"x", std::nullopt, QStringLiteral("identifier_mute"), std::nullopt},
         "Lumacap",
         "x",
         {},
         silent},
        {"markup escaped",
         {"body", "body-markup", "actions"},
         chatMessage("v : <a href=\"file:///\">x</a> & <img src=y>"),
         "Lumacap",
         "v : &lt;a href=\"file:///\"&gt;x&lt;/a&gt; &amp; &lt;img src=y&gt;",
         {"TEXT_ACTION", "Reply", "MUTE_ACTION", "Mute"},
         silent},
        // A server may read markup without saying so, or say nothing at all.
        {"markup escaped without body-markup",
         plain,
         chatMessage("v : <b>x</b>"),
         "Lumacap",
         "v : &lt;b&gt;x&lt;/b&gt;",
         {"TEXT_ACTION", "Reply", "MUTE_ACTION", "Mute"},
         silent},
        {"markup escaped after an empty capability answer",
         {},
         chatMessage("v : <a href=\"https://x.example\">x</a>"),
         "Lumacap",
         "v : &lt;a href=\"https://x.example\"&gt;x&lt;/a&gt;",
         {"TEXT_ACTION", "Reply", "MUTE_ACTION", "Mute"},
         silent},
        {"server without a body",
         {"actions"},
         {"Record interrupt", std::nullopt, std::nullopt, std::nullopt},
         "Record interrupt",
         "",
         {},
         silent},
    };
    // All rows share one server and one client, so they pass only if the capabilities are read
    // again for each post rather than kept from an earlier one.
    for (const PostCase& c : cases) {
        SCOPED_TRACE(c.name);
        server.setCapabilities(c.capabilities);
        ASSERT_NE(post(c.notification), 0u);
        const auto& got = server.posted().back();
        EXPECT_EQ(got.appName, "Lumacap");
        EXPECT_EQ(got.summary, c.summary);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.actions, c.actions);
        EXPECT_EQ(got.hints, c.hints);
    }
}

TEST_F(Notifications, AnswersReachTheHandlerWithTheirUserInfo)
{
    // Mute, from a server without inline reply.
    const uint muted = post(chatMessage());
    // MUTE_ACTION is answered as it is, with the category and userInfo of the post it belongs to
    // and no typed text.
    server.emitActionInvoked(muted, "MUTE_ACTION");
    ASSERT_TRUE(spinUntil([&] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0].actionIdentifier, "MUTE_ACTION");
    EXPECT_EQ(answers[0].category, kReply);
    EXPECT_EQ(answers[0].userInfo, chatUser());
    EXPECT_FALSE(answers[0].typedText.has_value());

    // Reply without inline reply: the app's reply box asks for the text.
    QString promptTitle, promptBody;
    std::function<void(const QString&)> giveText;
    // Without inline reply, invoking TEXT_ACTION calls this prompt with the action's label as
    // title and the notification text as body; the answer waits until done is called with the
    // text.
    notifications.setReplyPrompt([&](const QString& title, const QString& body, auto done) {
        promptTitle = title;
        promptBody = body;
        giveText = std::move(done);
    });
    const QVariantMap otherUser{{"userinfo_username", "viewer2"}, {"userinfo_user_id", "7"}};
    const uint replied = post({"viewer2 : yo", std::nullopt, kReply, otherUser});
    server.emitActionInvoked(replied, "TEXT_ACTION");
    server.emitNotificationClosed(replied);  // servers close it as the action is taken
    ASSERT_TRUE(spinUntil([&] { return bool(giveText); }));
    EXPECT_EQ(promptTitle, "Reply");
    EXPECT_EQ(promptBody, "viewer2 : yo");
    // The close is handled before the text is given, so the answer must survive the notification's
    // closing while the prompt is open.
    spinFor(50);
    giveText("well done");
    // No wait here: calling done delivers the answer before it returns.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].actionIdentifier, "TEXT_ACTION");
    EXPECT_EQ(answers[1].userInfo, otherUser);
    EXPECT_EQ(answers[1].typedText, "well done");

    // Inline reply from a server that offers it.
    server.setCapabilities({"body", "actions", "inline-reply"});
    const uint inlined = post(chatMessage());
    // A NotificationReplied signal becomes a TEXT_ACTION answer whose typed text is the reply.
    server.emitNotificationReplied(inlined, "thanks");
    ASSERT_TRUE(spinUntil([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers[2].actionIdentifier, "TEXT_ACTION");
    EXPECT_EQ(answers[2].userInfo, chatUser());
    EXPECT_EQ(answers[2].typedText, "thanks");
}

TEST_F(Notifications, SignalsNotFromThePostingServerOrNotForOurIdsAreIgnored)
{
    server.setCapabilities({"body", "actions", "inline-reply"});
    const uint id = post(chatMessage());
    const uint closed = post(chatMessage());
    // Once closed, an id no longer maps to a post, so later actions on it answer nothing.
    server.emitNotificationClosed(closed);

    // Another client of the bus sends look-alike signals for a real id.
    QDBusConnection stranger =
        QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("stranger"));
    ASSERT_TRUE(stranger.isConnected());
    FakeNotificationServer::emitSignal(stranger, "ActionInvoked", {id, QString("MUTE_ACTION")});
    FakeNotificationServer::emitSignal(stranger, "NotificationReplied", {id, QString("spoofed")});
    FakeNotificationServer::emitSignal(stranger, "NotificationClosed", {id, 2u});
    // The server itself, for ids it never gave us, for a closed one, for keys we never offered.
    server.emitActionInvoked(id + 100, "MUTE_ACTION");
    server.emitNotificationReplied(id + 100, "unknown");
    server.emitActionInvoked(closed, "MUTE_ACTION");
    // default was never in the actions list, and inline-reply is answered only through
    // NotificationReplied, so an ActionInvoked naming either gives no answer.
    server.emitActionInvoked(id, "default");
    server.emitActionInvoked(id, "inline-reply");
    // A negative check has nothing to wait for, so a fixed wait gives stray signals time to
    // arrive.
    spinFor(200);
    EXPECT_TRUE(answers.empty());
    QDBusConnection::disconnectFromBus(QStringLiteral("stranger"));

    // The stranger's close did not drop the record: the real server's answer still counts.
    server.emitActionInvoked(id, "MUTE_ACTION");
    ASSERT_TRUE(spinUntil([&] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0].userInfo, chatUser());
}

TEST_F(Notifications, OnlyTheLatestAreKeptAndTheOldestClosed)
{
    std::vector<uint> posted;
    // Worked case: with kMaxKept = N, posts 0 to N+2 are made, the client asks the server to close
    // posts 0, 1 and 2 in that order, and N stay kept.
    for (qsizetype i = 0; i < DesktopNotifications::kMaxKept + 3; ++i)
        posted.push_back(post(chatMessage(QStringLiteral("viewer1 : %1").arg(i))));
    ASSERT_TRUE(spinUntil([&] { return server.closeRequests().size() == 3; }));
    EXPECT_EQ(server.closeRequests(), (QList<uint>{posted[0], posted[1], posted[2]}));

    // posted[2] is no longer kept and must answer nothing, while posted[3], the oldest still kept,
    // is answered.
    server.emitActionInvoked(posted[2], "MUTE_ACTION");
    server.emitActionInvoked(posted[3], "MUTE_ACTION");
    ASSERT_TRUE(spinUntil([&] { return answers.size() == 1; }));
    spinFor(100);
    ASSERT_EQ(answers.size(), 1u) << "a notification no longer kept answers nothing";
}

TEST_F(Notifications, AllowedWhileAServerIsThere)
{
    std::optional<bool> allowed;
    // The answer comes through the callback, not as a return value, so the test spins until it is
    // set; with the fake server up it is true.
    notifications.checkAllowed([&](bool a) { allowed = a; });
    ASSERT_TRUE(spinUntil([&] { return allowed.has_value(); }));
    EXPECT_TRUE(*allowed);
}

TEST(NotificationsWithoutServer, NotAllowedAndPostingIsHarmless)
{
    // No fake server exists in this test, so nothing answers for notifications on the bus and
    // checkAllowed reports false.
    DesktopNotifications notifications{QDBusConnection::sessionBus()};
    std::optional<bool> allowed;
    notifications.checkAllowed([&](bool a) { allowed = a; });
    ASSERT_TRUE(spinUntil([&] { return allowed.has_value(); }));
    EXPECT_FALSE(*allowed);
    // Posting with no server must fail quietly; the wait lets any reply or error be handled inside
    // the test.
    notifications.post(chatMessage());
    spinFor(100);
}

// A real server from Debian: dunst on a virtual X display, on the test's own bus.
class RealServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() || QStandardPaths::findExecutable("dunst").isEmpty())
            GTEST_SKIP() << "Xvfb or dunst is not installed (scripts/packages/desktop.list)";
        // -displayfd 1 makes Xvfb choose a free display and write its number on standard output
        // once ready, so no display number is fixed in the test.
        x.start("Xvfb", {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
        ASSERT_TRUE(spinUntil([&] { return x.canReadLine(); }, 10000)) << "Xvfb did not start";
        const QString display = ":" + QString::fromLatin1(x.readLine()).trimmed();
        // Only DISPLAY is added; dunst inherits the rest of this process's environment, including
        // the session bus address, so it serves the test's own bus.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        dunst.setProcessEnvironment(env);
        dunst.start("dunst", {});
        ASSERT_TRUE(dunst.waitForStarted());
    }
    void TearDown() override
    {
        // dunst is stopped before its X server; each gets 5 s to end after terminate before it is
        // killed, and the last wait reaps it.
        for (QProcess* p : {&dunst, &x}) {
            if (p->state() == QProcess::NotRunning)
                continue;
            p->terminate();
            if (!p->waitForFinished(5000))
                p->kill();
            p->waitForFinished();
        }
    }
    // Returns the control tool's standard output; if the tool fails or times out the output is
    // empty and the callers' comparisons simply fail.
    static QString dunstctl(const QStringList& args)
    {
        QProcess ctl;
        ctl.start("dunstctl", args);
        ctl.waitForFinished(5000);
        return QString::fromUtf8(ctl.readAllStandardOutput());
    }

    QProcess x;
    QProcess dunst;
};

TEST_F(RealServer, ShowsAChatNotificationWithItsText)
{
    DesktopNotifications notifications{QDBusConnection::sessionBus()};
    notifications.registerCategory(replyCategory());
    bool allowed = false;
    // dunst may not own the notification service yet when it has started, so checkAllowed is asked
    // again until it reports true or 10 s pass.
    ASSERT_TRUE(spinUntil(
        [&] {
            std::optional<bool> answer;
            notifications.checkAllowed([&](bool a) { answer = a; });
            spinUntil([&] { return answer.has_value(); });
            return allowed = answer.value_or(false);
        },
        10000))
        << "dunst did not take the notification service";

    uint id = 0;
    QObject::connect(&notifications, &DesktopNotifications::posted, [&](uint posted) { id = posted; });
    notifications.post(chatMessage("viewer1 : <b>hi</b>"));
    ASSERT_TRUE(spinUntil([&] { return id != 0; }));
    ASSERT_TRUE(spinUntil([&] { return dunstctl({"count", "displayed"}).trimmed() == "1"; }));
    // Closing moves the notification into dunst's history, whose listing includes the body text
    // checked below.
    dunstctl({"close-all"});
    ASSERT_TRUE(spinUntil([&] { return dunstctl({"count", "history"}).trimmed() == "1"; }));
    const QString history = dunstctl({"history"});
    EXPECT_TRUE(history.contains("viewer1 : &lt;b&gt;hi&lt;/b&gt;"))
        << "sent as text, whatever the server says it reads" << qPrintable(history);
    EXPECT_TRUE(history.contains("Lumacap")) << qPrintable(history);
}

}  // namespace
