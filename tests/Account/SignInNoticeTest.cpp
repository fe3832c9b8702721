// The web sign-in's notice (no service, or a page that did not load) in the app's window at its
// smallest size and at the size it asks for: every line and button whole, the notice scrolling
// where it must, and the bar's title shortened, not cut, when the screen is opened over itself
// (Account > Sign in (web) on the first screen).
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/AppWindow.h"
#include "QtTestPictures.h"
#include "QtTestWait.h"
#include "ShownWhole.h"
#include "SignInNoticeScreens.h"

namespace {

using lumacap::AppWindow;
using lumacap_test::NoticeKind;

TEST(SignInNotice, EveryLineAndButtonIsWholeAtTheSmallestAndTheAskedForSize) {
    lumacap::setServiceConfiguration(std::nullopt);
    lumacap::applyAppStyle(*qApp);
    const struct {
        const char* name;
        NoticeKind kind;
    } notices[] = {{"no-service", NoticeKind::noService}, {"not-loaded", NoticeKind::pageNotLoaded}};
    const struct {
        const char* name;
        QSize size;
    } sizes[] = {{"smallest", AppWindow::kMinimumSize}, {"asked-for", AppWindow::kPreferredSize}};
    for (const auto& notice : notices) {
        for (const auto& size : sizes) {
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(notice.name, size.name).toStdString());
            AppWindow window;
            window.setRootViewController(lumacap_test::signInNoticeScreen(notice.kind));
            window.rootViewController()->pushViewController(lumacap_test::signInNoticeScreen(notice.kind), false);
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            window.resize(size.size);
            lumacap_test::spinFor(100);
            ASSERT_EQ(window.size(), size.size.boundedTo(window.maximumSize()).expandedTo(window.minimumSize()));

            const QStringList out = lumacap_test::notShownWhole(&window, &window);
            EXPECT_TRUE(out.isEmpty()) << out.join("; ").toStdString();
            auto* title = window.findChild<QLabel*>("titleLabel");
            ASSERT_NE(title, nullptr);
            const QString full = lumacap::Localized::landing_title();
            EXPECT_TRUE(title->text() == full ||
                        (title->text().endsWith(QChar(0x2026)) && full.startsWith(title->text().chopped(1))))
                << title->text().toStdString();
            EXPECT_LE(title->fontMetrics().horizontalAdvance(title->text()), title->contentsRect().width());
            lumacap_test::savePicture(&window, LUMACAP_PICTURE_DIR,
                                      QStringLiteral("sign-in-notice-%1-%2").arg(notice.name, size.name));
        }
    }
}

}  // namespace
