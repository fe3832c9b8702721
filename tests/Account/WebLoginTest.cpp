// The web sign-in in QtWebEngine: the account check after the hand-back (success stores the
// service's record and makes the broadcast set-up the root; failure erases what the app stored),
// and one whole sign-in against a web server on the loopback that redirects to the hand-back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QWebEngineHistory>
#include <QWebEngineView>
#include <cstdlib>
#include <unistd.h>

#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/CrashReportUser.h"
#include "Lumacap/Screens/Account/AccountScenes.h"
#include "Lumacap/Screens/Account/WebLoginViewController.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/PlaceholderScreen.h"
#include "Lumacap/UI/Storyboard.h"
#include "Platform/Desktop/UserDefaults.h"
#include "ScreenTestSupport.h"

// The engine keeps some of its objects to the end of the process, and frees some of its own
// objects through a base of another size (inside the engine; nothing of ours).
extern "C" const char* __lsan_default_suppressions() { return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n"; }
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

namespace {

using lumacap::AccountStore;
using lumacap::WebLoginViewController;
using lumacap_test::waitFor;
using testing_support::FakeHttpServer;
using testing_support::FakeReply;
using testing_support::RecordedRequest;

// Before the application exists: the engine shares GL contexts, runs without its sandbox as
// root (as CI does) and without a GPU offscreen.
const bool kEngineReady = [] {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
    return true;
}();

QString rootScreenClass(lumacap_test::TestAppDelegate& delegate) {
    auto* root = delegate.appWindow().rootViewController();
    auto* top = root ? root->topViewController() : nullptr;
    if (auto* placeholder = qobject_cast<lumacap::PlaceholderScreen*>(top)) return placeholder->className();
    return top ? QString::fromLatin1(top->metaObject()->className()) : QString();
}

class WebLoginTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kEngineReady);
        lumacap_test::useFakeService();
        api_.setHandler([this](const RecordedRequest&) { return apiReply_; });
        before_ = api_.requests().size();
        web_.setHandler([](const RecordedRequest&) { return FakeReply::json(200, "<html></html>", "text/html"); });
        WebLoginViewController::setWebOrigin(QUrl(QString::fromStdString(web_.origin())));
        lumacap::registerWebLoginScene();
    }
    // The web sign-in as the window's root, as at launch. The screen is taken before any event
    // runs: its sign-in may be over (and the screen gone) at the first turn of the event loop.
    void openScreen() {
        delegate_.appWindow().setRootViewController(lumacap::Storyboard::getWebLoginViewController());
        screen_ = qobject_cast<WebLoginViewController*>(delegate_.appWindow().rootViewController()->topViewController());
        ASSERT_NE(screen_, nullptr);
        delegate_.appWindow().show();
    }
    void TearDown() override {
        WebLoginViewController::setWebOrigin({});
        lumacap::Storyboard::registerScene(lumacap::Scene::WebLogin, {});
        AccountStore::clearAccount();
        ravo::RavoAPIClient::setupHttpHeader(std::nullopt, std::nullopt);
    }

    QUrl webURL(const char* pathAndQuery) const { return QUrl(QString::fromStdString(web_.origin()) + pathAndQuery); }

    // Something stored before the sign-in: an old account and a setting.
    static void storeOldState() {
        auto old = std::make_shared<ravo::Account>();
        old->id = "old";
        old->authentication_token = "old-token";
        AccountStore::saveAccount(old);
        platform::UserDefaults::standardUserDefaults().setObject(QStringLiteral("kept?"), QStringLiteral("Broadcast"));
    }

    FakeHttpServer web_;
    FakeHttpServer& api_ = lumacap_test::fakeService();
    FakeReply apiReply_ = FakeReply::json(200, lumacap_test::userJson("u1", "server-token", "ann"));
    size_t before_ = 0;
    lumacap_test::TestAppDelegate delegate_;
    QPointer<WebLoginViewController> screen_;
};

TEST_F(WebLoginTest, AConfirmedHandBackStoresTheServicesRecordAndMakesTheBroadcastSetUpTheRoot) {
    openScreen();
    EXPECT_FALSE(screen_->shouldStartLoad(webURL("/account?id=u1&authentication_token=tok1"), true));
    EXPECT_FALSE(screen_->webView()->isVisible());
    ASSERT_TRUE(waitFor([&] { return rootScreenClass(delegate_) == "BroadcastPrepareViewController"; }));

    const auto requests = api_.requests();
    ASSERT_EQ(requests.size(), before_ + 1);
    const RecordedRequest& check = requests.back();
    EXPECT_EQ(check.method, "GET");
    EXPECT_EQ(check.target, "/account");
    EXPECT_EQ(check.header("X-Ravo-User-ID"), "u1");
    EXPECT_EQ(check.header("X-Ravo-User-Token"), "tok1");
    // The service's record is the account kept, and only its id goes to the crash reports.
    const auto account = AccountStore::getAccount();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->authentication_token, "server-token");
    EXPECT_EQ(account->username, "ann");
    EXPECT_STREQ(lumacap::crashReportUser(), "u1");
}

TEST_F(WebLoginTest, ARefusedHandBackAlertsAndErasesWhatTheAppStored) {
    openScreen();
    storeOldState();
    apiReply_ = FakeReply::json(401, R"({"error":"unauthorized"})");
    EXPECT_FALSE(screen_->shouldStartLoad(webURL("/account?id=u1&authentication_token=bad"), true));
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitFor([&] { return (box = lumacap_test::shownBox(&delegate_.appWindow())) != nullptr; }));
    EXPECT_EQ(box->text(), "Log in failed");
    EXPECT_FALSE(AccountStore::getAccount());
    EXPECT_FALSE(platform::UserDefaults::standardUserDefaults().objectForKey(QStringLiteral("Broadcast")).isValid());
    EXPECT_FALSE(ravo::AccountAPI::sharedInstance().userId());
    EXPECT_FALSE(ravo::AccountAPI::sharedInstance().userToken());
    // The screen stays, its page hidden.
    EXPECT_EQ(rootScreenClass(delegate_), "lumacap::WebLoginViewController");
    EXPECT_FALSE(screen_->webView()->isVisible());
}

TEST_F(WebLoginTest, AnswersAfterTheScreenHasGoneStillStoreOrClear) {
    for (const bool confirmed : {true, false}) {
        storeOldState();
        apiReply_ = confirmed ? FakeReply::json(200, lumacap_test::userJson("u2", "t2", "bo"))
                              : FakeReply::json(500, "{}");
        const size_t before = api_.requests().size();
        {
            WebLoginViewController gone;
            gone.checkUser([] {
                ravo::Account a;
                a.id = "u2";
                a.authentication_token = "t2";
                return a;
            }());
        }
        ASSERT_TRUE(waitFor([&] { return api_.requests().size() > before; }));
        if (confirmed)
            EXPECT_TRUE(waitFor([] { return AccountStore::getAccount() && AccountStore::getAccount()->id == "u2"; }));
        else
            EXPECT_TRUE(waitFor([] { return !AccountStore::getAccount(); }));
        lumacap_test::spinFor(50);
        EXPECT_EQ(delegate_.appWindow().rootViewController(), nullptr) << confirmed;  // no new root
    }
}

TEST_F(WebLoginTest, ASignInThroughTheServicesPagesInTheWebEngine) {
    const size_t pagesBefore = web_.requests().size();
    const std::string origin = web_.origin();
    web_.setHandler([origin](const RecordedRequest& request) {
        if (request.target == "/account/signin") {
            FakeReply redirect;
            redirect.status = 302;
            redirect.headers = {{"Location", origin + "/account?id=u1&authentication_token=tok1"}};
            return redirect;
        }
        return FakeReply::json(200, "<html><body>account</body></html>", "text/html");
    });
    // The screen loads the sign-in page as it loads.
    openScreen();
    ASSERT_TRUE(waitFor([&] { return rootScreenClass(delegate_) == "BroadcastPrepareViewController"; }, 30000)) << web_.requests().size() << " pages fetched";

    auto pages = web_.requests();
    pages.erase(pages.begin(), pages.begin() + static_cast<std::ptrdiff_t>(pagesBefore));
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages[0].target, "/account/signin");
    EXPECT_EQ(pages[0].header("X-Ravo-Purpose"), "Authentication");
    // The page holding the token was never fetched.
    for (const auto& page : pages) EXPECT_EQ(page.target.find("authentication_token"), std::string::npos);
    const auto checks = api_.requests();
    ASSERT_EQ(checks.size(), before_ + 1);
    EXPECT_EQ(checks.back().header("X-Ravo-User-Token"), "tok1");
    EXPECT_EQ(AccountStore::getAccount()->id, "u1");
}

TEST_F(WebLoginTest, PictureOfTheSignInPage) {
    web_.setHandler([](const RecordedRequest&) {
        return FakeReply::json(200,
                               "<html><body style='font-family:sans-serif;background:#fafafa'>"
                               "<h2>Sign in to Ravonet</h2><form><p><input placeholder='User name'></p>"
                               "<p><input type='password' placeholder='Password'></p>"
                               "<p><button>Sign in</button></p></form></body></html>",
                               "text/html");
    });
    lumacap::applyAppStyle(*qApp);
    openScreen();
    ASSERT_TRUE(waitFor([&] { return screen_->loadFinished(); }, 30000)) << web_.requests().size() << " pages fetched";
    lumacap_test::spinFor(300);
    EXPECT_EQ(screen_->navigationTitle(), "Sign in with Ravonet");
    lumacap_test::savePicture(&delegate_.appWindow(), LUMACAP_PICTURE_DIR, "web-login");
}

}  // namespace
