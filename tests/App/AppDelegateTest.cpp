// The application delegate: the service client and the signed-in user at creation, the first
// screen by the stored token, the answer to a chat notification turned into a Msg, and pictures
// of the app's first screens.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "FakeNotificationServer.h"
#include "Lumacap/App/AppDelegate.h"
#include "Lumacap/App/ReplyBox.h"
#include "Lumacap/App/Screens.h"
#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/Analytics.h"
#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Foundation/DeviceUtils.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/Screens/Account/AccountScenes.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/Screens/Recordings/RecordingsViewController.h"
#include "Lumacap/Foundation/SessionRequest.h"
#include "Lumacap/Screens/Session/BroadcastViewController.h"
#include "Lumacap/UI/PlaceholderScreen.h"
#include "Lumacap/UI/Storyboard.h"
#include "Lumacap/UI/ViewControllerHelpers.h"
#include "Platform/Desktop/DesktopNotifications.h"
#include "Platform/Desktop/UserDefaults.h"
#include "QtTestPictures.h"
#include "QtTestWait.h"
#include "RavoAPI/AccountAPI.h"
#include "ScreenTestSupport.h"

namespace {

using lumacap::AccountStore;
using lumacap::AppDelegate;
using lumacap_test::savePicture;
using lumacap_test::spinUntil;

// How many "Notification reply" events the local event log holds.
int replyEvents() {
    // The count runs over the whole local event log, which keeps growing across tests, so callers
    // take it before and after an action and compare the difference rather than the total.
    QFile log(lumacap::Analytics::eventLogPath());
    // A log that cannot be opened, for example one that no event has created yet, counts as zero
    // events; the first logged reply then shows as a difference of one.
    if (!log.open(QIODevice::ReadOnly)) return 0;
    // This counts exact byte matches of the quoted name field, so an event written with a space
    // after the colon would not be counted.
    return static_cast<int>(log.readAll().count("\"name\":\"Notification reply\""));
}

// Each test starts and ends with the test service configuration set, no stored account and no user
// in the shared client. Without this, a sign-in from one test would show up in the next test's
// userId() checks.
class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The base URL checked in the launch test comes from this configuration.
        lumacap::setServiceConfiguration(lumacap_test::screenTestConfiguration());
        AccountStore::clearAccount();
        // Clears both the id and the token of the shared client, which the delegate otherwise
        // fills from the stored account when it is constructed.
        ravo::AccountAPI::sharedInstance().setupUser(std::nullopt, std::nullopt);
    }
    void TearDown() override {
        AccountStore::clearAccount();
        ravo::AccountAPI::sharedInstance().setupUser(std::nullopt, std::nullopt);
    }

    // Either part may be absent or empty, so cases can store an account that is only half
    // complete. The username is fixed because no check reads it.
    static void store(std::optional<std::string> id, std::optional<std::string> token) {
        auto account = std::make_shared<ravo::Account>();
        account->id = std::move(id);
        account->authentication_token = std::move(token);
        account->username = "streamer";
        AccountStore::saveAccount(account);
    }

    // Reads the placeholder's class name, so a screen that is not a placeholder gives an empty
    // string. The root is dereferenced without a check, so a root view controller must already be
    // set, as it is after launch.
    static QString firstScreenClass(const AppDelegate& delegate) {
        auto* top =
            qobject_cast<lumacap::PlaceholderScreen*>(delegate.appWindow()->rootViewController()->topViewController());
        return top ? top->className() : QString();
    }
};

// The shared client gets the stored user only when both id and token are present and the token is
// not empty; the broadcast set-up comes first only if a service is configured as well.
TEST_F(AppDelegateTest, CreationConfiguresTheClientAndTheLaunchChoosesTheFirstScreenByToken) {
    const struct {
        const char* what;
        bool stored;
        std::optional<std::string> id;
        std::optional<std::string> token;
        const char* firstScreen;
        std::optional<std::string> user;
        // Defaults to true, so only the last case has to say that it has no service.
        bool configured = true;
    } cases[] = {
        {"no account", false, {}, {}, "WebLoginViewController", std::nullopt},
        {"empty token", true, "u1", "", "WebLoginViewController", std::nullopt},
        {"no id", true, std::nullopt, "t1", "WebLoginViewController", std::nullopt},
        {"id and token", true, "u1", "t1", "BroadcastPrepareViewController", "u1"},
        // No broadcast without the service: the sign-in screen says which file to write.
        {"id and token, no service configured", true, "u1", "t1", "WebLoginViewController", "u1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's own SetUp ran once, before the loop. Calling it here resets the
        // configuration, the account and the client user for every case.
        SetUp();
        if (c.stored) store(c.id, c.token);
        // (The client keeps the configuration of the cases before: a launch without one sets none.)
        if (!c.configured) lumacap::setServiceConfiguration(std::nullopt);

        // Constructing the delegate registers it as the application's delegate. The check after
        // the loop shows that its destruction unregisters it again.
        AppDelegate delegate;
        EXPECT_EQ(lumacap::Application::appDelegate(), &delegate);
        EXPECT_EQ(ravo::AccountAPI::sharedInstance().userId(), c.user);
        // A token is expected only where a user is. For example, "empty token" stores "" but
        // expects nullopt, because no user is set at all.
        EXPECT_EQ(ravo::AccountAPI::sharedInstance().userToken(), c.user ? c.token : std::nullopt);
        ravo::AccountAPI client;  // made after the configuration: it copies it
        EXPECT_EQ(client.getBaseURL(), "https://api.ravonet.test");
        // rfind with position 0 only finds a match at the start, so this is a "starts with" check
        // on the user agent.
        EXPECT_EQ(client.getUserAgent().rfind("Ravonet/Lumacap/", 0), 0u);

        // Before launch there is no window; didFinishLaunchingWithOptions creates it and shows it.
        EXPECT_EQ(delegate.window(), nullptr);
        EXPECT_TRUE(delegate.didFinishLaunchingWithOptions());
        ASSERT_NE(delegate.appWindow(), nullptr);
        EXPECT_EQ(lumacap::Application::window(), delegate.window());
        EXPECT_TRUE(delegate.window()->isVisible());
        // The window icon renders to a non-null 64 px pixmap only when an icon has been set.
        EXPECT_FALSE(delegate.window()->windowIcon().pixmap(64).isNull());
        EXPECT_EQ(firstScreenClass(delegate), c.firstScreen);
        // A stored account without a token stays stored as it was.
        if (c.stored) {
            EXPECT_NE(AccountStore::getAccount(), nullptr);
        }

        // Opening the app through an address changes nothing, and does not claim it was handled.
        QWidget* before = delegate.appWindow()->rootViewController();
        EXPECT_FALSE(delegate.openURL(QUrl("lumacap://anything")));
        EXPECT_EQ(delegate.appWindow()->rootViewController(), before);
    }
    // By this point every delegate from the loop has been destroyed.
    EXPECT_EQ(lumacap::Application::appDelegate(), nullptr);
}

// The visible message boxes of the window, by their text and informative text.
QStringList shownBoxes(QWidget* window) {
    // A box that has informative text appears as "text | informative", matching how the expected
    // strings are built in the key ring test.
    QStringList shown;
    for (QMessageBox* box : window->findChildren<QMessageBox*>())
        if (box->isVisible())
            shown << (box->informativeText().isEmpty() ? box->text() : box->text() + " | " + box->informativeText());
    return shown;
}

// This program's session bus has no Secret Service: the sign-in lasts the run, and the window
// says so once; a sign-in stored by an earlier run is lost, and the window says that too.
TEST_F(AppDelegateTest, WithoutAKeyRingTheWindowTellsOnceThatTheSignInLastsThisRun) {
    const QString missing = "No key ring is running: a sign-in lasts until Lumacap quits.";
    const QString unreadable = "Your sign-in could not be read from the key ring. Please sign in again.";
    const struct {
        const char* what;
        bool configured;
        // This runs after SetUp and before the delegate is constructed, so it shapes what the
        // launch finds stored.
        std::function<void()> stored;
        QStringList told;
    } cases[] = {
        {"nothing stored", true, [] {}, {missing}},
        {"signed in at an earlier run",
         true,
         [] {
             // A user record stored in the defaults without its token stands for a sign-in from an
             // earlier run. It leads to a single box that gives both reasons.
             platform::UserDefaults::standardUserDefaults().setObject(QVariantMap{{"id", "u1"}, {"username", "ann"}},
                                                                      "User");
         },
         {unreadable + " | " + missing}},
        {"signed in this run", true, [] { store("u1", "t1"); }, {missing}},
        {"no service configured", false, [] {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (!c.configured) lumacap::setServiceConfiguration(std::nullopt);
        c.stored();
        AppDelegate delegate;
        delegate.didFinishLaunchingWithOptions();
        QWidget* window = delegate.window();
        // When no box is expected the wait is cut to 300 ms, so the case does not stall for the
        // full five seconds. The extra 100 ms that follows gives a second box time to appear,
        // which makes "once" a real check.
        spinUntil([&] { return !shownBoxes(window).isEmpty(); }, c.told.isEmpty() ? 300 : 5000);
        lumacap_test::spinFor(100);
        EXPECT_EQ(shownBoxes(window).join('\n').toStdString(), c.told.join('\n').toStdString());
        QMessageBox* box = window->findChild<QMessageBox*>();
        if (box && box->informativeText().contains("No key ring"))
            lumacap_test::savePictureWithDialog(window, box, LUMACAP_PICTURE_DIR,
                                                "launch-sign-in-lost-without-a-key-ring");
        // Every box is closed, shown or not, before this case's delegate and window go away.
        for (QMessageBox* open : window->findChildren<QMessageBox*>()) open->done(0);
    }
}

// The device record that a sign-in or sign-up sends carries the primary screen's size in pixels.
TEST_F(AppDelegateTest, TheDeviceRecordGivesThePrimaryScreensSize) {
    AppDelegate delegate;
    const ravo::Device& device = ravo::Device::currentDevice();
    const QSizeF screen = lumacap::DeviceUtils::nativeScreenSize();
    ASSERT_GT(screen.width(), 0);
    // Casting the size to int32 drops any fraction of a pixel.
    EXPECT_EQ(device.display_width, static_cast<int32_t>(screen.width()));
    EXPECT_EQ(device.display_height, static_cast<int32_t>(screen.height()));
    // The expected 800 is the width of the offscreen platform's screen. The default of 0 makes a
    // missing key fail the check instead of matching.
    EXPECT_EQ(device.toDictionary().value("display_width", 0), 800);  // the offscreen screen
}

// A Msg is only sent when a delegate is set, an action is given, and the user info holds both the
// name and the id as text. The completion still runs once in every case.
TEST_F(AppDelegateTest, NotificationAnswerBecomesAMessageForTheMessageDelegate) {
    const QVariantMap both{{"userinfo_username", "viewer1"}, {"userinfo_user_id", "42"}};
    struct Case {
        const char* what;
        bool delegateSet;
        std::optional<QString> action;
        std::optional<QVariantMap> userInfo;
        std::optional<QString> typed;
        bool message;
    };
    const Case cases[] = {
        {"reply with text", true, "TEXT_ACTION", both, "thanks!", true},
        {"reply without text", true, "TEXT_ACTION", both, std::nullopt, true},
        {"mute", true, "MUTE_ACTION", both, std::nullopt, true},
        {"no delegate", false, "TEXT_ACTION", both, "thanks!", false},
        {"no action", true, std::nullopt, both, "thanks!", false},
        {"no user info", true, "MUTE_ACTION", std::nullopt, std::nullopt, false},
        {"user id missing", true, "MUTE_ACTION", QVariantMap{{"userinfo_username", "viewer1"}}, std::nullopt, false},
        {"user name missing", true, "MUTE_ACTION", QVariantMap{{"userinfo_user_id", "42"}}, std::nullopt, false},
        {"user id not text", true, "MUTE_ACTION",
         QVariantMap{{"userinfo_username", "viewer1"}, {"userinfo_user_id", 42}}, std::nullopt, false},
    };
    AppDelegate delegate;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ravo::Msg> messages;
        // This is reset at the start of every case, because the previous case's lambda captures a
        // vector that no longer exists.
        delegate.messageDelegate = {};
        if (c.delegateSet) delegate.messageDelegate = [&](const ravo::Msg& m) { messages.push_back(m); };
        int completions = 0;
        // The log keeps the events from earlier cases, so only the change during this case is
        // compared.
        const int eventsBefore = replyEvents();
        delegate.handleActionWithIdentifier(c.action, c.userInfo, c.typed, [&] { ++completions; });

        EXPECT_EQ(completions, 1);
        EXPECT_EQ(replyEvents() - eventsBefore, c.message ? 1 : 0);
        ASSERT_EQ(messages.size(), c.message ? 1u : 0u);
        if (!c.message) continue;
        const ravo::Msg& m = messages.front();
        // The Msg type is the action identifier itself; a mute, for instance, gives the type
        // "MUTE_ACTION".
        EXPECT_EQ(m.type, c.action->toStdString());
        EXPECT_EQ(m.user_name, "viewer1");
        EXPECT_EQ(m.user_id, "42");
        // "reply without text" still sends a message, with no text in it.
        EXPECT_EQ(m.text, c.typed ? std::optional<std::string>(c.typed->toStdString()) : std::nullopt);
        // Only the type, user and text are filled in; the time, platform and display name stay
        // empty.
        EXPECT_FALSE(m.created_at || m.platform || m.user_display_name);
    }
}

// The fake server claims inline replies, so typed text comes back through its replied signal
// instead of through a box in the app.
TEST_F(AppDelegateTest, DesktopNotificationAnswersReachTheMessageDelegateAfterLaunch) {
    lumacap_test::FakeNotificationServer server(QStringLiteral("app-notifications"),
                                                {"body", "actions", "inline-reply"});
    ASSERT_TRUE(server.ok());
    AppDelegate delegate;
    delegate.didFinishLaunchingWithOptions();
    std::vector<ravo::Msg> messages;
    delegate.messageDelegate = [&](const ravo::Msg& m) { messages.push_back(m); };

    // The user info posted here is what supplies the Msg's user id once the reply arrives.
    platform::DesktopNotifications::shared().post(
        {"viewer1 : hi", std::nullopt, QStringLiteral("identifier_reply"),
         QVariantMap{{"userinfo_username", "viewer1"}, {"userinfo_user_id", "42"}}});
    ASSERT_TRUE(spinUntil([&] { return !server.posted().isEmpty(); }));
    const lumacap_test::PostedNotification& posted = server.posted().back();
    // The posted notification offers both a reply and a mute action.
    EXPECT_TRUE(posted.actions.contains("Reply") && posted.actions.contains("MUTE_ACTION"));

    server.emitNotificationReplied(posted.id, "thanks!");
    ASSERT_TRUE(spinUntil([&] { return messages.size() == 1; }));
    EXPECT_EQ(messages[0].type, "TEXT_ACTION");
    EXPECT_EQ(messages[0].text, "thanks!");
    EXPECT_EQ(messages[0].user_id, "42");
}

// The server lacks the inline-reply capability, so invoking TEXT_ACTION opens a ReplyBox in the
// window. Cancel runs first and then Reply, and only the reply produces a message, even though
// "hello" is typed both times.
TEST_F(AppDelegateTest, WithoutInlineRepliesTheAppAsksForTheTextInItsOwnBox) {
    lumacap_test::FakeNotificationServer server(QStringLiteral("app-notifications-plain"), {"body", "actions"});
    ASSERT_TRUE(server.ok());
    AppDelegate delegate;
    delegate.didFinishLaunchingWithOptions();
    std::vector<ravo::Msg> messages;
    delegate.messageDelegate = [&](const ravo::Msg& m) { messages.push_back(m); };
    const QVariantMap user{{"userinfo_username", "viewer1"}, {"userinfo_user_id", "42"}};

    for (const bool reply : {false, true}) {
        SCOPED_TRACE(reply ? "reply" : "cancel");
        const qsizetype before = server.posted().size();
        platform::DesktopNotifications::shared().post(
            {"viewer1 : <b>hi</b>", std::nullopt, QStringLiteral("identifier_reply"), user});
        ASSERT_TRUE(spinUntil([&] { return server.posted().size() > before; }));
        server.emitActionInvoked(server.posted().back().id, "TEXT_ACTION");
        lumacap::ReplyBox* box = nullptr;
        ASSERT_TRUE(spinUntil([&] { return (box = delegate.window()->findChild<lumacap::ReplyBox*>()) != nullptr; }));
        auto* message = box->findChild<QLabel*>("replyMessage");
        // The box shows plain text, so the <b> markup of the notification is shown as written.
        EXPECT_EQ(message->textFormat(), Qt::PlainText);
        EXPECT_EQ(message->text(), "viewer1 : <b>hi</b>");
        QTest::keyClicks(box->findChild<QLineEdit*>("replyText"), "hello");
        if (reply) savePicture(box, LUMACAP_PICTURE_DIR, "reply-box");
        QTest::mouseClick(box->findChild<QPushButton*>(reply ? "replyButton" : "cancelButton"), Qt::LeftButton);
        // The test waits until the box is gone, so the next pass finds the new box and not the old
        // one.
        ASSERT_TRUE(spinUntil([&] { return delegate.window()->findChild<lumacap::ReplyBox*>() == nullptr; }));
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, "TEXT_ACTION");
    EXPECT_EQ(messages[0].text, "hello");
}

// After registerScreens the storyboard builds the real screens; the broadcast screen keeps the
// very BroadcastParams object that was passed in.
TEST(Screens, BuiltScreensReplaceTheirPlaceholders) {
    lumacap::registerScreens();
    auto recordings = lumacap::Storyboard::getRecordingsViewController();
    EXPECT_TRUE(qobject_cast<lumacap::RecordingsViewController*>(recordings.get()));
    auto settings = std::make_shared<lumacap::BroadcastParams>();
    auto session = lumacap::Storyboard::getBroadcastViewController<lumacap::BroadcastViewController>(
        lumacap::SessionRequest{lumacap::ParameterType::record, settings});
    EXPECT_EQ(session->param.get(), settings.get());
    auto home = lumacap::Storyboard::getHomeViewController();
    EXPECT_EQ(home->metaObject()->className(), std::string("lumacap::HomeViewController"));
    // The other tests see the placeholders again (the web sign-in's engine stays out of them).
    for (int scene = 0; scene <= static_cast<int>(lumacap::Scene::Guide); ++scene)
        lumacap::Storyboard::registerScene(static_cast<lumacap::Scene>(scene), {});
    lumacap::Storyboard::registerSessionScene({});
}

// The app's first screens as a person sees them, under the build folder.
TEST_F(AppDelegateTest, PicturesOfTheFirstScreens) {
    // The app's style is applied so the pictures look the way the app does.
    lumacap::applyAppStyle(*qApp);
    for (const bool signedIn : {false, true}) {
        // Reset between the two launches, so the signed-out picture has no stored account.
        SetUp();
        if (signedIn) store("u1", "t1");
        AppDelegate delegate;
        delegate.didFinishLaunchingWithOptions();
        lumacap_test::spinFor(50);
        savePicture(delegate.window(), LUMACAP_PICTURE_DIR, signedIn ? "launch-signed-in" : "launch-signed-out");
    }

    // Without a configuration the sign-in screen says which file to write (it starts no web
    // engine then).
    lumacap::setServiceConfiguration(std::nullopt);
    // The real sign-in screen is registered so that its notice can be read. Without a
    // configuration it starts no web engine.
    lumacap::registerWebLoginScene();
    {
        AppDelegate delegate;
        delegate.didFinishLaunchingWithOptions();
        lumacap_test::spinFor(50);
        auto* text = delegate.window()->findChild<QLabel*>(QStringLiteral("noticeText"));
        ASSERT_NE(text, nullptr);
        // The notice begins with the path of the user configuration file, followed by " is
        // missing".
        EXPECT_TRUE(text->text().startsWith(lumacap::userServiceConfigurationPath() + " is missing"))
            << text->text().toStdString();
        savePicture(delegate.window(), LUMACAP_PICTURE_DIR, "launch-without-configuration");
    }
    // The placeholder comes back for later tests.
    lumacap::Storyboard::registerScene(lumacap::Scene::WebLogin, {});
}

}  // namespace
