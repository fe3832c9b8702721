// The landing scene: sign-in makes the home screen the window's only screen; the other button
// fades the window out and then ends the app through the event loop; the notice wraps.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTest>

#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Screens/Account/LandingViewController.h"
#include "Lumacap/Screens/Home/HomeScenes.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/Storyboard.h"
#include "ScreenTestSupport.h"

namespace {

using lumacap::LandingViewController;
using lumacap_test::waitFor;

// Records the end of the app instead of leaving the test program's event loop.
class RecordingLanding : public LandingViewController {
public:
    // Counts endApp calls so the test sees the app end without the test program quitting.
    int ends = 0;

protected:
    void endApp() override { ++ends; }
};

class LandingTest : public testing::Test {
protected:
    // Starts signed out with the landing screen as the window's root. The cast fails the test if
    // the top screen is not the recording subclass.
    void SetUp() override {
        lumacap::setServiceConfiguration(lumacap_test::screenTestConfiguration());
        lumacap::AccountStore::clearAccount();
        delegate_.appWindow().setRootViewController(std::make_unique<RecordingLanding>());
        delegate_.appWindow().show();
        lumacap_test::spinFor(20);
        screen_ = dynamic_cast<RecordingLanding*>(delegate_.appWindow().rootViewController()->topViewController());
        ASSERT_NE(screen_, nullptr);
    }
    // Clears the Home scene that the sign-in test registers, so other tests run without one.
    void TearDown() override { lumacap::Storyboard::registerScene(lumacap::Scene::Home, {}); }

    lumacap_test::TestAppDelegate delegate_;
    RecordingLanding* screen_ = nullptr;
};

TEST_F(LandingTest, SignInMakesTheHomeScreenTheOnlyScreen) {
    // The Home scenes must be registered for sign-in to build the home screen. A count of one
    // shows the landing screen was replaced, not covered.
    lumacap::registerHomeScenes();
    QTest::mouseClick(screen_->signinButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] {
        auto* root = delegate_.appWindow().rootViewController();
        return root && root->topViewController() && root->topViewController()->objectName() == "HomeViewController";
    }));
    EXPECT_EQ(delegate_.appWindow().rootViewController()->viewControllers().size(), 1u);
}

TEST_F(LandingTest, TheOtherButtonFadesTheWindowOutThenEndsTheApp) {
    QTest::mouseClick(screen_->signupButton(), Qt::LeftButton);
    auto* fade = delegate_.appWindow().findChild<QPropertyAnimation*>("landingFade");
    ASSERT_NE(fade, nullptr);
    EXPECT_EQ(fade->duration(), LandingViewController::kFadeMilliseconds);
    // Checked right after the click: the end waits for the fade to finish, by which time the
    // window's opacity is 0.
    EXPECT_EQ(screen_->ends, 0);  // not before the fade has run
    ASSERT_TRUE(waitFor([&] { return screen_->ends == 1; }, 3000));
    EXPECT_DOUBLE_EQ(delegate_.appWindow().windowOpacity(), 0.0);
}

TEST_F(LandingTest, WithoutAWindowNeitherButtonDoesAnything) {
    LandingViewController alone;
    alone.loadViewIfNeeded();
    // With no app delegate there is no window to act on, so both actions must leave the top screen
    // unchanged and start no fade. The delegate is put back afterwards for later tests.
    lumacap::Application::setAppDelegate(nullptr);
    alone.signinClicked();
    alone.signupAction();
    EXPECT_EQ(delegate_.appWindow().rootViewController()->topViewController(), screen_);
    EXPECT_EQ(delegate_.appWindow().findChild<QPropertyAnimation*>("landingFade"), nullptr);
    lumacap::Application::setAppDelegate(&delegate_);
}

TEST_F(LandingTest, TheNoticeWrapsAndThePicture) {
    EXPECT_EQ(screen_->titleLabel()->text(), lumacap::Localized::recordings_attention());
    EXPECT_TRUE(screen_->titleLabel()->wordWrap());
    EXPECT_EQ(screen_->navigationTitle(), QString());
    lumacap::applyAppStyle(*qApp);
    lumacap_test::spinFor(20);
    lumacap_test::savePicture(&delegate_.appWindow(), LUMACAP_PICTURE_DIR, "landing");
    // A height above three lines of its font shows the notice wrapped within the window's width.
    EXPECT_GT(screen_->titleLabel()->height(), 3 * screen_->titleLabel()->fontMetrics().height());
}

}  // namespace
