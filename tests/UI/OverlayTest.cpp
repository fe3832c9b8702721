// Colours, the click listener and rounding; the wait spinner found again by its tag; the one-button
// alert; toasts and loading overlays, the timed one hidden or deleted before its time is up.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <functional>

#include "Lumacap/UI/AppWindow.h"
#include "Lumacap/UI/BaseViewController.h"
#include "Lumacap/UI/BusyIndicator.h"
#include "Lumacap/UI/Colors.h"
#include "Lumacap/UI/ProgressOverlay.h"
#include "Lumacap/UI/ToastUtils.h"
#include "Lumacap/UI/ViewControllerHelpers.h"
#include "Lumacap/UI/ViewHelpers.h"
#include "UiTestSupport.h"

namespace {

using lumacap::ProgressOverlay;
using lumacap::ToastUtils;
using lumacap_test::spinFor;
using lumacap_test::waitUntil;

// Each case keeps only the low 24 bits: 0x1FFFFFF becomes 0xFFFFFF (white), and 0xFF00000000123456
// becomes 0x123456. Alpha is 255 in every case.
TEST(Colors, RgbValueTakesTheLowThreeBytes) {
    const struct {
        std::uint64_t value;
        QColor expected;
    } cases[] = {
        {0xE91E63, lumacap::RavoRed()},
        {0x1FFFFFF, QColor(Qt::white)},
        {0x000000, QColor(Qt::black)},
        {0xFF00000000123456ull, QColor(0x12, 0x34, 0x56)},
    };
    for (const auto& c : cases) {
        const QColor colour = lumacap::colorWithRgbValue(c.value);
        EXPECT_EQ(colour, c.expected) << std::hex << c.value;
        EXPECT_EQ(colour.alpha(), 255);
    }
    // 0xE91E63 splits into E9=233, 1E=30 and 63=99.
    EXPECT_EQ(lumacap::RavoRed(), QColor(233, 30, 99));
}

TEST(ViewHelpers, ClickListenerCallsWhileItsTargetLives) {
    QWidget view;
    view.resize(100, 100);
    auto* label = new QLabel("tap", &view);
    label->resize(50, 50);
    // The label lets mouse events pass through, yet the listener is still expected to fire for
    // clicks sent to the label itself.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto target = std::make_unique<QObject>();
    int calls = 0;
    lumacap::addOnClickListener(label, target.get(), [&] { ++calls; });
    view.show();

    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(calls, 1);
    // A right click does not count, and neither does a left press released at (80,80), which lies
    // outside the 50x50 label.
    QTest::mouseClick(label, Qt::RightButton, {}, QPoint(10, 10));
    QTest::mousePress(label, Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseRelease(label, Qt::LeftButton, {}, QPoint(80, 80));  // released outside
    EXPECT_EQ(calls, 1);
    // Destroying the target ends the calls, even though the label is still alive.
    target.reset();
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(calls, 1);
}

TEST(ViewHelpers, HeightAndRoundedCorners) {
    QWidget view;
    view.setGeometry(10, 20, 100, 50);
    // Only the height changes, from 50 to 80; x, y and width stay as they were.
    lumacap::setHeight(&view, 80);
    EXPECT_EQ(lumacap::height(&view), 80);
    EXPECT_EQ(view.geometry(), QRect(10, 20, 100, 80));

    view.show();
    // With a radius of 20, the corner point (0,0) falls outside the mask and the middle point
    // (50,40) falls inside it.
    lumacap::radius(&view, 20);
    EXPECT_FALSE(view.mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(view.mask().contains(QPoint(50, 40)));
    view.resize(200, 80);  // the rounding follows the size
    // (150,40) lies beyond the old width of 100, so it can only be inside if the mask was rebuilt
    // for 200x80.
    EXPECT_TRUE(view.mask().contains(QPoint(150, 40)));
    EXPECT_FALSE(view.mask().contains(QPoint(199, 0)));
}

TEST(WaitSpinner, ShownTwiceIsOneSpinnerAndHiddenThenShownIsANewOne) {
    QWidget screen;
    screen.resize(300, 400);
    screen.show();
    lumacap::hideWait(&screen);  // none yet: nothing happens

    lumacap::showWait(&screen, QColor(Qt::red));
    auto spinners = screen.findChildren<lumacap::BusyIndicator*>();
    ASSERT_EQ(spinners.size(), 1);
    QPointer<lumacap::BusyIndicator> first = spinners.front();
    // The tag is what later showWait and hideWait calls use to find this spinner again.
    EXPECT_EQ(lumacap::tag(first), lumacap::kWaitSpinnerTag);
    EXPECT_TRUE(first->isVisible() && first->isAnimating());
    EXPECT_EQ(first->geometry().center(), screen.rect().center());

    // A hidden spinner is found again and shown once more: there is still one spinner, and it
    // keeps red instead of taking the new blue.
    first->hide();
    lumacap::showWait(&screen, QColor(Qt::blue));
    EXPECT_EQ(screen.findChildren<lumacap::BusyIndicator*>().size(), 1);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->color(), QColor(Qt::red));

    // hideWait deletes the spinner, so the next showWait makes a new one with the default white.
    lumacap::hideWait(&screen);
    EXPECT_TRUE(first.isNull());
    lumacap::showWait(&screen);
    spinners = screen.findChildren<lumacap::BusyIndicator*>();
    ASSERT_EQ(spinners.size(), 1);
    EXPECT_EQ(spinners.front()->color(), QColor(Qt::white));
}

// Returns the last QMessageBox child found, which can be null or not yet visible if the wait runs
// out, so callers check it.
QMessageBox* openBox(QWidget& screen) {
    QMessageBox* box = nullptr;
    waitUntil([&] { return (box = screen.findChild<QMessageBox*>()) && box->isVisible(); });
    return box;
}

TEST(Alert, OneOkButtonClosesAndThenRunsTheHandler) {
    for (const bool withHandler : {false, true}) {
        SCOPED_TRACE(withHandler ? "with handler" : "without handler");
        QWidget screen;
        screen.show();
        std::vector<QString> tapped;
        std::function<void(const lumacap::AlertAction&)> handler;
        if (withHandler) handler = [&](const lumacap::AlertAction& action) { tapped.push_back(action.title); };
        // The title contains markup, and it must appear literally as plain text.
        lumacap::alert(&screen, "<b>Record interrupt</b>", handler);

        QPointer<QMessageBox> box = openBox(screen);
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), "<b>Record interrupt</b>");
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_TRUE(box->informativeText().isEmpty());
        const auto buttons = box->buttons();
        ASSERT_EQ(buttons.size(), 1);
        EXPECT_EQ(buttons.front()->text(), "OK");
        EXPECT_TRUE(tapped.empty());

        // The box must be gone before the handler's result is checked, and the handler receives
        // the action titled "OK".
        QTest::mouseClick(buttons.front(), Qt::LeftButton);
        EXPECT_TRUE(waitUntil([&] { return box.isNull(); }));
        EXPECT_EQ(tapped, withHandler ? std::vector<QString>{"OK"} : std::vector<QString>{});
    }
}

// Every alert opens on the app's window, modal to it, whoever presents it: a screen in the window,
// the stack, the window itself, or a screen in no window (one that has left its stack, or is not
// pushed yet), which would otherwise open its box by itself at the corner of the screen.
TEST(Alert, OpensOnTheAppsWindowWhoeverPresentsIt) {
    lumacap::AppWindow window;
    window.setRootViewController(std::make_unique<lumacap::BaseViewController>());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Moved away from the corner, so a box that opened at the screen's corner would fail the
    // centre check below.
    window.move(340, 20);  // away from the screen's top-left corner
    spinFor(20);
    // This screen is never pushed into any stack.
    auto outside = std::make_unique<lumacap::BaseViewController>();
    const struct {
        const char* name;
        QWidget* from;
    } rows[] = {
        {"a screen in the window", window.rootViewController()->topViewController()},
        {"the stack", window.rootViewController()},
        {"the window", &window},
        {"a screen in no window", outside.get()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QPointer<QMessageBox> box = lumacap::AlertController::present(
            row.from, "Title", "Message", {{"OK", lumacap::AlertAction::Style::Cancel, {}}});
        ASSERT_TRUE(waitUntil([&] { return box->isVisible(); }));
        ASSERT_NE(box->windowHandle(), nullptr);
        // For every row, the box belongs to the app window's native window, whoever presented it.
        EXPECT_EQ(box->windowHandle()->transientParent(), window.windowHandle());
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_TRUE(window.frameGeometry().contains(box->frameGeometry().center()))
            << box->frameGeometry().center().x() << "," << box->frameGeometry().center().y();
        EXPECT_EQ(lumacap::AlertController::openAlert(&window), box);
        // After done(0) and a short spin, openAlert must no longer find the box.
        box->done(0);
        spinFor(10);
        EXPECT_EQ(lumacap::AlertController::openAlert(&window), nullptr);
    }
    // Over the window, the box of a screen in no window still goes with its screen.
    QPointer<QMessageBox> left = lumacap::AlertController::present(outside.get(), "Title", "Message", {});
    // Destroying the screen that presented the box must also delete the box.
    outside.reset();
    EXPECT_TRUE(waitUntil([&] { return left.isNull(); }));
}

TEST(Alert, AMessageFromOutsideIsShownAsPlainText) {
    QWidget screen;
    screen.show();
    // The message is link markup from outside, and it must not be rendered as a link.
    lumacap::alert(&screen, "Log in failed", "<a href=\"https://example.invalid/\">refused</a>");
    QPointer<QMessageBox> box = openBox(screen);
    ASSERT_TRUE(box);
    // qt_msgbox_informativelabel is the object name QMessageBox gives its informative label.
    auto* informative = box->findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_TRUE(informative);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);
    box->close();
    EXPECT_TRUE(waitUntil([&] { return box.isNull(); }));
}

TEST(Toasts, TextToastOfZeroSecondsIsGoneOnceTheLoopRuns) {
    QWidget view;
    view.resize(300, 400);
    view.show();
    // The parameters are text, 0 seconds and no dim. A zero-second toast must be deleted as soon
    // as the event loop runs, and it covers the whole view.
    QPointer<ProgressOverlay> toast = lumacap::showTextToast(&view, "Saved", 0, false);
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->parentWidget(), &view);
    EXPECT_EQ(toast->mode(), ProgressOverlay::Mode::Text);
    EXPECT_EQ(toast->labelText(), "Saved");
    EXPECT_EQ(toast->geometry(), view.rect());
    EXPECT_TRUE(waitUntil([&] { return toast.isNull(); }));

    // The ToastUtils form takes its flag before its seconds.
    ToastUtils::showTextToast(&view, "Saved", false, 0);
    EXPECT_TRUE(waitUntil([&] { return view.findChildren<ProgressOverlay*>().isEmpty(); }));
}

// The label is shown only when the text is non-empty, and a custom view exists only when a
// non-null image is given.
TEST(Toasts, EmptyTextShowsNoLabelAndNoImageNoCustomView) {
    QWidget view;
    view.resize(300, 400);
    view.show();
    const struct {
        const char* what;
        std::function<ProgressOverlay*()> make;
        bool label;
        bool customView;
    } cases[] = {
        {"loading, empty", [&] { return ToastUtils::showLoading(&view, "", true); }, false, false},
        {"loading, text", [&] { return ToastUtils::showLoading(&view, "Wait", true); }, true, false},
        {"timed, empty", [&] { return ToastUtils::showTimedLoading(&view, "", 60, true); }, false, false},
        {"image, neither", [&] { return ToastUtils::showImageToast(&view, "", QPixmap(), false, 60); }, false, false},
        {"image, both",
         [&] {
             QPixmap image(32, 32);
             image.fill(Qt::green);
             return ToastUtils::showImageToast(&view, "Gift", image, false, 60);
         },
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QPointer<ProgressOverlay> overlay = c.make();
        ASSERT_TRUE(overlay);
        EXPECT_TRUE(overlay->isVisible());
        // isVisibleTo checks the label against the overlay, whatever the state of the window
        // around it.
        EXPECT_EQ(overlay->label()->isVisibleTo(overlay), c.label);
        EXPECT_EQ(overlay->customView() != nullptr, c.customView);
        // Each overlay is deleted, so the next case starts with none.
        delete overlay.data();
    }
}

TEST(Toasts, LoadingStaysUntilHidden) {
    QWidget view;
    view.show();
    // Loading has no timer: after 300 ms it must still be shown.
    QPointer<ProgressOverlay> overlay = ToastUtils::showLoading(&view, "", true);
    EXPECT_EQ(overlay->mode(), ProgressOverlay::Mode::Indeterminate);
    EXPECT_TRUE(overlay->dimBackground());
    spinFor(300);
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(overlay->isShown());
    overlay->hideAnimated(true);
    EXPECT_TRUE(waitUntil([&] { return !overlay->isVisible(); }));
    EXPECT_TRUE(overlay);  // hidden, not removed: its owner still holds it
    delete overlay.data();
}

TEST(TimedLoading, ZeroSecondsIsRemovedAlmostAtOnce) {
    QWidget view;
    view.show();
    // A zero-second timed loading must be removed within a 2000 ms wait.
    QPointer<ProgressOverlay> overlay = ToastUtils::showTimedLoading(&view, "", 0, true);
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(overlay->isShown());
    EXPECT_TRUE(waitUntil([&] { return overlay.isNull(); }, 2000));
}

TEST(TimedLoading, HiddenEarlyStaysHiddenUntilItsTimeThenGoes) {
    QWidget view;
    view.show();
    // A one-second timer. Once the overlay is hidden early, the timer must not show it again, only
    // delete it when the second is up, which is waited for up to 3000 ms.
    QPointer<ProgressOverlay> overlay = ToastUtils::showTimedLoading(&view, "", 1, true);
    overlay->hideAnimated(true);
    ASSERT_TRUE(waitUntil([&] { return !overlay->isVisible(); }));
    spinFor(300);
    ASSERT_TRUE(overlay);
    EXPECT_FALSE(overlay->isVisible());  // its timer does not bring it back
    EXPECT_TRUE(waitUntil([&] { return overlay.isNull(); }, 3000));
}

TEST(TimedLoading, DeletedEarlyLeavesItsTimerNothingToDo) {
    QWidget view;
    view.show();
    // The overlay is deleted at once. Spinning for 1300 ms runs past its one second, so its timer
    // fires after the overlay is gone.
    delete ToastUtils::showTimedLoading(&view, "", 1, true);
    spinFor(1300);  // the time runs out on nothing (AddressSanitizer watches)
    EXPECT_TRUE(view.findChildren<ProgressOverlay*>().isEmpty());
}

}  // namespace
