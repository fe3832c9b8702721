// The session screen's broadcast road offscreen, with fakes of the recorder, the receiver, the
// lookup and the chat room: the recorder's live address and token, the running view and its
// switches, the links (caught through the URL handler), the share button and the chat's join
// and leave. The running view is rendered to a picture.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QStandardPaths>
#include <QTest>
#include <QToolButton>

#include "Lumacap/Foundation/AppDelegateBase.h"
#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Screens/Session/BroadcastViewController.h"
#include "Lumacap/Screens/Session/ShareLink.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "Platform/Desktop/UserDefaults.h"
#include "QtTestWait.h"
#include "UrlCatcher.h"
#include "tests/Screens/SessionTestSupport.h"

namespace {

using broadcast_test::UrlCatcher;
using lumacap::BroadcastViewController;
using lumacap::ParameterType;
using lumacap_test::spinFor;
using lumacap_test::spinUntil;
using nlohmann::json;
using session_test::FakeWorld;

class Room final : public lumacap::ChatRoom {
public:
    // Holds a reference to the log, so the vector passed in (the fixture's `chat`) must outlive
    // the room; join records only the room name and drops the limit and the callback, so no
    // message ever arrives through this fake.
    explicit Room(std::vector<std::string>& log) : log_(log) {}
    void join(const std::string& room, unsigned, lumacap::RealtimeService::Callback) override {
        log_.push_back("join " + room);
    }
    void leave() override { log_.push_back("leave"); }
    void sendMessage(const std::string& text, const ravo::Account&) override { log_.push_back("send " + text); }

private:
    std::vector<std::string>& log_;
};

// A delegate without a window; the tests read its `messageDelegate` to see whether the chat is
// joined and able to take answers.
class Delegate final : public lumacap::AppDelegateBase {
public:
    QWidget* window() const override { return nullptr; }
};

class BroadcastScreen : public session_test::SessionScreenFixture {
protected:
    // The title given to the base fixture is the screen the session stack starts on.
    BroadcastScreen() : SessionScreenFixture("Broadcast set-up") {}

    // The looping tests call this again after replacing `world`, so it only fills the new world's
    // account and `param` and sets the app delegate; it assumes nothing else about earlier state.
    void SetUp() override {
        world->account = std::make_shared<ravo::Account>();
        world->account->id = "b-7";
        world->account->username = "streamer";
        world->account->authentication_token = "token";
        param->title = "Friday chess";
        param->gameLabel = "Chess";
        param->gamePackageName = "org.example.chess";
        param->orientationValue = 270;
        lumacap::Application::setAppDelegate(&delegate);
    }
    // The base tear-down runs first so the screen is gone while the app delegate is still set;
    // only then is the global delegate cleared.
    void TearDown() override {
        SessionScreenFixture::TearDown();
        lumacap::Application::setAppDelegate(nullptr);
    }

    // Chat rooms become `Room` fakes logging into `chat`, and closing notifications logs "close";
    // a joined chat that is switched off therefore reads "join b-7", "close", "leave". Posted
    // notifications are dropped. The scheme check is the real desktop one, which is why the link
    // test writes a desktop entry to make the viewer app exist.
    lumacap::SessionServices services() override {
        lumacap::SessionServices s = world->services();
        s.broadcast.chat.makeRoom = [this] { return std::make_unique<Room>(chat); };
        s.broadcast.chat.notify = [](const QString&, const QVariantMap&) {};
        s.broadcast.chat.closeNotifications = [this] { chat.push_back("close"); };
        s.broadcast.chat.account = [this] { return world->account; };
        s.broadcast.chat.appDelegate = [this] { return &delegate; };
        s.broadcast.analyticsTrack = [this](const QString& event, const lumacap::AnalyticsParameters& parameters) {
            events.emplace_back(event, parameters);
        };
        s.broadcast.hasSchemeHandler = lumacap::desktopHasSchemeHandler;
        return s;
    }

    // A broadcast first asks for a lookup and a recording goes straight to a recorder, so the wait
    // ends on whichever appears first.
    void mirror() {
        world->receiver->mirroring = true;
        ASSERT_TRUE(spinUntil([&] { return !world->recorders.empty() || !world->lookups.empty(); }));
    }
    // The lookup answers with `address`.
    void answerLookup(const std::string& address) {
        // Fails the test if no lookup is pending; `spinFor(10)` afterwards lets the screen act on
        // the answer before the caller checks for a recorder.
        ASSERT_TRUE(world->lookupSuccess);
        ravo::Server server;
        server.address = address;
        world->lookupSuccess(server);
        spinFor(10);
    }
    // A broadcast whose recorder runs.
    void broadcastUntilRunning() {
        // The address already carries a query, so the recorder's URL is expected to add the token
        // with `&token=`.
        open(ParameterType::broadcast);
        mirror();
        answerLookup("rlsp://ingest.example/live?region=eu");
        ASSERT_TRUE(world->recorder());
        report(RVRecorderStateRecording);
    }
    // Clicks the centre of the outlet named `name` with the left mouse button.
    void click(const char* name) { QTest::mouseClick(outlet<QWidget>(name), Qt::LeftButton); }
    QString image(const char* button) const {
        // Buttons keep their picture's name in the dynamic property "imageName"; an unset property
        // reads as an empty string.
        return outlet<QAbstractButton>(button)->property("imageName").toString();
    }

    std::vector<std::string> chat;
    std::vector<std::pair<QString, lumacap::AnalyticsParameters>> events;
    Delegate delegate;
};

TEST_F(BroadcastScreen, TheRecorderStartsOnTheLiveAddressWithItsToken) {
    broadcastUntilRunning();
    session_test::FakeRecorder* recorder = world->recorder();
    // The recorder's URL is the looked-up address, then `&token=`, then the session metadata as
    // base64url-encoded JSON.
    const std::string prefix = "rlsp://ingest.example/live?region=eu&token=";
    ASSERT_TRUE(recorder->url.starts_with(prefix)) << recorder->url;
    // With AbortOnBase64DecodingErrors any character outside the base64url alphabet makes the
    // result false, which the next assertion catches before the JSON is parsed.
    const auto token =
        QByteArray::fromBase64Encoding(QByteArray::fromStdString(recorder->url.substr(prefix.size())),
                                       QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(token);
    const json metadata = json::parse(token.decoded.toStdString());
    EXPECT_EQ(metadata["title"], "Friday chess");
    EXPECT_EQ(metadata["video_rotation"], 270);
    EXPECT_EQ(metadata["video_transcoded"], true);
    EXPECT_EQ(metadata["app"], (json{{"package_name", "org.example.chess"}, {"label", "Chess"}, {"platform", "iOS"}}));
    EXPECT_TRUE(metadata["device"].is_object());
    EXPECT_EQ(recorder->format, RVMuxerFormatLiveTS);
    EXPECT_EQ(recorder->rotation, 270);
    // The user token has to appear as a complete header line ending in CRLF.
    EXPECT_NE(recorder->headers.find("X-Ravo-User-Token: token\r\n"), std::string::npos);
}

TEST_F(BroadcastScreen, AnAddressOfAnotherKindEndsAsAFailedLookup) {
    // Each address must be refused: a file URL, another scheme, a user name before the host, and
    // the empty string.
    for (const char* address :
         {"file:///tmp/stolen.ts", "http://ingest.example/live", "rlsp://u@ingest.example/x", ""}) {
        // Every address gets a fresh world and a fresh `SetUp`, and the stack is reset and spun at
        // the end, so no recorder or timeline entry leaks into the next case.
        world = std::make_unique<FakeWorld>();
        SetUp();
        open(ParameterType::broadcast);
        mirror();
        answerLookup(address);
        EXPECT_TRUE(world->recorders.empty()) << address;
        // A refused address pops the screen back to the one set-up screen and stops the receiver
        // exactly once.
        EXPECT_EQ(stack->viewControllers().size(), 1u) << address;
        EXPECT_EQ(world->timeline.count("receiver.stop"), 1) << address;
        stack.reset();
        spinFor(10);
    }
}

TEST_F(BroadcastScreen, RunningViewOfABroadcastAndOfARecording) {
    struct Row {
        ParameterType kind;
        const char* title;
        bool controls;
    };
    // A broadcast shows its link, chat, message, privacy and mute areas while running; a recording
    // shows none of them.
    const Row rows[] = {{ParameterType::broadcast, "Broadcast", true}, {ParameterType::record, "Record", false}};
    for (const Row& row : rows) {
        world = std::make_unique<FakeWorld>();
        SetUp();
        chat.clear();
        world->now = 10000;
        open(row.kind);
        mirror();
        if (row.kind == ParameterType::broadcast) answerLookup("rlsp://ingest.example/live");
        // Started 3725 s before `now`; 3725 = 3600 + 2·60 + 5, so the clock reads "1:02:05".
        world->recorder()->started = world->now - 3725;
        report(RVRecorderStateRecording);
        EXPECT_EQ(screen->navigationTitle(), row.title);
        EXPECT_TRUE(shows("broadcastView"));
        EXPECT_TRUE(shows("timeLabel"));
        EXPECT_TRUE(shows("stopButton"));
        EXPECT_EQ(outlet<QLabel>("timeLabel")->text(), "1:02:05");
        for (const char* control : {"urlLabel", "chatView", "messageView", "privacyView", "muteView"})
            EXPECT_EQ(shows(control), row.controls) << control;
        EXPECT_EQ(screen->leftBarItem(), nullptr);
        if (row.controls) {
            EXPECT_EQ(outlet<QLabel>("urlLabel")->text(), "https://ravo.example/streamer");
            EXPECT_EQ(image("messageButtonView"), "video_message");
            EXPECT_EQ(image("privacyButtonView"), "video_privacy_off");
            EXPECT_EQ(image("muteButtonView"), "video_micphone");
            // An empty session still brings the share button (see the share test), so the saved
            // picture includes it.
            screen->broadcastSessionNotification(QString());
            session_test::savePicture(stack.get(), "broadcast-running");
        }
        // A recording: tapping the hidden areas does nothing.
        if (!row.controls) {
            // The hidden areas are shown by force and clicked, so the check is that a recording
            // ignores the taps themselves, not just that the areas cannot be reached.
            for (const char* area : {"chatView", "messageView", "privacyView", "muteView"}) {
                outlet<QWidget>(area)->show();
                click(area);
            }
            EXPECT_TRUE(world->recorder()->privacy.empty());
            EXPECT_TRUE(world->recorder()->muted.empty());
            EXPECT_TRUE(chat.empty());
        }
        stack.reset();
        spinFor(10);
    }
}

TEST_F(BroadcastScreen, TheRunningViewSaysWhileTheLiveUploadIsDownAndWhenItIsBack) {
    broadcastUntilRunning();
    session_test::FakeRecorder* recorder = world->recorder();
    // The label stays hidden until the upload has been down once.
    recorder->reportUploadConnection(true, "");  // the first connection says nothing
    spinFor(10);
    EXPECT_FALSE(shows("uploadLabel"));

    recorder->reportUploadConnection(false, "The connection to the server was reset.");
    spinFor(10);
    ASSERT_TRUE(shows("uploadLabel"));
    EXPECT_EQ(outlet<QLabel>("uploadLabel")->text(),
              "The live upload is down: reconnecting\u2026\nThe connection to the server was reset.");
    // Waits before the picture so the label has been laid out and painted.
    spinFor(300);
    session_test::savePicture(stack.get(), "broadcast-upload-down");

    recorder->reportUploadConnection(true, "");
    spinFor(10);
    ASSERT_TRUE(shows("uploadLabel"));
    EXPECT_EQ(outlet<QLabel>("uploadLabel")->text(), "The live upload is back.");
    // The "back" text disappears by itself within 20 s; a drop of the upload raises no notice and
    // never stops the recorder.
    EXPECT_TRUE(spinUntil([&] { return !shows("uploadLabel"); }, 20000));
    EXPECT_TRUE(world->notices.empty());
    EXPECT_EQ(recorder->stops, 0);
}

TEST_F(BroadcastScreen, PrivacyAndMicrophoneTapsReachTheRecorderAtOnce) {
    broadcastUntilRunning();
    session_test::FakeRecorder* recorder = world->recorder();
    // Each tap reaches the recorder before `click` returns, so no spin is needed; the recorder
    // logs every switch in order.
    click("privacyView");
    EXPECT_EQ(recorder->privacy, std::vector<bool>{true});
    EXPECT_EQ(image("privacyButtonView"), "video_privacy");
    click("privacyView");
    EXPECT_EQ(recorder->privacy, (std::vector<bool>{true, false}));
    EXPECT_EQ(image("privacyButtonView"), "video_privacy_off");
    click("muteView");
    EXPECT_EQ(recorder->muted, std::vector<bool>{true});
    EXPECT_EQ(image("muteButtonView"), "video_micphone_off");
    session_test::savePicture(stack.get(), "broadcast-private-muted");
}

TEST_F(BroadcastScreen, TheMessageSwitchJoinsLeavesOrExplains) {
    struct Row {
        bool allowed;
        bool storedBefore;
        bool alert;
        bool storedAfter;
        std::vector<std::string> chat;  // after the tap
    };
    // Stored on and allowed: the tap switches off and leaves ("close", "leave"). Stored off: the
    // tap switches on and joins. Stored on but no longer allowed: the alert shows, the stored
    // value stays on, and the chat joined at start is kept.
    const Row rows[] = {
        {true, true, false, false, {"join b-7", "close", "leave"}},
        {true, false, false, true, {"join b-7"}},
        {false, true, true, true, {"join b-7"}},
    };
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    for (const Row& row : rows) {
        world = std::make_unique<FakeWorld>();
        SetUp();
        chat.clear();
        // The stored value is written before the screen opens, so the join while starting follows
        // it.
        defaults.setObject(row.storedBefore, BroadcastViewController::MESSAGE_KEY);
        broadcastUntilRunning();
        // Changed only after the screen is running, so the permission is read again at the time of
        // the tap.
        world->notificationsAllowed = row.allowed;  // changed in the desktop's settings meanwhile
        click("messageView");
        spinFor(20);
        QMessageBox* box = screen->window()->findChild<QMessageBox*>();
        EXPECT_EQ(box != nullptr, row.alert);
        if (box) {
            EXPECT_EQ(box->text(), "Failed to get Notifications permisson");
            box->close();
        }
        EXPECT_EQ(defaults.boolForKey(BroadcastViewController::MESSAGE_KEY), row.storedAfter);
        EXPECT_EQ(image("messageButtonView"), row.storedAfter ? "video_message" : "video_message_off");
        EXPECT_EQ(chat, row.chat) << row.storedBefore;
        // The message area stays enabled whatever the outcome, including after the alert.
        EXPECT_TRUE(outlet<QWidget>("messageView")->isEnabled());
        stack.reset();
        spinFor(10);
    }
}

TEST_F(BroadcastScreen, TheChatFollowsTheRecorder) {
    struct Row {
        bool messages;
        RVRecorderState end;
    };
    // A stopped and a failed recorder both end the chat; the third row shows that nothing is
    // joined when messages are switched off.
    const Row rows[] = {{true, RVRecorderStateStopped}, {true, RVRecorderStateFailed}, {false, RVRecorderStateStopped}};
    for (const Row& row : rows) {
        world = std::make_unique<FakeWorld>();
        SetUp();
        chat.clear();
        platform::UserDefaults::standardUserDefaults().setObject(row.messages, BroadcastViewController::MESSAGE_KEY);
        broadcastUntilRunning();
        EXPECT_EQ(chat, row.messages ? std::vector<std::string>{"join b-7"} : std::vector<std::string>{});
        EXPECT_EQ(static_cast<bool>(delegate.messageDelegate), row.messages);
        report(row.end);
        // Once the recorder ends, the delegate no longer takes answers, in every row.
        EXPECT_FALSE(delegate.messageDelegate);
        if (row.messages) {
            EXPECT_EQ(chat, (std::vector<std::string>{"join b-7", "close", "leave"}));
        }
        stack.reset();
        spinFor(10);
    }
}

TEST_F(BroadcastScreen, LinksGoThroughTheUrlHandler) {
    // The catchers take over the https and ravo schemes so no browser or app really opens.
    UrlCatcher web(QStringLiteral("https"));
    UrlCatcher viewer(QStringLiteral("ravo"));
    // An id with a space and a slash checks how the chat link encodes it: "b 7/x" becomes
    // `b%207%2Fx`.
    world->account->id = "b 7/x";
    broadcastUntilRunning();

    click("urlLabel");
    // The web link is built from the username, not from the account id.
    EXPECT_EQ(web.urls, QList<QUrl>{QUrl("https://ravo.example/streamer")});

    // Without the viewer app nothing opens, and the tap is counted all the same.
    click("chatView");
    EXPECT_TRUE(viewer.urls.isEmpty());
    EXPECT_EQ(std::count(world->events.begin(), world->events.end(), QStringLiteral("Open Chat")), 1);

    // A desktop entry declaring the `x-scheme-handler/ravo` MIME type makes the desktop scheme
    // check find a handler for ravo links.
    const QString apps = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/applications";
    QDir().mkpath(apps);
    QFile entry(apps + "/ravo-viewer.desktop");
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Viewer\nExec=viewer %u\nMimeType=x-scheme-handler/ravo;\n");
    entry.close();
    click("chatView");
    ASSERT_EQ(viewer.urls.size(), 1);
    EXPECT_EQ(viewer.urls[0].toString(QUrl::FullyEncoded), "ravo://chat?user_id=b%207%2Fx");
    EXPECT_EQ(std::count(world->events.begin(), world->events.end(), QStringLiteral("Open Chat")), 2);
    // The entry is removed so later tests again find no viewer app.
    QFile::remove(entry.fileName());
}

TEST_F(BroadcastScreen, TheShareButtonComesWithTheSessionAndSharesItsPage) {
    struct Row {
        QString session;
        QString game;
        QString text;
    };
    // Without a session the link is the streamer's page, and with one it is `/v/<session>`; an
    // empty game label leaves two spaces in the text.
    const Row rows[] = {
        {"", "Chess", "I'm broadcasting Chess at https://ravo.example/streamer"},
        {"abc123", "Chess", "I'm broadcasting Chess at https://ravo.example/v/abc123"},
        {"", "", "I'm broadcasting  at https://ravo.example/streamer"},
    };
    for (const Row& row : rows) {
        world = std::make_unique<FakeWorld>();
        SetUp();
        events.clear();
        param->gameLabel = row.game;
        broadcastUntilRunning();
        // The share button appears only after the session notification.
        EXPECT_EQ(screen->rightBarItem(), nullptr);
        screen->broadcastSessionNotification(row.session);
        auto* share = qobject_cast<QToolButton*>(screen->rightBarItem());
        ASSERT_TRUE(share);
        // The session string is kept as `castToken`, empty or not.
        EXPECT_EQ(screen->castToken, row.session);
        share->click();
        auto* dialog = screen->findChild<lumacap::ShareDialog*>();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->text(), row.text);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, "Share broadcast");
        // Each share is tracked once, with the game label as its "type".
        EXPECT_EQ(events[0].second, (lumacap::AnalyticsParameters{{"type", row.game}}));
        if (!row.session.isEmpty()) session_test::savePicture(screen->window(), "broadcast-share");
        dialog->close();
        stack.reset();
        spinFor(10);
    }
}

}  // namespace
