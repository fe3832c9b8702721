// The about screen: title and sections by the stored account, what each row opens, the version
// text, signing out, and its picture.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTest>

#include "Lumacap/Foundation/Analytics.h"
#include "Lumacap/Foundation/Bundle.h"
#include "Lumacap/Screens/Home/AboutViewController.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/PlaceholderScreen.h"
#include "Lumacap/UI/Storyboard.h"
#include "Platform/Desktop/URLOpener.h"
#include "Platform/Desktop/UserDefaults.h"
#include "ScreenTestSupport.h"

namespace {

using lumacap::AboutViewController;
using lumacap::AccountStore;

// Each test records the URLs the screen asks to open instead of opening them, and restores the
// shared state afterwards so the next test starts signed out.
class AboutTest : public testing::Test {
protected:
    // The recording opener returns true, so the screen treats every open as having worked.
    // FullyEncoded keeps percent escapes, so the expected strings are compared byte for byte.
    void SetUp() override {
        lumacap_test::useFakeService();
        platform::setURLOpener([this](const QUrl& url) {
            opened_.push_back(url.toString(QUrl::FullyEncoded));
            return true;
        });
    }
    // The delegate goes first, so the window and its screens are gone before the opener is reset
    // and the account and client headers are cleared.
    void TearDown() override {
        delegate_.reset();
        platform::setURLOpener({});
        AccountStore::clearAccount();
        ravo::RavoAPIClient::setupHttpHeader(std::nullopt, std::nullopt);
    }

    // Saves account "u1" with the given token and name, and hands the same id and token to the
    // account API, so the store and the API agree. Either value may be nullopt to model a partial
    // account.
    static void store(std::optional<std::string> token, std::optional<std::string> username) {
        auto account = std::make_shared<ravo::Account>();
        account->id = "u1";
        account->authentication_token = std::move(token);
        account->username = std::move(username);
        AccountStore::saveAccount(account);
        ravo::AccountAPI::sharedInstance().setupUser(account->id, account->authentication_token);
    }

    // Each call makes a new delegate, so the previous window is destroyed. spinFor(20) lets layout
    // run, and the cast yields null if the top screen is not an AboutViewController.
    AboutViewController* open() {
        delegate_ = std::make_unique<lumacap_test::TestAppDelegate>();
        delegate_->appWindow().setRootViewController(std::make_unique<AboutViewController>());
        delegate_->appWindow().show();
        lumacap_test::spinFor(20);
        return qobject_cast<AboutViewController*>(delegate_->appWindow().rootViewController()->topViewController());
    }

    // URLs in the order they were asked for; the row test clears it before each click.
    std::vector<QString> opened_;
    std::unique_ptr<lumacap_test::TestAppDelegate> delegate_;
};

// A token with a name gives that name as the title, markup untouched, and four sections. Without a
// token the fourth section is absent: a token with no name gives "About" and 4 sections, a name
// with no token gives "About" and 3.
TEST_F(AboutTest, TitleAndSectionsFollowTheStoredAccountAsFirstSeen) {
    const struct {
        bool stored;
        std::optional<std::string> token;
        std::optional<std::string> username;
        const char* title;
        int sections;
    } cases[] = {
        {true, "t1", "<b>ann</b>", "<b>ann</b>", 4},
        {true, "t1", std::nullopt, "About", 4},
        {true, std::nullopt, "ann", "About", 3},
        {false, std::nullopt, std::nullopt, "About", 3},
    };
    for (const auto& c : cases) {
        AccountStore::clearAccount();
        if (c.stored) store(c.token, c.username);
        auto* about = open();
        EXPECT_EQ(about->navigationTitle(), c.title);
        EXPECT_EQ(about->numberOfSections(), c.sections);
        // Row (3,0) has a frame only when the fourth section exists.
        EXPECT_EQ(about->tableView()->rowFrameAtIndexPath({3, 0}) != nullptr, c.sections == 4);
        // Kept for the screen's life, whatever is stored meanwhile.
        AccountStore::clearAccount();
        EXPECT_EQ(about->numberOfSections(), c.sections);
    }
}

// Nothing is stored, so there are three sections; row 5 of section 0 and row 2 of section 2 open
// nothing.
TEST_F(AboutTest, RowsOpenTheServicesPagesAndTheFeedbackMail) {
    auto* about = open();
    const struct {
        int section;
        int row;
        const char* opens;  // null: nothing
    } cases[] = {
        {0, 0, "https://www.ravonet.test"},
        {0, 1, "https://twitter.com/ravonet"},
        {0, 2, "https://www.facebook.com/ravonet"},
        {0, 3, "https://plus.google.com/communities/ravonet"},
        {0, 4, "https://www.instagram.com/ravonet"},
        {0, 5, nullptr},
        {1, 0, "mailto:feedback@ravonet.test?subject=feedback"},
        {2, 0, "https://www.ravonet.test/pages/privacy"},
        {2, 1, "https://www.ravonet.test/pages/terms"},
        {2, 2, nullptr},
        {3, 0, nullptr},  // no sign-out section while signed out
        {7, 0, nullptr},
    };
    for (const auto& c : cases) {
        opened_.clear();
        // Rows without a frame, such as (7,0), go through selectRow, so selecting an index past
        // the table must open nothing.
        if (QWidget* row = about->tableView()->rowFrameAtIndexPath({c.section, c.row}))
            QTest::mouseClick(row, Qt::LeftButton);
        else
            about->selectRow({c.section, c.row});
        if (c.opens) {
            // Exactly one open per row; the streamed section and row name the failing case.
            ASSERT_EQ(opened_.size(), 1u) << c.section << "," << c.row;
            EXPECT_EQ(opened_[0], c.opens);
        } else {
            EXPECT_TRUE(opened_.empty()) << c.section << "," << c.row;
        }
    }
    // The version text is the application version followed by the bundle version in parentheses:
    // "A" and "B" give "A (B)".
    EXPECT_EQ(about->versionLabel()->text(),
              lumacap::Bundle::applicationVersion() + " (" + lumacap::Bundle::bundleVersion() + ")");
}

// Sign-out is row (3,0), which exists only while a token is stored. Clicking it must drop the
// account, both defaults keys and the API user, and must leave the web sign-in as the top screen.
TEST_F(AboutTest, SigningOutForgetsEverythingAndReturnsToTheWebSignIn) {
    store("t1", "ann");
    platform::UserDefaults& defaults = platform::UserDefaults::standardUserDefaults();
    defaults.setObject(true, QStringLiteral("REMIND"));
    defaults.setObject(QStringLiteral("x"), QStringLiteral("Broadcast"));
    auto* about = open();
    QTest::mouseClick(about->tableView()->rowFrameAtIndexPath({3, 0}), Qt::LeftButton);

    EXPECT_FALSE(AccountStore::getAccount());
    EXPECT_FALSE(defaults.objectForKey(QStringLiteral("REMIND")).isValid());
    EXPECT_FALSE(defaults.objectForKey(QStringLiteral("Broadcast")).isValid());
    EXPECT_FALSE(ravo::AccountAPI::sharedInstance().userId());
    EXPECT_FALSE(ravo::AccountAPI::sharedInstance().userToken());
    auto* top =
        qobject_cast<lumacap::PlaceholderScreen*>(delegate_->appWindow().rootViewController()->topViewController());
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->className(), "WebLoginViewController");
    // The event log is read as raw text, and the check looks for the event's name field in its
    // JSON.
    QFile log(lumacap::Analytics::eventLogPath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("\"name\":\"Logout\""));
}

// The style is applied before the screen opens, and the extra 50 ms lets it paint before the
// window is saved as "about".
TEST_F(AboutTest, PictureOfAbout) {
    lumacap::applyAppStyle(*qApp);
    store("t1", "ann_streams");
    open();
    lumacap_test::spinFor(50);
    lumacap_test::savePicture(&delegate_->appWindow(), LUMACAP_PICTURE_DIR, "about");
}

}  // namespace
