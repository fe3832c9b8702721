// The navigation stack: what each operation leaves on the stack, which screens it deletes, the
// appear hooks, the bar, and the hidden back button that blocks every way back.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QToolButton>
#include <functional>
#include <map>

#include "Lumacap/UI/AppWindow.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "UiTestSupport.h"

namespace {

using lumacap::BaseNavigationController;
using lumacap::ViewController;
using lumacap_test::LoggingScreen;
using lumacap_test::waitUntil;

// Builds a LoggingScreen named `name` and hands it back as an owning ViewController; a null `log`
// means its hooks are recorded nowhere.
std::unique_ptr<ViewController> screen(const QString& name, QStringList* log = nullptr) {
    return std::make_unique<LoggingScreen>(name, log);
}

// Lists the stack's screen names bottom first, so a push of B onto A reads {"A", "B"}, which every
// expected list below compares against.
QStringList names(const BaseNavigationController& nav) {
    QStringList list;
    for (ViewController* s : nav.viewControllers()) list << s->objectName();
    return list;
}

// A stack built from `initial` names; screens are found by name while they live.
struct Stack {
    BaseNavigationController nav;
    // QPointer entries turn null once their screen is destroyed, which is how the tests see
    // deletion without holding ownership; note that operator[] on an unknown name inserts a null
    // entry.
    std::map<QString, QPointer<ViewController>> byName;

    explicit Stack(const QStringList& initial) {
        nav.resize(400, 600);
        if (!initial.isEmpty()) {
            std::vector<ViewController*> list;
            // release() gives up the unique_ptr's hold, leaving the stack as the only holder of
            // each screen.
            for (const QString& name : initial) list.push_back(make(name).release());
            nav.setViewControllers(list, false);
        }
    }
    // Registers the screen by name before returning it, so it can still be found and watched after
    // ownership moves into the stack.
    std::unique_ptr<ViewController> make(const QString& name) {
        auto s = screen(name);
        byName[name] = s.get();
        return s;
    }
};

// One table row: a label for the trace, the starting names, the operation, the names expected
// bottom first afterwards, and the names whose screens must end up destroyed.
struct StackCase {
    const char* what;
    QStringList initial;
    std::function<void(Stack&)> operation;
    QStringList expected;
    QStringList deleted;
};

TEST(NavigationStack, OperationsLeaveTheExpectedStackAndDeleteWhatLeft) {
    const std::vector<StackCase> cases = {
        {"push onto one", {"A"}, [](Stack& s) { s.nav.pushViewController(s.make("B"), true); }, {"A", "B"}, {}},
        {"push onto none", {}, [](Stack& s) { s.nav.pushViewController(s.make("A"), true); }, {"A"}, {}},
        {"pop two", {"A", "B"}, [](Stack& s) { s.nav.popViewController(true); }, {"A"}, {"B"}},
        {"pop keeps the root", {"A"}, [](Stack& s) { s.nav.popViewController(true); }, {"A"}, {}},
        {"pop to root", {"A", "B", "C"}, [](Stack& s) { s.nav.popToRootViewController(true); }, {"A"}, {"B", "C"}},
        {"pop to a middle screen",
         {"A", "B", "C"},
         [](Stack& s) { s.nav.popToViewController(s.byName["B"], true); },
         {"A", "B"},
         {"C"}},
        {"set stack keeps, adopts and deletes",
         {"A", "B"},
         [](Stack& s) {
             // A is passed back by pointer and kept, D is new, and B is left out of the list, so B
             // must be deleted.
             s.nav.setViewControllers({s.byName["A"], s.make("D").release()}, true);
         },
         {"A", "D"},
         {"B"}},
        {"set stack reorders",
         {"A", "B"},
         [](Stack& s) {
             // The same two screens in reverse order: nothing leaves, so nothing may be deleted.
             s.nav.setViewControllers({s.byName["B"], s.byName["A"]}, true);
         },
         {"B", "A"},
         {}},
        {"replace top of two",
         {"A", "B"},
         [](Stack& s) { s.nav.replaceLastViewController(s.make("C")); },
         {"A", "C"},
         {"B"}},
        {"replace top of one", {"A"}, [](Stack& s) { s.nav.replaceLastViewController(s.make("C")); }, {"C"}, {"A"}},
        {"replace top on empty", {}, [](Stack& s) { s.nav.replaceLastViewController(s.make("C")); }, {"C"}, {}},
    };
    // Each case gets a fresh Stack, so one case's deletions cannot leak into the next.
    for (const StackCase& c : cases) {
        SCOPED_TRACE(c.what);
        Stack stack(c.initial);
        c.operation(stack);
        EXPECT_EQ(names(stack.nav), c.expected);
        // Every expected list is non-empty, so expected.back() below is always valid.
        ASSERT_NE(stack.nav.topViewController(), nullptr);
        EXPECT_EQ(stack.nav.topViewController()->objectName(), c.expected.back());
        EXPECT_TRUE(stack.nav.topViewController()->isViewLoaded());
        // Popped screens are deleted (never reused); the others live on.
        ASSERT_TRUE(waitUntil([&] {
            for (const QString& name : c.deleted)
                if (stack.byName[name]) return false;
            return true;
        }));
        // Screens still on the stack must be alive; the name is printed on failure.
        for (const QString& name : c.expected) EXPECT_TRUE(stack.byName[name]) << name.toStdString();
    }
}

TEST(NavigationStack, ScreensLoadOnceAndHearTheirAppearanceInOrder) {
    QStringList log;
    // A root given to the constructor is loaded at once but hears no appear hooks until the
    // controller is shown.
    BaseNavigationController nav(screen("A", &log));
    EXPECT_EQ(log, QStringList({"A.load"}));  // loaded as root, not yet shown
    nav.show();
    EXPECT_EQ(log, QStringList({"A.load", "A.willAppear", "A.didAppear"}));

    log.clear();
    nav.pushViewController(screen("B", &log), true);
    // The new screen loads first, then both will-hooks run (old before new), then both did-hooks
    // in the same order.
    EXPECT_EQ(log, QStringList({"B.load", "A.willDisappear", "B.willAppear", "A.didDisappear", "B.didAppear"}));

    log.clear();
    nav.popViewController(true);
    EXPECT_EQ(log, QStringList({"B.willDisappear", "A.willAppear", "B.didDisappear", "A.didAppear"}));
}

TEST(NavigationStack, BarShowsTheTopScreensTitleBackButtonAndItems) {
    BaseNavigationController nav(screen("Home"));
    nav.resize(400, 600);
    nav.show();
    // Bar widgets are found by object name, so renaming them breaks these lookups.
    auto* title = nav.findChild<QLabel*>("titleLabel");
    auto* back = nav.findChild<QToolButton*>("backButton");
    ASSERT_TRUE(title && back);
    EXPECT_EQ(title->text(), "Home");
    // The root has nothing below it, so it shows no back button.
    EXPECT_FALSE(back->isVisible());

    auto second = screen("Details");
    ViewController* details = second.get();
    auto* right = new QLabel("R");
    details->setRightBarItem(right);
    // Tracks the right item so its deletion with the Details screen can be observed later.
    QPointer<QLabel> rightAlive = right;
    nav.pushViewController(std::move(second), true);
    EXPECT_EQ(title->text(), "Details");
    EXPECT_TRUE(back->isVisible());
    // The back button names the screen below, here "Home".
    EXPECT_TRUE(back->text().contains("Home"));
    EXPECT_TRUE(right->isVisible());

    // A left item takes the back button's place.
    details->setLeftBarItem(new QLabel("L"));
    EXPECT_FALSE(back->isVisible());
    // Clearing the left item with nullptr brings the back button back.
    details->setLeftBarItem(nullptr);
    EXPECT_TRUE(back->isVisible());

    // The screen under a new top keeps its item, hidden; popped with its screen it goes.
    nav.pushViewController(screen("Third"), true);
    // While covered, Details keeps its right item alive but hidden.
    EXPECT_TRUE(rightAlive);
    EXPECT_FALSE(right->isVisible());
    nav.popViewController(true);
    EXPECT_TRUE(right->isVisible());
    nav.popViewController(true);
    // Once Details is popped its item goes too, possibly later, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return rightAlive.isNull(); }));
    EXPECT_EQ(title->text(), "Home");
}

// A title too long for its bar loses its end, marked, and shows whole again with the room; the
// back button beside it names the screen below, both in the window at its smallest size.
TEST(NavigationStack, ATitleTooLongForTheBarIsShortenedNotCut) {
    // Both screens carry the same title, so the back button's text also starts with its words.
    const QString longTitle = "Sign in with Ravonet, the service of live games";
    lumacap::AppWindow window;
    window.setRootViewController(screen(longTitle));
    window.rootViewController()->pushViewController(screen(longTitle), false);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* title = window.findChild<QLabel*>("titleLabel");
    auto* back = window.findChild<QToolButton*>("backButton");
    ASSERT_TRUE(title && back);
    const struct {
        QSize size;
        bool whole;
    } sizes[] = {
        {lumacap::AppWindow::kMinimumSize, false}, {QSize(1200, 600), true}, {lumacap::AppWindow::kMinimumSize, false}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.size.width());
        window.resize(s.size);
        // Lets the resize and relayout run before reading the label.
        lumacap_test::spinFor(50);
        const QString shown = title->text();
        // Whatever is shown must fit the label's content width in its own font.
        EXPECT_LE(title->fontMetrics().horizontalAdvance(shown), title->contentsRect().width()) << shown.toStdString();
        if (s.whole) {
            EXPECT_EQ(shown, longTitle);
        } else {
            ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
            // Dropping the trailing ellipsis must leave a prefix of the full title, so the text is
            // shortened at its end, never in the middle.
            EXPECT_TRUE(longTitle.startsWith(shown.chopped(1))) << shown.toStdString();
            // The full title stays reachable as the tooltip whenever it is shortened.
            EXPECT_EQ(title->toolTip(), longTitle);
        }
        // The back button must never be squeezed below its own preferred width.
        EXPECT_GE(back->width(), back->sizeHint().width());
        EXPECT_TRUE(back->text().startsWith(QStringLiteral("‹ Sign in"))) << back->text().toStdString();
    }
}

// One way of going back, applied to a stack two screens deep.
struct BackWay {
    const char* what;
    std::function<void(BaseNavigationController&)> act;
};

TEST(NavigationStack, EveryWayBackPopsUnlessTheBackButtonIsHidden) {
    const std::vector<BackWay> ways = {
        {"back button",
         [](BaseNavigationController& nav) {
             auto* back = nav.findChild<QToolButton*>("backButton");
             // The button is clicked only when visible; when hidden this way does nothing, and the
             // stack must stay unchanged.
             if (back->isVisible()) QTest::mouseClick(back, Qt::LeftButton);
         }},
        {"Alt+Left",
         [](BaseNavigationController& nav) {
             // Keys and mouse presses go straight to the top screen, where the back handling must
             // catch them.
             QTest::keyClick(nav.topViewController(), Qt::Key_Left, Qt::AltModifier);
         }},
        {"Escape", [](BaseNavigationController& nav) { QTest::keyClick(nav.topViewController(), Qt::Key_Escape); }},
        {"mouse back button",
         [](BaseNavigationController& nav) { QTest::mousePress(nav.topViewController(), Qt::BackButton); }},
    };
    for (const BackWay& way : ways) {
        // Each way is tried with the back button shown and with it hidden on the top screen.
        for (const bool hidden : {false, true}) {
            SCOPED_TRACE(std::string(way.what) + (hidden ? ", hidden" : ", shown"));
            lumacap::AppWindow window;
            window.setRootViewController(screen("A"));
            BaseNavigationController& nav = *window.rootViewController();
            auto top = screen("B");
            top->setHidesBackButton(hidden);
            nav.pushViewController(std::move(top), true);
            window.show();
            window.activateWindow();
            // The window is activated and the top screen focused before acting, as for a person
            // using the keyboard.
            nav.topViewController()->setFocus();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
            EXPECT_EQ(nav.findChild<QToolButton*>("backButton")->isVisible(), !hidden);

            way.act(nav);
            // Shown, any way pops to A; hidden, every way must leave both screens.
            EXPECT_EQ(names(nav), hidden ? QStringList({"A", "B"}) : QStringList({"A"}));
        }
    }
}

TEST(AppWindow, PlainScreenBecomesTheRootOfANewStackAndTheOldRootGoes) {
    lumacap::AppWindow window;
    // A plain screen is wrapped in a new navigation stack as its root.
    window.setRootViewController(screen("First"));
    QPointer<BaseNavigationController> first = window.rootViewController();
    ASSERT_TRUE(first);
    EXPECT_EQ(names(*first), QStringList({"First"}));

    // A navigation controller is taken as the root itself, replacing the first stack, which must
    // then be destroyed.
    window.setRootViewController(std::make_unique<BaseNavigationController>(screen("Second")));
    EXPECT_EQ(names(*window.rootViewController()), QStringList({"Second"}));
    EXPECT_TRUE(waitUntil([&] { return first.isNull(); }));
}

}  // namespace
