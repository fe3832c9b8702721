// The second journey: a new user (no account stored) with the tests' service starts the app,
// signs in through the web sign-in against the tests' web server, is refused once (the page
// comes back), signs in, prepares a broadcast and broadcasts what the test peer mirrors to the
// tests' ingest, by clicks and keys only. A picture of each step lands under the build folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWebEngineView>

#include "FakeHttpServer.h"
#include "JourneySupport.h"
#include "Lumacap/App/Launch.h"
#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/AirManager.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/Screens/Account/WebLoginViewController.h"
#include "Lumacap/Screens/Session/BroadcastViewController.h"
#include "Lumacap/Screens/Setup/BroadcastPrepareViewController.h"
#include "Lumacap/Screens/Setup/GamesViewController.h"
#include "LumacapKit/Muxer/rlsp_internal.h"
#include "LumacapKit/Receiver/air.h"
#include "MediaFixture.h"
#include "Platform/Core/AudioQueue.h"
#include "rlsp_test_server.h"
#include "tests/Recorder/EndToEndSupport.h"

namespace {

using journey::click;
using journey::kPatienceMs;
using journey::picture;
using journey::shownBox;
using journey::waitForTop;
using lumacap_test::waitUntil;
using testing_support::FakeReply;
using testing_support::RecordedRequest;

constexpr int kFrames = 150;  // 5 s at 30 frames a second
const std::string kKey = "0123456789abcdef01234567";

FakeReply html(const std::string& body) { return FakeReply::json(200, body, "text/html"); }

FakeReply redirectTo(const std::string& location) {
    FakeReply redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", location}};
    return redirect;
}

// The service's sign-in page: a user name field where a click lands, a password field after it.
const std::string kSignInPage =
    "<html><head><title>Sign in</title></head>"
    "<body style='font-family:sans-serif;background:#fafafa;margin:0'>"
    "<h2 style='position:absolute;left:20px;top:0'>Sign in to Ravonet</h2>"
    "<form method=POST action='/account/session'>"
    "<input name=user placeholder='User name' style='position:absolute;left:20px;top:70px;width:300px;height:32px'>"
    "<input name=password type=password placeholder='Password'"
    " style='position:absolute;left:20px;top:120px;width:300px;height:32px'>"
    "<button style='position:absolute;left:20px;top:170px;height:32px'>Sign in</button>"
    "</form></body></html>";

class BroadcastJourney : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(journey::prepareWorld());
        platform::setAudioInputSource(platform::AudioInputSource::testTone(440, 0.3));
        rlsp::set_test_config({ingest.port(), ingestCerts.ca_file, std::chrono::milliseconds(10)});
        ingest.set_scripts({}, rlsp_test::Script{101, kKey});

        // The service: the account check takes the good token only; the closest server is the
        // tests' ingest.
        api.setHandler([](const RecordedRequest& request) {
            if (request.target == "/account") {
                if (request.header("X-Ravo-User-Token") != "good-token")
                    return FakeReply::json(401, R"({"error":"unauthorized"})");
                return FakeReply::json(200, R"({"id":"u1","authentication_token":"good-token","username":"ann",)"
                                            R"("email":"ann@example.org","is_account_confirmed":true})");
            }
            if (request.target == "/servers/select/closest")
                return FakeReply::json(200,
                                       R"({"id":"s1","label":"Test","address":"rlsp://localhost/live?region=test"})");
            return FakeReply::json(200, "{}");
        });
        // Its web site: the first sign-in hands back a token the service no longer takes.
        const std::string origin = web.origin();
        web.setHandler([origin, attempts = std::make_shared<int>(0)](const RecordedRequest& request) {
            if (request.target == "/account/signin") return html(kSignInPage);
            if (request.method == "POST" && request.target == "/account/session")
                return redirectTo(origin + "/account?id=u1&authentication_token=" +
                                  (++*attempts == 1 ? "stale-token" : "good-token"));
            return html("<html><body>account</body></html>");
        });

        writeServiceConfiguration();
        // One game on this desktop, and none of the system's.
        const QString apps = qEnvironmentVariable("XDG_DATA_HOME") + "/applications";
        ASSERT_TRUE(QDir().mkpath(apps));
        QFile game(apps + "/org.example.chess.desktop");
        ASSERT_TRUE(game.open(QIODevice::WriteOnly));
        game.write("[Desktop Entry]\nType=Application\nExec=false\nName=Chess\nCategories=Game;\n");
        game.close();
        qputenv("XDG_DATA_DIRS", QByteArray(dataDirs.path("none").c_str()));
        // The sign-in's web site is the tests' (plain http on the loopback).
        lumacap::WebLoginViewController::setWebOrigin(QUrl(QString::fromStdString(web.origin())));
    }

    void TearDown() override {
        delegate.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        lumacap::AirManager::sharedInstance().stopAirPlay();
        lumacap::WebLoginViewController::setWebOrigin({});
        lumacap::AccountStore::clearAccount();
        rlsp::set_test_config({});
    }

    void writeServiceConfiguration() {
        const QString path = lumacap::userServiceConfigurationPath();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(("api_base_url = " + api.origin() + "\napi_key = " + kKey +
                    "\napi_secret = 0123456789abcdef0123456789abcdef\napi_accept_domain = ravonet.test\n"
                    "database_url = https://127.0.0.1:1\nweb_host = www.ravonet.test\n")
                       .c_str());
        file.close();
        ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }

    size_t signInPageFetches() const {
        size_t count = 0;
        for (const auto& request : web.requests()) count += request.target == "/account/signin";
        return count;
    }

    // The sign-in page shown and ready for typing.
    QWebEngineView* signInPage(lumacap::WebLoginViewController* screen, size_t fetches) {
        QWebEngineView* view = screen->webView();
        EXPECT_TRUE(waitUntil(
            [&] {
                return signInPageFetches() >= fetches && view->isVisible() && view->title() == "Sign in" &&
                       view->focusProxy();
            },
            kPatienceMs));
        return view;
    }

    // A click into the user name field, the name, Tab, the password, Return.
    static void typeSignIn(QWebEngineView* view, const QString& password) {
        QWidget* page = view->focusProxy();
        QTest::mouseClick(page, Qt::LeftButton, Qt::NoModifier, QPoint(120, 86));
        QTest::keyClicks(page, QStringLiteral("ann"));
        QTest::keyClick(page, Qt::Key_Tab);
        QTest::keyClicks(page, password);
        QTest::keyClick(page, Qt::Key_Return);
    }

    testing_support::FakeHttpServer api;
    testing_support::FakeHttpServer web;
    rlsp_test::TestCerts ingestCerts;
    rlsp_test::TestServer ingest{ingestCerts.localhost_cert, ingestCerts.localhost_key};
    TempDir dataDirs;
    std::unique_ptr<lumacap::AppDelegate> delegate;
};

TEST_F(BroadcastJourney, SignInRefusedOnceThenSignInAndBroadcast) {
    // Launch with no account: the web sign-in is the window's root and shows the service's page.
    delegate = lumacap::launchApp();
    QWidget* window = delegate->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->activateWindow();
    auto* signIn = waitForTop<lumacap::WebLoginViewController>(*delegate);
    ASSERT_NE(signIn, nullptr);
    QPointer<lumacap::WebLoginViewController> signInScreen(signIn);
    QWebEngineView* page = signInPage(signIn, 1);
    ASSERT_NE(page, nullptr);
    // This desktop runs no key ring: the window says the sign-in lasts until the app quits.
    QPointer<QMessageBox> keyRing = shownBox();
    ASSERT_NE(keyRing, nullptr);
    EXPECT_EQ(keyRing->text(), "No key ring is running: a sign-in lasts until Lumacap quits.");
    QTest::keyClick(keyRing, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !keyRing || !keyRing->isVisible(); }));
    window->activateWindow();
    picture(window, "b1-sign-in");

    // The first sign-in: the service refuses the account its page handed back.
    typeSignIn(page, QStringLiteral("secret"));
    QPointer<QMessageBox> failure = shownBox();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->text(), "Log in failed");
    EXPECT_EQ(failure->informativeText(), "The service did not accept this sign-in. Please sign in again.");
    ASSERT_TRUE(signInScreen);
    page = signInPage(signIn, 2);  // the page comes back behind the alert
    lumacap_test::spinFor(100);
    lumacap_test::savePictureWithDialog(window, failure, LUMACAP_PICTURE_DIR, "b2-sign-in-refused");
    QTest::keyClick(failure, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !failure || !failure->isVisible(); }));
    window->activateWindow();
    picture(window, "b3-sign-in-again");

    // The second: the broadcast set-up becomes the root, its account confirmed.
    typeSignIn(page, QStringLiteral("secret"));
    auto* setup = waitForTop<lumacap::BroadcastPrepareViewController>(*delegate);
    ASSERT_NE(setup, nullptr);
    ASSERT_TRUE(lumacap::AccountStore::getAccount());
    EXPECT_EQ(lumacap::AccountStore::getAccount()->authentication_token, "good-token");
    auto* next = setup->findChild<QPushButton*>(QStringLiteral("broadcastButton"));
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(waitUntil([&] { return next->isEnabled() && next->text() == "Next step"; }, kPatienceMs));

    // A title typed, the game chosen from the list.
    auto* title = setup->findChild<QLineEdit*>(QStringLiteral("titleTextField"));
    ASSERT_NE(title, nullptr);
    click(title);
    title->selectAll();
    QTest::keyClicks(title, QStringLiteral("Friday chess"));
    click(setup->findChild<QWidget*>(QStringLiteral("gameCell")));
    auto* games = waitForTop<lumacap::GamesViewController>(*delegate);
    ASSERT_NE(games, nullptr);
    ASSERT_TRUE(waitUntil([&] { return games->tableView()->numberOfRows() == 1; }, kPatienceMs));
    picture(window, "b4-games");
    click(games->tableView()->rowFrameAtIndexPath({0, 0}));
    ASSERT_EQ(waitForTop<lumacap::BroadcastPrepareViewController>(*delegate), setup);
    auto* game = setup->findChild<QLineEdit*>(QStringLiteral("gameTextField"));
    ASSERT_NE(game, nullptr);
    ASSERT_TRUE(waitUntil([&] { return game->text() == "Chess"; }));
    picture(window, "b5-broadcast-set-up");

    // Next step: the session screen waits for the phone.
    click(next);
    auto* session = waitForTop<lumacap::BroadcastViewController>(*delegate);
    ASSERT_NE(session, nullptr);
    QPointer<lumacap::BroadcastViewController> running(session);
    const uint16_t port = journey::receiverPort();
    ASSERT_NE(port, 0);
    picture(window, "b6-waiting-for-the-phone");

    // The test peer mirrors; the live upload reaches the ingest.
    e2e::Phone phone;
    ASSERT_TRUE(phone.connect(port, false));
    phone.mirror(receivertest::clip(320, 240, kFrames), false);
    ASSERT_TRUE(waitUntil([&] { return running && running->recorderState() == RVRecorderStateRecording; }, kPatienceMs))
        << "the broadcast never started";
    ASSERT_TRUE(waitUntil([&] { return !ingest.connections().empty() && ingest.connections()[0].frames.size() > 20; },
                          kPatienceMs));
    const rlsp_test::Connection upload = ingest.connections()[0];
    EXPECT_EQ(upload.header("X-Ravo-User-ID"), "u1");
    EXPECT_EQ(upload.header("X-Ravo-User-Token"), "good-token");
    EXPECT_TRUE(upload.request_line().starts_with("GET /live?region=test&token=")) << upload.request_line();
    ASSERT_TRUE(waitUntil([&] { return phone.videoDone(); }, kPatienceMs));
    picture(window, "b7-broadcasting");

    // Stop: back on the set-up; what the ingest received is MPEG-TS that decodes.
    ASSERT_TRUE(running);
    click(running->findChild<QPushButton*>(QStringLiteral("stopButton")));
    ASSERT_TRUE(waitUntil([&] { return !running; }, kPatienceMs)) << "the session screen stayed";
    ASSERT_EQ(waitForTop<lumacap::BroadcastPrepareViewController>(*delegate), setup);
    phone.join();
    picture(window, "b8-after-the-broadcast");
    ASSERT_TRUE(waitUntil([&] { return ingest.connections()[0].closed; }, kPatienceMs));
    EXPECT_EQ(live_upload_fault(ingest.connections()[0].joined_payload(), 10), "");

    // Two account checks at the sign-in (refused, then taken); no page held a token.
    size_t checks = 0;
    for (const auto& request : api.requests())
        if (request.target == "/account" && request.header("X-Ravo-User-Token") == "stale-token") ++checks;
    EXPECT_EQ(checks, 1u);
    size_t forms = 0;
    for (const auto& request : web.requests()) {
        EXPECT_EQ(request.target.find("token"), std::string::npos) << request.target;
        if (request.method == "POST") {
            ++forms;
            EXPECT_EQ(request.body, "user=ann&password=secret");  // what was typed
        }
    }
    EXPECT_EQ(forms, 2u);
}

}  // namespace
