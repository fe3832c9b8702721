// The window's menu bar: every scene reached from launch by keys alone, each item making its
// screen through the screen factory and putting it where the screens would.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTest>

#include "Lumacap/App/AppDelegate.h"
#include "Lumacap/App/AppMenu.h"
#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/UI/PlaceholderScreen.h"
#include "QtTestWait.h"
#include "RavoAPI/AccountAPI.h"
#include "ScreenTestSupport.h"

namespace {

using lumacap::AccountStore;
using lumacap::AppDelegate;
using lumacap_test::spinUntil;

// Returns the class name of the navigation stack's top screen when that screen is a
// PlaceholderScreen, and an empty string for any other screen or a null top, so a comparison fails
// instead of crashing.
QString topClass(const AppDelegate& delegate) {
    auto* top =
        qobject_cast<lumacap::PlaceholderScreen*>(delegate.appWindow()->rootViewController()->topViewController());
    return top ? top->className() : QString();
}

// Alt plus the menu's mnemonic opens that menu from the menu bar. The popup appears only after
// events are processed, so the loop spins until a popup is active; a null result means spinUntil
// gave up.
QMenu* openMenu(QWidget* window, Qt::Key mnemonic) {
    QTest::keyClick(window, mnemonic, Qt::AltModifier);
    QMenu* open = nullptr;
    spinUntil([&] {
        open = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        return open != nullptr;
    });
    return open;
}

class AppMenuTest : public ::testing::Test {
protected:
    // Every test starts signed out, with no configuration, no stored account and no user in the
    // account API. TearDown repeats this so a sign-in saved by one test never reaches the next.
    void SetUp() override {
        lumacap::setServiceConfiguration(std::nullopt);
        AccountStore::clearAccount();
        ravo::AccountAPI::sharedInstance().setupUser(std::nullopt, std::nullopt);
    }
    void TearDown() override { SetUp(); }

    // The launched app's window, shown and in front.
    static QWidget* launch(AppDelegate& delegate) {
        // Key clicks reach only the active window, so the window must be exposed and then
        // activated before any keys are sent.
        delegate.didFinishLaunchingWithOptions();
        QWidget* window = delegate.window();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        window->activateWindow();
        return window;
    }
};

TEST_F(AppMenuTest, EveryItemReachesItsSceneByKeysAlone) {
    struct Item {
        Qt::Key menu;
        Qt::Key letter;
        const char* screen;
        bool root;  // the item makes a new root instead of pushing
    };
    // Without an account and without a configuration file.
    const Item items[] = {
        {Qt::Key_G, Qt::Key_H, "HomeViewController", true},
        {Qt::Key_G, Qt::Key_R, "RecordPrepareViewController", false},
        {Qt::Key_G, Qt::Key_B, "WebLoginViewController", false},  // no account: sign in first
        {Qt::Key_G, Qt::Key_C, "RecordingsViewController", false},
        {Qt::Key_G, Qt::Key_M, "GuideViewController", false},
        {Qt::Key_G, Qt::Key_A, "AboutViewController", false},
        {Qt::Key_A, Qt::Key_S, "WebLoginViewController", false},
        {Qt::Key_A, Qt::Key_P, "LoginViewController", false},
        {Qt::Key_A, Qt::Key_C, "SignupViewController", false},
        {Qt::Key_A, Qt::Key_W, "LandingViewController", true},
    };
    AppDelegate delegate;
    QWidget* window = launch(delegate);
    // With no account, the launch root is the web sign-in. It stays on top until the first menu
    // item is used.
    EXPECT_EQ(topClass(delegate), "WebLoginViewController");  // the launch root stays

    for (const Item& item : items) {
        SCOPED_TRACE(item.screen);
        // The depth is taken before each item. A pushing item must then leave exactly one more
        // screen, while a root item resets the stack: with depth 3, Go then H gives 1 and Go then
        // R gives 4.
        const std::size_t depth = delegate.appWindow()->rootViewController()->viewControllers().size();
        QMenu* menu = openMenu(window, item.menu);
        ASSERT_NE(menu, nullptr);
        QTest::keyClick(menu, item.letter);
        // On a timeout, the message names the real top screen by its meta class, which also covers
        // screens that topClass reports as empty.
        ASSERT_TRUE(spinUntil([&] { return topClass(delegate) == item.screen; }))
            << delegate.appWindow()->rootViewController()->topViewController()->metaObject()->className();
        const std::size_t now = delegate.appWindow()->rootViewController()->viewControllers().size();
        EXPECT_EQ(now, item.root ? 1u : depth + 1);
        // Triggering an item must also close its menu, or the next openMenu would find the old
        // popup.
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    }

    // Ctrl+R goes to the record set-up from anywhere in the window.
    QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier);
    EXPECT_TRUE(spinUntil([&] { return topClass(delegate) == "RecordPrepareViewController"; }));
}

// The Sign Out action's visibility is checked while the Account menu is open. Escape closes the
// menu, and waiting until no popup remains keeps the next openMenu from returning this stale one.
TEST_F(AppMenuTest, SignOutIsOfferedOnlyWhileSignedInAndBroadcastThenSkipsTheSignIn) {
    AppDelegate delegate;
    QWidget* window = launch(delegate);
    auto* menu = window->findChild<lumacap::AppMenu*>();
    ASSERT_NE(menu, nullptr);

    QMenu* account = openMenu(window, Qt::Key_A);
    ASSERT_NE(account, nullptr);
    EXPECT_FALSE(menu->signOutAction()->isVisible());
    QTest::keyClick(account, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([] { return QApplication::activePopupWidget() == nullptr; }));

    auto signedIn = std::make_shared<ravo::Account>();
    signedIn->id = "u1";
    signedIn->authentication_token = "t1";
    // A saved account with a token changes where Go then B leads: here it opens
    // BroadcastPrepareViewController, whereas signed out the same keys open
    // WebLoginViewController.
    AccountStore::saveAccount(signedIn);
    QMenu* go = openMenu(window, Qt::Key_G);
    ASSERT_NE(go, nullptr);
    QTest::keyClick(go, Qt::Key_B);
    EXPECT_TRUE(spinUntil([&] { return topClass(delegate) == "BroadcastPrepareViewController"; }));

    account = openMenu(window, Qt::Key_A);
    ASSERT_NE(account, nullptr);
    EXPECT_TRUE(menu->signOutAction()->isVisible());
    // Sign Out makes the web sign-in the only screen, skipping the broadcast screen, and it
    // removes the stored token.
    QTest::keyClick(account, Qt::Key_O);
    ASSERT_TRUE(spinUntil([&] { return topClass(delegate) == "WebLoginViewController"; }));
    EXPECT_EQ(delegate.appWindow()->rootViewController()->viewControllers().size(), 1u);
    EXPECT_FALSE(AccountStore::hasToken());
}

TEST_F(AppMenuTest, CtrlQAsksTheApplicationToQuit) {
    AppDelegate delegate;
    QWidget* window = launch(delegate);
    auto* quit = window->findChild<QAction*>(QStringLiteral("quitAction"));
    ASSERT_NE(quit, nullptr);
    // The spy counts emissions of triggered, which is the only sign the shortcut fired, since
    // quitting has no effect here.
    QSignalSpy triggered(quit, &QAction::triggered);
    // Outside the application's own loop quitting does nothing; the loop's end is what runs the
    // session screen's finish (its own tests cover that).
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    // A single Ctrl+Q must trigger the action exactly once.
    EXPECT_EQ(triggered.count(), 1);
}

}  // namespace
