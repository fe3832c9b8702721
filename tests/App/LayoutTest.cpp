// The window at twice the scale (QT_SCALE_FACTOR=2, the offscreen screen then offers 400 by 400):
// it fits the screen's available area, every screen keeps its controls (and the welcome notice)
// in view at the window's smallest size and when maximised, the first screen's notice is whole
// as launched and at the smallest size, and Tab, Return and Escape work. A
// program of its own: the scale is set before the application exists.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <cstdlib>

#include "Lumacap/App/AppDelegate.h"
#include "Lumacap/App/Screens.h"
#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/AirManager.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/Foundation/SessionRequest.h"
#include "Lumacap/Screens/Account/AccountScenes.h"
#include "Lumacap/Screens/Account/WebLoginViewController.h"
#include "Lumacap/Screens/Session/BroadcastViewController.h"
#include "Lumacap/Screens/Setup/RecordPrepareViewController.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/Storyboard.h"
#include "Lumacap/UI/TableView.h"
#include "QtTestPictures.h"
#include "QtTestWait.h"
#include "ShownWhole.h"
#include "tests/Account/SignInNoticeScreens.h"

namespace {

using lumacap::AppWindow;
using lumacap::Storyboard;
using lumacap_test::spinFor;
using lumacap_test::waitUntil;

const bool kScaled = [] {
    setenv("QT_SCALE_FACTOR", "2", 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);  // no advertising
    return true;
}();

class LayoutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lumacap::setServiceConfiguration(std::nullopt);
        lumacap::AccountStore::clearAccount();
        lumacap::registerScreens();
        // The web sign-in's engine stays out of this program: its placeholder stands in.
        Storyboard::registerScene(lumacap::Scene::WebLogin, {});
        lumacap::applyAppStyle(*qApp);
    }
    static void TearDownTestSuite() { lumacap::AirManager::sharedInstance().stopAirPlay(); }
};

TEST_F(LayoutTest, TheWindowFitsTheScreenAndEveryScreenKeepsItsControlsInView) {
    ASSERT_TRUE(kScaled);
    ASSERT_DOUBLE_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();

    lumacap::AppDelegate delegate;
    delegate.didFinishLaunchingWithOptions();
    AppWindow* window = delegate.appWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_TRUE(available.contains(window->geometry()))
        << window->geometry().width() << "x" << window->geometry().height() << " in " << available.width() << "x"
        << available.height();

    const struct {
        const char* name;
        std::function<std::unique_ptr<lumacap::ViewController>()> make;
        const char* notice = nullptr;  // a text that must show whole
    } screens[] = {
        {"home", [] { return Storyboard::getHomeViewController(); }},
        {"record-setup", [] { return Storyboard::getRecordParamViewController(); }},
        {"broadcast-setup", [] { return Storyboard::getBroadcastParamViewController(); }},
        {"recordings", [] { return Storyboard::getRecordingsViewController(); }},
        {"guide", [] { return Storyboard::getGuideViewController(); }},
        {"about", [] { return Storyboard::getAboutViewController(); }},
        {"login", [] { return Storyboard::getLoginViewController(); }},
        {"signup", [] { return Storyboard::getSignupViewController(); }},
        {"landing", [] { return Storyboard::getLandingViewController(); }, "titleLabel"},
        {"session-waiting", [] { return Storyboard::getBroadcastViewController(lumacap::SessionRequest{}); }},
    };
    for (const auto& s : screens) {
        SCOPED_TRACE(s.name);
        window->setRootViewController(s.make());
        for (const bool maximised : {false, true}) {
            if (maximised)
                window->showMaximized();
            else {
                window->showNormal();
                window->resize(window->minimumSize());
            }
            spinFor(150);
            QWidget* screen = window->rootViewController()->topViewController();
            if (maximised)
                EXPECT_EQ(window->frameGeometry().size().boundedTo(available.size()), window->frameGeometry().size());
            else
                EXPECT_EQ(window->size(), window->minimumSize()) << "the content asks for more than the smallest size";
            const QStringList out = lumacap_test::notShownWhole(window, screen);
            EXPECT_TRUE(out.isEmpty()) << out.join("; ").toStdString();
            // The welcome notice is read whole, not scrolled.
            if (s.notice) {
                auto* notice = screen->findChild<QLabel*>(s.notice);
                ASSERT_NE(notice, nullptr);
                EXPECT_TRUE(notice->isVisible());
                EXPECT_GE(notice->visibleRegion().boundingRect().height(), notice->heightForWidth(notice->width()));
            }
            lumacap_test::savePicture(window, LUMACAP_PICTURE_DIR,
                                      QStringLiteral("scale2-%1%2").arg(s.name, maximised ? "-maximised" : ""));
        }
        // Message boxes of a screen (its first-time reminder, say) go with it.
        for (QMessageBox* box : window->findChildren<QMessageBox*>()) box->done(0);
    }
    window->setRootViewController(Storyboard::getHomeViewController());
    lumacap::AirManager::sharedInstance().stopAirPlay();
}

// The first screen of a new user (no service) as launched and at the window's smallest size, the
// web sign-in opened again over it from the menu, and the notice of a sign-in page that did not
// load: every line and button whole (the notice scrolls where it must), the bar's title
// shortened, not cut.
TEST_F(LayoutTest, TheFirstScreensNoticeIsWholeAsLaunchedAndAtTheSmallestSize) {
    lumacap::registerWebLoginScene();  // without a service the web engine never starts
    lumacap::AppDelegate delegate;
    delegate.didFinishLaunchingWithOptions();
    AppWindow* window = delegate.appWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    const QSize launched = window->size();
    ASSERT_TRUE(waitUntil([&] {
        return window->rootViewController() &&
               qobject_cast<lumacap::WebLoginViewController*>(window->rootViewController()->topViewController());
    }));
    const struct {
        const char* name;
        std::function<void()> open;
    } steps[] = {
        {"first-screen", [] {}},
        {"sign-in-again",
         [&] {
             window->rootViewController()->pushViewController(Storyboard::instantiate(lumacap::Scene::WebLogin), false);
         }},
        {"page-not-loaded",
         [&] {
             window->rootViewController()->pushViewController(
                 lumacap_test::signInNoticeScreen(lumacap_test::NoticeKind::pageNotLoaded), false);
         }},
    };
    for (const auto& step : steps) {
        step.open();
        for (const bool smallest : {false, true}) {
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(step.name, smallest ? "smallest" : "launched").toStdString());
            window->resize(smallest ? window->minimumSize() : launched);
            spinFor(150);
            const QStringList out = lumacap_test::notShownWhole(window, window);
            EXPECT_TRUE(out.isEmpty()) << out.join("; ").toStdString();
            lumacap_test::savePicture(
                window, LUMACAP_PICTURE_DIR,
                QStringLiteral("scale2-%1-%2").arg(step.name, smallest ? "smallest" : "launched"));
        }
    }
    Storyboard::registerScene(lumacap::Scene::WebLogin, {});
    window->setRootViewController(Storyboard::getHomeViewController());
    lumacap::AirManager::sharedInstance().stopAirPlay();
}

// A widget that draws itself as focused: a button, a text field or a row of a list (a list or a
// text that scrolls shows no focus).
bool showsFocus(QWidget* w) {
    return w && w->isVisible() &&
           (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || w->objectName() == "tableRow");
}

QString describe(QWidget* w) {
    return w ? QStringLiteral("%1 %2").arg(w->metaObject()->className(), w->objectName()) : QStringLiteral("nothing");
}

TEST_F(LayoutTest, TheFirstTabLandsOnAControlAndTheArrowsWalkTheHomeMenu) {
    lumacap::AppDelegate delegate;
    delegate.didFinishLaunchingWithOptions();
    AppWindow* window = delegate.appWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    const struct {
        const char* name;
        std::function<std::unique_ptr<lumacap::ViewController>()> make;
    } screens[] = {
        {"home", [] { return Storyboard::getHomeViewController(); }},
        {"record-setup", [] { return Storyboard::getRecordParamViewController(); }},
        {"broadcast-setup", [] { return Storyboard::getBroadcastParamViewController(); }},
        {"about", [] { return Storyboard::getAboutViewController(); }},
        {"landing", [] { return Storyboard::getLandingViewController(); }},
        {"login", [] { return Storyboard::getLoginViewController(); }},
    };
    for (const auto& s : screens) {
        SCOPED_TRACE(s.name);
        window->setRootViewController(s.make());
        spinFor(100);
        for (QMessageBox* box : window->findChildren<QMessageBox*>()) box->done(0);
        window->activateWindow();
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window; }));
        QWidget* focused = QApplication::focusWidget();
        QTest::keyClick(focused ? focused : window, Qt::Key_Tab);
        EXPECT_TRUE(showsFocus(QApplication::focusWidget())) << describe(QApplication::focusWidget()).toStdString();
    }

    // Home: Down and Up go from row to row and stop at the ends; Return opens the focused one.
    window->setRootViewController(Storyboard::getHomeViewController());
    spinFor(100);
    auto* table = window->rootViewController()->topViewController()->findChild<lumacap::TableView*>();
    ASSERT_NE(table, nullptr);
    QWidget* broadcast = table->rowFrameAtIndexPath({0, 0});
    QWidget* record = table->rowFrameAtIndexPath({1, 0});
    broadcast->setFocus(Qt::TabFocusReason);
    const struct {
        Qt::Key key;
        QWidget* focused;
    } walk[] = {{Qt::Key_Down, record},
                {Qt::Key_Down, record},
                {Qt::Key_Up, broadcast},
                {Qt::Key_Up, broadcast},
                {Qt::Key_Down, record}};
    for (const auto& step : walk) {
        QTest::keyClick(QApplication::focusWidget(), step.key);
        EXPECT_EQ(QApplication::focusWidget(), step.focused) << describe(QApplication::focusWidget()).toStdString();
    }
    lumacap_test::savePicture(window, LUMACAP_PICTURE_DIR, QStringLiteral("scale2-home-keyboard-on-record"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] {
        return qobject_cast<lumacap::RecordPrepareViewController*>(window->rootViewController()->topViewController());
    }));
    lumacap::AirManager::sharedInstance().stopAirPlay();
}

TEST_F(LayoutTest, TabReturnAndEscapeGoThroughTheRecordSetUp) {
    lumacap::AppDelegate delegate;
    delegate.didFinishLaunchingWithOptions();
    AppWindow* window = delegate.appWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window; }));
    window->rootViewController()->pushViewController(Storyboard::getRecordParamViewController(), false);
    auto* setup =
        qobject_cast<lumacap::RecordPrepareViewController*>(window->rootViewController()->topViewController());
    ASSERT_NE(setup, nullptr);
    spinFor(100);

    // Tab reaches the footer's button; Return presses it: the session screen comes.
    auto* next = setup->findChild<QPushButton*>(QStringLiteral("broadcastButton"));
    ASSERT_NE(next, nullptr);
    setup->findChild<QLineEdit*>(QStringLiteral("titleTextField"))->setFocus();
    for (int i = 0; i < 12 && !next->hasFocus(); ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(next->hasFocus()) << "Tab never reached Next step";
    lumacap_test::savePicture(window, LUMACAP_PICTURE_DIR, QStringLiteral("scale2-keyboard-on-next-step"));
    QTest::keyClick(next, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] {
        return qobject_cast<lumacap::BroadcastViewController*>(window->rootViewController()->topViewController());
    }));

    // Escape leaves the session screen before the phone mirrors, and then the set-up.
    QTest::keyClick(window->rootViewController()->topViewController(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return window->rootViewController()->topViewController() == setup; }, 30000));
    QTest::keyClick(setup, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return window->rootViewController()->viewControllers().size() == 1; }));
    lumacap::AirManager::sharedInstance().stopAirPlay();
}

}  // namespace
