// The home menu: the version offer (versions compared part by part), the account refresh, the
// one-time reminder, the menu's pushes, the network notice, and its picture.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <QToolButton>
#include <vector>

#include "Lumacap/Foundation/Bundle.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/ReachabilityWatch.h"
#include "Lumacap/Screens/Home/HomeScenes.h"
#include "Lumacap/Screens/Home/HomeViewController.h"
#include "Lumacap/Screens/Home/VersionCompare.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/PlaceholderScreen.h"
#include "Lumacap/UI/Storyboard.h"
#include "Platform/Desktop/URLOpener.h"
#include "Platform/Desktop/UserDefaults.h"
#include "ScreenTestSupport.h"

// The fake's report is named like Qt's signal keyword.
#pragma push_macro("emit")
#undef emit
#include "FakeReachabilitySource.h"
namespace {
// Defined while emit is undefined, so source.emit(status) is an ordinary call on the fake rather
// than Qt's macro.
void report(testing_support::FakeReachabilitySource& source, ravo::ReachabilityStatus status) { source.emit(status); }
}  // namespace
#pragma pop_macro("emit")

namespace {

using lumacap::AccountStore;
using lumacap::HomeViewController;
using lumacap_test::shownBox;
using lumacap_test::waitFor;
using testing_support::FakeReply;
using testing_support::RecordedRequest;

// Parts are compared as numbers: "1.9" comes before "1.10". Missing parts count as equal ("1.2"
// equals "1.2.0"), leading zeros don't matter ("1.02" equals "1.2"), and letters order parts
// ("1.2a" comes before "1.2b"). A part with letters does not compare numerically, since "1.10"
// comes before "1.9b". Parts wider than 64 bits still compare.
TEST(VersionCompare, PartsCompareAsNumbers) {
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"1.9", "1.10", -1},
        {"1.10", "1.9", 1},
        {"1.2", "1.2", 0},
        {"1.2", "1.2.0", 0},
        {"1.2.1", "1.2", 1},
        {"0.6.0", "1.0", -1},
        {"2", "10", -1},
        {"1.02", "1.2", 0},
        {"1.2a", "1.2b", -1},
        {"1.10", "1.9b", -1},
        {"99999999999999999999.1", "99999999999999999998.9", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lumacap::compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.order)
            << c.a << " vs " << c.b;
}

// A home screen whose build kind the test chooses.
class TestHome : public HomeViewController {
public:
    // Set before the screen is shown; open() copies its argument here.
    bool testFlight = false;

protected:
    // True stands for the test channel, where the reminder is never shown.
    [[nodiscard]] bool isTestFlightVersion() const override { return testFlight; }
};

// The monitor starts its source once per process: the fake one is given before any home screen.
std::shared_ptr<testing_support::FakeReachabilitySource> reachability() {
    // Built once, on the first call from any test. The monitor is given the fake before any home
    // screen exists, and later calls return the same source.
    static const auto source = [] {
        auto fake = std::make_shared<testing_support::FakeReachabilitySource>();
        ravo::ReachabilityMonitor::sharedManager().setSource(fake);
        return fake;
    }();
    return source;
}

class HomeTest : public testing::Test {
protected:
    // reachability() runs first so the monitor already holds the fake. before_ skips requests left
    // by earlier tests. The handler answers /account with the name "fresh" and the release
    // property with released_; anything else gets 404.
    void SetUp() override {
        reachability();
        lumacap_test::useFakeService();
        before_ = server_.requests().size();
        server_.setHandler([this](const RecordedRequest& request) {
            if (request.target == "/account") return FakeReply::json(200, lumacap_test::userJson("u1", "t1", "fresh"));
            if (request.target == "/properties/luma-cap-release-version")
                return FakeReply::json(200, R"({"value":")" + released_ + R"("})");
            return FakeReply::json(404, "{}");
        });
        platform::setURLOpener([this](const QUrl& url) {
            opened_.push_back(url.toString());
            return true;
        });
    }
    void TearDown() override {
        delegate_.reset();
        platform::setURLOpener({});
        lumacap::Storyboard::registerScene(lumacap::Scene::About, {});
        lumacap::Storyboard::registerScene(lumacap::Scene::Home, {});
        AccountStore::clearAccount();
        ravo::RavoAPIClient::setupHttpHeader(std::nullopt, std::nullopt);
    }

    // Stores the name "stale", so a refresh that brings "fresh" can be seen.
    static void signIn() {
        auto account = std::make_shared<ravo::Account>();
        account->id = "u1";
        account->authentication_token = "t1";
        account->username = "stale";
        AccountStore::saveAccount(account);
        ravo::AccountAPI::sharedInstance().setupUser(account->id, account->authentication_token);
    }

    // Defaults to the test channel, which keeps the reminder away. The returned pointer is owned
    // by the window and dies with delegate_.
    TestHome* open(bool testFlight = true) {
        delegate_ = std::make_unique<lumacap_test::TestAppDelegate>();
        auto home = std::make_unique<TestHome>();
        home->testFlight = testFlight;
        TestHome* screen = home.get();
        delegate_->appWindow().setRootViewController(std::move(home));
        delegate_->appWindow().show();
        lumacap_test::spinFor(20);
        return screen;
    }

    // Only the request paths since before_, in arrival order.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        const auto all = server_.requests();
        for (size_t i = before_; i < all.size(); ++i) out.push_back(all[i].target);
        return out;
    }

    // A placeholder reports the class it stands in for; any other screen reports its meta-object
    // class name. Empty if there is no top screen.
    QString topClass() const {
        auto* top = delegate_->appWindow().rootViewController()->topViewController();
        if (auto* placeholder = qobject_cast<lumacap::PlaceholderScreen*>(top)) return placeholder->className();
        return top ? QString::fromLatin1(top->metaObject()->className()) : QString();
    }

    // A reference to the shared fake service, which outlives the fixture.
    testing_support::FakeHttpServer& server_ = lumacap_test::fakeService();
    size_t before_ = 0;
    // Newer than the app's version by default, so a signed-in home would offer it.
    std::string released_ = "99.0";
    std::vector<QString> opened_;
    std::unique_ptr<lumacap_test::TestAppDelegate> delegate_;
};

// SetUp and TearDown run by hand for each case, giving each a fresh before_ and a clean account.
// Against 0.6.0: "0.10.0" is newer by numeric parts and is offered, "0.6" equals 0.6.0 and is not,
// and an empty value is never offered.
TEST_F(HomeTest, ASignedInHomeRefreshesTheAccountThenOffersANewerVersionOnly) {
    const QString app = lumacap::Bundle::applicationVersion();  // 0.6.0
    const struct {
        std::string released;
        bool offered;
    } cases[] = {{"0.10.0", true}, {"1.0", true},    {app.toStdString(), false},
                 {"0.6", false},   {"0.5.9", false}, {"", false}};
    for (const auto& c : cases) {
        SetUp();
        released_ = c.released;
        signIn();
        auto* home = open();
        // The account refresh comes first, then the release query.
        ASSERT_TRUE(waitFor([&] { return targets().size() == 2; })) << c.released;
        EXPECT_EQ(targets()[0], "/account");
        EXPECT_EQ(targets()[1], "/properties/luma-cap-release-version");
        EXPECT_EQ(AccountStore::getAccount()->username, "fresh");
        if (c.offered) {
            QMessageBox* box = nullptr;
            ASSERT_TRUE(waitFor([&] { return (box = shownBox(home)) != nullptr; })) << c.released;
            EXPECT_EQ(box->text(), "New version available");
            EXPECT_EQ(box->informativeText(), QString::fromStdString(c.released));
            // The first button opens the download page.
            QTest::mouseClick(box->findChild<QAbstractButton*>("alertAction0"), Qt::LeftButton);
            ASSERT_TRUE(waitFor([&] { return !opened_.empty(); }));
            EXPECT_EQ(opened_.back(), "https://get.lumacap.test/lumacap");
        } else {
            // Negative case: wait long enough for a box to have appeared, then expect none.
            lumacap_test::spinFor(150);
            EXPECT_EQ(shownBox(home), nullptr) << c.released;
        }
        TearDown();
    }
}

// With no token, no request is made within 150 ms. The broadcast row needs an account: signed out
// it pushes the web sign-in, signed in it pushes the broadcast set-up. The record row pushes its
// set-up even when signed out. Every click leaves no row selected, and each case pops back to
// home.
TEST_F(HomeTest, WithoutATokenTheServiceIsNotAskedAndBroadcastLeadsToTheWebSignIn) {
    auto* home = open();
    lumacap_test::spinFor(150);
    EXPECT_TRUE(targets().empty());
    const struct {
        bool signedIn;
        int section;
        const char* pushed;  // null: nothing
    } cases[] = {
        {false, 0, "WebLoginViewController"},
        {true, 0, "BroadcastPrepareViewController"},
        {false, 1, "RecordPrepareViewController"},
    };
    for (const auto& c : cases) {
        if (c.signedIn)
            signIn();
        else
            AccountStore::clearAccount();
        QTest::mouseClick(home->tableView()->rowFrameAtIndexPath({c.section, 0}), Qt::LeftButton);
        EXPECT_EQ(topClass(), c.pushed);
        EXPECT_FALSE(home->tableView()->indexPathForSelectedRow());
        delegate_->appWindow().rootViewController()->popToRootViewController(false);
    }
}

TEST_F(HomeTest, TheBarLeadsToAboutAndRecordings) {
    auto* home = open();
    QTest::mouseClick(home->leftBarItem(), Qt::LeftButton);
    EXPECT_EQ(topClass(), "AboutViewController");
    delegate_->appWindow().rootViewController()->popToRootViewController(false);
    QTest::mouseClick(home->rightBarItem(), Qt::LeftButton);
    EXPECT_EQ(topClass(), "RecordingsViewController");
}

// On the test channel nothing shows and no flag is written. On the release channel the reminder
// shows with the flag already true, and its fourth button opens a link. Once the flag is set,
// reopening shows nothing; clearing the account brings the reminder back.
TEST_F(HomeTest, TheReminderShowsOncePerInstallationAndNeverOnTheTestChannel) {
    const QString remind = QString::fromLatin1(HomeViewController::kRemindKey);
    platform::UserDefaults& defaults = platform::UserDefaults::standardUserDefaults();

    auto* home = open(true);
    lumacap_test::spinFor(50);
    EXPECT_EQ(shownBox(home), nullptr);
    EXPECT_FALSE(defaults.objectForKey(remind).isValid());

    for (const bool erased : {false, true}) {
        if (erased) AccountStore::clearAccount();  // signing out erases the flag
        home = open(false);
        QMessageBox* box = nullptr;
        ASSERT_TRUE(waitFor([&] { return (box = shownBox(home)) != nullptr; }));
        EXPECT_EQ(box->text(), lumacap::Localized::dialog_crash_remind());
        EXPECT_TRUE(defaults.boolForKey(remind));
        QTest::mouseClick(box->findChild<QAbstractButton*>("alertAction3"), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return !opened_.empty(); }));
        EXPECT_EQ(opened_.back(), "https://twitter.com/ravonet");
        // Appearing again shows nothing.
        home = open(false);
        lumacap_test::spinFor(50);
        EXPECT_EQ(shownBox(home), nullptr);
    }
}

// Only NotReachable raises the alert; Wi-Fi, unknown and mobile stay silent. The earlier listener
// must still hear every status after the home screen subscribes.
TEST_F(HomeTest, LosingTheNetworkAlerts) {
    const auto source = reachability();
    // A listener from before the home screen keeps hearing: a later screen adds itself.
    QObject earlier;
    std::vector<ravo::ReachabilityStatus> heard;
    QObject::connect(&lumacap::ReachabilityWatch::shared(), &lumacap::ReachabilityWatch::statusChanged, &earlier,
                     [&](ravo::ReachabilityStatus status) { heard.push_back(status); });
    auto* home = open();
    for (const auto status : {ravo::ReachabilityStatus::ReachableViaWiFi, ravo::ReachabilityStatus::Unknown,
                              ravo::ReachabilityStatus::ReachableViaWWAN}) {
        report(*source, status);
        lumacap_test::spinFor(30);
        EXPECT_EQ(shownBox(home), nullptr) << static_cast<int>(status);
    }
    report(*source, ravo::ReachabilityStatus::NotReachable);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitFor([&] { return (box = shownBox(home)) != nullptr; }));
    EXPECT_EQ(box->text(), "Make sure your network connect");
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), ravo::ReachabilityStatus::NotReachable);
    // A screen that has gone is not alerted on.
    delegate_.reset();
    // After the screen is destroyed, a further report must not reach it; the test ends without any
    // check.
    report(*source, ravo::ReachabilityStatus::NotReachable);
    lumacap_test::spinFor(30);
}

TEST_F(HomeTest, PictureOfHome) {
    lumacap::applyAppStyle(*qApp);
    open();
    lumacap_test::spinFor(50);
    lumacap_test::savePicture(&delegate_->appWindow(), LUMACAP_PICTURE_DIR, "home");
}

}  // namespace
