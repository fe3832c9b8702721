// The web sign-in in QtWebEngine: the account check after the hand-back (success stores the
// service's record and makes the broadcast set-up the root; failure erases what the app stored),
// and one whole sign-in against a web server on the loopback that redirects to the hand-back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWebEngineHistory>
#include <QWebEngineView>
#include <algorithm>
#include <future>
#include <atomic>
#include <cstdlib>
#include <unistd.h>

#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/CrashReportUser.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/Screens/Account/AccountScenes.h"
#include "Lumacap/Screens/Account/WebLoginViewController.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/BusyIndicator.h"
#include "Lumacap/UI/PlaceholderScreen.h"
#include "Lumacap/UI/Storyboard.h"
#include "Platform/Desktop/UserDefaults.h"
#include "ScreenTestSupport.h"
#include "ShownWhole.h"

namespace {

using lumacap::AccountStore;
using lumacap::AppWindow;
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
        screen_ =
            qobject_cast<WebLoginViewController*>(delegate_.appWindow().rootViewController()->topViewController());
        ASSERT_NE(screen_, nullptr);
        delegate_.appWindow().show();
    }
    void TearDown() override {
        WebLoginViewController::setWebOrigin({});
        lumacap::Storyboard::registerScene(lumacap::Scene::WebLogin, {});
        AccountStore::clearAccount();
        ravo::RavoAPIClient::setupHttpHeader(std::nullopt, std::nullopt);
    }

    // At the window's smallest size every line and button of the screen stays whole.
    void expectWholeAtTheSmallestSize(const QString& picture) {
        AppWindow& window = delegate_.appWindow();
        const QSize before = window.size();
        window.resize(window.minimumSize());
        lumacap_test::spinFor(100);
        const QStringList out = lumacap_test::notShownWhole(&window, &window);
        EXPECT_TRUE(out.isEmpty()) << out.join("; ").toStdString();
        lumacap_test::savePicture(&window, LUMACAP_PICTURE_DIR, picture);
        window.resize(before);
    }

    static FakeReply html(const std::string& body) {
        return FakeReply::json(200, "<html><body>" + body + "</body></html>", "text/html");
    }
    static FakeReply redirectTo(const std::string& location) {
        FakeReply redirect;
        redirect.status = 302;
        redirect.headers = {{"Location", location}};
        return redirect;
    }
    // The service's sign-in page sends the browser straight on to the account page.
    void signInRedirectsTo(const std::string& query) {
        const std::string location = web_.origin() + "/account?" + query;
        web_.setHandler([location](const RecordedRequest& request) {
            return request.target == "/account/signin" ? redirectTo(location) : html("account");
        });
    }
    size_t signInPageFetches() const {
        const auto requests = web_.requests();
        return static_cast<size_t>(std::count_if(
            requests.begin(), requests.end(), [](const RecordedRequest& r) { return r.target == "/account/signin"; }));
    }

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
    // The service holds its answer until the test has seen the screen waiting for it.
    std::promise<void> answer;
    apiReply_.heldUntil = answer.get_future().share();
    signInRedirectsTo("id=u1&authentication_token=tok1");
    openScreen();
    ASSERT_TRUE(waitFor([&] { return api_.requests().size() > before_; }, 30000));
    ASSERT_TRUE(screen_);
    EXPECT_FALSE(screen_->webView()->isVisible());
    answer.set_value();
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

// A check that fails says why, and the sign-in page comes back (in a new profile, so a session
// the service's pages kept cannot hand the same account back); what the app stored is erased.
TEST_F(WebLoginTest, AFailedCheckSaysWhyAndShowsTheSignInPageAgain) {
    const struct {
        const char* name;
        FakeReply reply;
        const char* reason;
    } cases[] = {
        {"refused", FakeReply::json(401, R"({"error":"unauthorized"})"),
         "The service did not accept this sign-in. Please sign in again."},
        {"forbidden", FakeReply::json(403, "{}"), "The service did not accept this sign-in. Please sign in again."},
        {"server error", FakeReply::json(500, "oops", "text/plain"),
         "The service failed (HTTP 500). Please try again."},
        {"not JSON", FakeReply::json(200, "<html>surprise</html>", "text/html"),
         "The service's answer could not be read. Please try again."},
        {"broken JSON", FakeReply::json(200, R"({"id":)"), "The service's answer could not be read. Please try again."},
        {"no answer", FakeReply::close(), "Network connect error, please try again"},
    };
    for (const auto& c : cases) {
        storeOldState();
        apiReply_ = c.reply;
        signInRedirectsTo("id=u1&authentication_token=bad");
        const size_t fetchesBefore = signInPageFetches();
        openScreen();
        QMessageBox* box = nullptr;
        ASSERT_TRUE(waitFor([&] { return (box = lumacap_test::shownBox(&delegate_.appWindow())) != nullptr; }, 30000))
            << c.name;
        EXPECT_EQ(api_.requests().back().header("X-Ravo-User-Token"), "bad") << c.name;
        EXPECT_EQ(box->text(), "Log in failed") << c.name;
        EXPECT_EQ(box->informativeText(), c.reason) << c.name;
        EXPECT_FALSE(AccountStore::getAccount()) << c.name;
        EXPECT_FALSE(platform::UserDefaults::standardUserDefaults().objectForKey(QStringLiteral("Broadcast")).isValid())
            << c.name;
        EXPECT_FALSE(ravo::AccountAPI::sharedInstance().userId()) << c.name;
        EXPECT_FALSE(ravo::AccountAPI::sharedInstance().userToken()) << c.name;
        // The screen stays and shows the sign-in page again.
        EXPECT_EQ(rootScreenClass(delegate_), "lumacap::WebLoginViewController") << c.name;
        EXPECT_TRUE(screen_->webView()->isVisible()) << c.name;
        // The page asks the service again; it would hand the same account back, so go no further.
        web_.setHandler([](const RecordedRequest&) { return html("<h2>Sign in to Ravonet</h2>"); });
        EXPECT_TRUE(waitFor([&] { return signInPageFetches() >= fetchesBefore + 2 && screen_->loadFinished(); }, 30000))
            << c.name;
        if (std::string(c.name) == "server error") {
            lumacap_test::spinFor(300);
            lumacap_test::savePictureWithDialog(&delegate_.appWindow(), box, LUMACAP_PICTURE_DIR, "web-login-failed");
        }
        box->close();
    }
}

TEST_F(WebLoginTest, AnswersAfterTheScreenHasGoneStillStoreOrClear) {
    for (const bool confirmed : {true, false}) {
        storeOldState();
        apiReply_ =
            confirmed ? FakeReply::json(200, lumacap_test::userJson("u2", "t2", "bo")) : FakeReply::json(500, "{}");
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
    signInRedirectsTo("id=u1&authentication_token=tok1");
    // The screen loads the sign-in page as it loads.
    openScreen();
    ASSERT_TRUE(waitFor([&] { return rootScreenClass(delegate_) == "BroadcastPrepareViewController"; }, 30000))
        << web_.requests().size() << " pages fetched";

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

// The service's own pages hand the account back however they get there: a form of theirs
// posted and redirected, a script of theirs, a link of theirs.
TEST_F(WebLoginTest, TheServicesOwnPagesHandTheAccountBack) {
    const std::string handBack = web_.origin() + "/account?id=u1&authentication_token=tok1";
    const struct {
        const char* name;
        std::string signInPage;
    } cases[] = {
        {"its form posted, then redirected",
         "<form id=f method=POST action='/account/session'><input name=user "
         "value=ann></form><script>f.submit()</script>"},
        {"its script", "<script>location.href='" + handBack + "'</script>"},
        {"its link", "<a id=a href='/account?id=u1&authentication_token=tok1'>go</a><script>a.click()</script>"},
    };
    for (const auto& c : cases) {
        AccountStore::clearAccount();
        const size_t before = api_.requests().size();
        web_.setHandler([&](const RecordedRequest& request) {
            if (request.target == "/account/session") return redirectTo(handBack);
            return request.target == "/account/signin" ? html(c.signInPage) : html("account");
        });
        openScreen();
        ASSERT_TRUE(waitFor([&] { return rootScreenClass(delegate_) == "BroadcastPrepareViewController"; }, 30000))
            << c.name;
        ASSERT_EQ(api_.requests().size(), before + 1) << c.name;
        EXPECT_EQ(api_.requests().back().header("X-Ravo-User-Token"), "tok1") << c.name;
    }
}

// A page of another origin (another port of the loopback) tries to sign the app into an account
// of its own, in every way a page can send the main frame to the account page: none counts, the
// account page is never fetched, and the sign-in page is loaded again (in a new profile: the
// other site may have signed the service's pages in).
TEST_F(WebLoginTest, NoPageButTheServicesOwnHandsTheAccountBack) {
    FakeHttpServer other;
    const std::string service = web_.origin();
    const std::string elsewhere = other.origin();
    const std::string handBack = service + "/account?id=mallory&authentication_token=evil";
    other.setHandler([&](const RecordedRequest& request) {
        const std::string& target = request.target;
        if (target == "/top") return html("<script>top.location.href='" + handBack + "'</script>");
        if (target == "/bounce") return redirectTo(handBack);
        if (target == "/through-the-service") return redirectTo(service + "/onward");
        if (target == "/form")
            return html(
                "<form id=f method=GET action='" + service +
                "/account' target=_top>"
                "<input type=hidden name=id value=mallory><input type=hidden name=authentication_token value=evil>"
                "</form><script>f.submit()</script>");
        if (target == "/post")
            return html("<form id=f method=POST action='" + handBack +
                        "' target=_top><input name=x value=y></form>"
                        "<script>f.submit()</script>");
        return html("elsewhere");
    });
    const struct {
        const char* name;
        std::string signInPage;  // the first time it is fetched; then a plain page
    } cases[] = {
        {"another origin's page sets the top frame's address",
         "<script>location.href='" + elsewhere + "/top'</script>"},
        {"another origin answers 302 to the account page", "<script>location.href='" + elsewhere + "/bounce'</script>"},
        {"another origin redirects through the service's own redirect",
         "<script>location.href='" + elsewhere + "/through-the-service'</script>"},
        {"another origin's form submits itself to the account page",
         "<script>location.href='" + elsewhere + "/form'</script>"},
        {"another origin's form posts to the account page", "<script>location.href='" + elsewhere + "/post'</script>"},
        {"a frame of another origin sets top.location", "<iframe src='" + elsewhere + "/top'></iframe>"},
        {"a sandboxed frame (no origin) sets top.location",
         "<iframe sandbox='allow-scripts allow-top-navigation' src='" + elsewhere + "/top'></iframe>"},
        {"the account page in a frame", "<iframe src='" + handBack + "'></iframe>"},
    };
    for (const auto& c : cases) {
        const size_t checksBefore = api_.requests().size();
        const size_t fetchesBefore = signInPageFetches();
        web_.setHandler([&, first = std::make_shared<std::atomic<bool>>(true)](const RecordedRequest& request) {
            if (request.target == "/onward") return redirectTo(handBack);
            if (request.target == "/account/signin") return html(first->exchange(false) ? c.signInPage : "sign in");
            return html("account");
        });
        openScreen();
        ASSERT_TRUE(waitFor([&] { return signInPageFetches() >= fetchesBefore + 2; }, 30000)) << c.name;
        EXPECT_EQ(api_.requests().size(), checksBefore) << c.name;
        EXPECT_FALSE(AccountStore::getAccount()) << c.name;
        EXPECT_EQ(rootScreenClass(delegate_), "lumacap::WebLoginViewController") << c.name;
        // A refused hand-back is no page that failed to load.
        const auto* notice = screen_->findChild<QWidget*>("signInNotice");
        EXPECT_FALSE(notice && notice->isVisible()) << c.name;
        for (const auto& page : web_.requests())
            EXPECT_EQ(page.target.find("authentication_token"), std::string::npos) << c.name << ": " << page.target;
    }
}

// Without a service configuration there is no page to load: the screen says which file to
// write and offers what works without an account, each by a button that pushes its screen.
TEST_F(WebLoginTest, WithoutAServiceTheScreenSaysWhichFileToWriteAndOffersRecording) {
    WebLoginViewController::setWebOrigin({});
    lumacap::setServiceConfiguration(std::nullopt);
    lumacap::applyAppStyle(*qApp);
    const struct {
        const char* button;
        const char* pushed;
    } cases[] = {
        {"recordButton", "RecordPrepareViewController"},
        {"recordingsButton", "RecordingsViewController"},
        {"guideButton", "GuideViewController"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        openScreen();
        lumacap_test::spinFor(50);
        auto* notice = screen_->findChild<QWidget*>("signInNotice");
        ASSERT_NE(notice, nullptr);
        EXPECT_TRUE(notice->isVisible());
        EXPECT_EQ(screen_->findChild<QLabel*>("noticeTitle")->text(), "Ravonet is not set up on this computer");
        const QString text = screen_->findChild<QLabel*>("noticeText")->text();
        EXPECT_EQ(text, lumacap::Localized::config_missing({lumacap::userServiceConfigurationPath()}));
        EXPECT_TRUE(text.contains("service.conf.example")) << text.toStdString();
        // No web engine for a page that cannot be.
        EXPECT_EQ(screen_->findChild<QWebEngineView*>(), nullptr);
        if (c.pushed == std::string("RecordPrepareViewController")) {
            lumacap_test::savePicture(&delegate_.appWindow(), LUMACAP_PICTURE_DIR, "web-login-no-service");
            expectWholeAtTheSmallestSize("web-login-no-service-smallest");
        }
        QTest::mouseClick(screen_->findChild<QPushButton*>(c.button), Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] { return rootScreenClass(delegate_) == c.pushed; }));
    }
}

// A sign-in page that does not load says why, instead of a blank view, and offers to try again;
// trying again loads the page once the service answers.
TEST_F(WebLoginTest, APageThatDoesNotLoadSaysWhyAndTriesAgain) {
    const testing_support::TestCertificates certificates;  // an authority the engine does not know
    ASSERT_TRUE(certificates.ok());
    FakeHttpServer untrusted(certificates.serverIdentity());
    FakeHttpServer closing;
    closing.replyWith(FakeReply::close());
    FakeHttpServer down;
    down.replyWith(FakeReply::json(503, "", "text/html"));
    std::string nothingOrigin;  // a server's port once it has gone: nothing listens there
    {
        const FakeHttpServer gone;
        nothingOrigin = gone.origin();
    }
    lumacap::applyAppStyle(*qApp);
    const struct {
        const char* name;
        std::string origin;
        const char* reason;   // how the reason begins
        const char* offered;  // a button of what works without an account, and the screen it pushes
        const char* pushed;
    } cases[] = {
        {"nothing listens", nothingOrigin, "The service's web site could not be reached (", "recordButton",
         "RecordPrepareViewController"},
        {"the connection closes", closing.origin(), "The service's web site could not be reached (", nullptr, nullptr},
        {"its certificate is not trusted", untrusted.origin(),
         "The service's web site was refused: its certificate could not be trusted (", "recordingsButton",
         "RecordingsViewController"},
        {"the service is down", down.origin(), "The service's web site answered with an error (HTTP 503)",
         "guideButton", "GuideViewController"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebLoginViewController::setWebOrigin(QUrl(QString::fromStdString(c.origin)));
        openScreen();
        QWidget* notice = nullptr;
        ASSERT_TRUE(waitFor(
            [&] { return (notice = screen_->findChild<QWidget*>("signInNotice")) && notice->isVisible(); }, 30000));
        EXPECT_EQ(screen_->findChild<QLabel*>("noticeTitle")->text(), "The sign-in page did not load");
        const QString reason = screen_->findChild<QLabel*>("noticeText")->text();
        EXPECT_TRUE(reason.startsWith(c.reason)) << reason.toStdString();
        EXPECT_FALSE(screen_->webView()->isVisible());
        // What works without an account is offered as without a service.
        for (const char* offered : {"recordButton", "recordingsButton", "guideButton"}) {
            auto* button = screen_->findChild<QPushButton*>(offered);
            EXPECT_TRUE(button && button->isVisible()) << offered;
        }
        if (c.offered) {
            auto* button = screen_->findChild<QPushButton*>(c.offered);
            ASSERT_NE(button, nullptr);
            QTest::mouseClick(button, Qt::LeftButton);
            EXPECT_TRUE(waitFor([&] { return rootScreenClass(delegate_) == c.pushed; }));
        }
        if (c.origin == closing.origin()) {
            lumacap_test::savePicture(&delegate_.appWindow(), LUMACAP_PICTURE_DIR, "web-login-not-loaded");
            expectWholeAtTheSmallestSize("web-login-not-loaded-smallest");
            // The service answers again: one click, and its page shows.
            closing.replyWith(html("<h2>Sign in to Ravonet</h2>"));
            auto* tryAgain = screen_->findChild<QPushButton*>("tryAgainButton");
            ASSERT_NE(tryAgain, nullptr);
            EXPECT_TRUE(tryAgain->hasFocus());
            QTest::keyClick(tryAgain, Qt::Key_Space);
            EXPECT_FALSE(notice->isVisible());
            ASSERT_TRUE(waitFor([&] { return screen_->loadFinished() && screen_->webView()->isVisible(); }, 30000));
            EXPECT_FALSE(notice->isVisible());
            EXPECT_GE(closing.requests().size(), 1u);
        }
    }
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
    // Grey on the page's white, from the app's style sheet.
    const auto* spinner = screen_->findChild<lumacap::BusyIndicator*>("loadingView");
    ASSERT_NE(spinner, nullptr);
    EXPECT_EQ(spinner->color(), QColor(0x9e, 0x9e, 0x9e));
    lumacap_test::savePicture(&delegate_.appWindow(), LUMACAP_PICTURE_DIR, "web-login");
}

}  // namespace
