// The screen factory: a new screen per call, placeholders until a screen registers, the typed
// scenes and the web sign-in inside its own stack.
#include <gtest/gtest.h>

#include <QLabel>

#include "Lumacap/Foundation/SessionRequest.h"
#include "Lumacap/UI/PlaceholderScreen.h"
#include "Lumacap/UI/Storyboard.h"
#include "UiTestSupport.h"

namespace {

using lumacap::Scene;
using lumacap::Storyboard;

// An empty screen class with Q_OBJECT, so qobject_cast can tell the registered maker's screens
// apart. The moc include at the end of the file is needed for it.
class ChooserScreen : public lumacap::BaseViewController {
    Q_OBJECT
};

// Registers a maker for the test's duration and brings the placeholder back after.
struct Registration {
    Scene scene;
    Registration(Scene s, Storyboard::Maker maker) : scene(s) { Storyboard::registerScene(s, std::move(maker)); }
    // Registering an empty maker is what the test relies on to restore the placeholder.
    ~Registration() { Storyboard::registerScene(scene, {}); }
};

TEST(Storyboard, EveryGetterMakesANewScreenEachCall) {
    using Getter = std::unique_ptr<lumacap::ViewController> (*)();
    const struct {
        Scene scene;
        Getter getter;
    } getters[] = {
        {Scene::Landing, &Storyboard::getLandingViewController},
        {Scene::About, &Storyboard::getAboutViewController},
        {Scene::BroadcastParam, &Storyboard::getBroadcastParamViewController},
        {Scene::RecordParam, &Storyboard::getRecordParamViewController},
        {Scene::Recordings, &Storyboard::getRecordingsViewController},
        {Scene::Home, &Storyboard::getHomeViewController},
        {Scene::Login, &Storyboard::getLoginViewController},
        {Scene::Signup, &Storyboard::getSignupViewController},
    };
    for (const auto& g : getters) {
        // sceneInfo supplies the class name and screen name that the placeholder must report.
        const auto& info = lumacap::sceneInfo(g.scene);
        SCOPED_TRACE(info.className);
        auto first = g.getter();
        auto second = g.getter();
        ASSERT_TRUE(first && second);
        // Two calls must give two distinct objects.
        EXPECT_NE(first.get(), second.get());
        // Until its screen registers, the placeholder says which screen it stands for.
        auto* placeholder = qobject_cast<lumacap::PlaceholderScreen*>(first.get());
        ASSERT_TRUE(placeholder);
        EXPECT_EQ(placeholder->className(), info.className);
        EXPECT_EQ(placeholder->navigationTitle(), info.screenName());
        // The name label exists only once the view has loaded.
        placeholder->loadViewIfNeeded();
        EXPECT_EQ(placeholder->findChild<QLabel*>("placeholderName")->text(), info.screenName());
    }
}

TEST(Storyboard, RegisteredScreensReplaceThePlaceholders) {
    int made = 0;
    // made counts the maker's calls: two getter calls give 2, so the factory keeps no cached
    // screen.
    Registration registration(Scene::Picker, [&] {
        ++made;
        return std::make_unique<ChooserScreen>();
    });
    auto first = Storyboard::getPickerViewController<ChooserScreen>();
    auto second = Storyboard::getPickerViewController<ChooserScreen>();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(made, 2);
}

TEST(Storyboard, WebSignInComesInsideItsOwnNavigationStack) {
    // The getter must wrap the registered screen in a navigation stack that holds exactly it.
    Registration registration(Scene::WebLogin, [] { return std::make_unique<ChooserScreen>(); });
    auto nav = Storyboard::getWebLoginViewController();
    ASSERT_TRUE(nav);
    ASSERT_EQ(nav->viewControllers().size(), 1u);
    EXPECT_TRUE(qobject_cast<ChooserScreen*>(nav->topViewController()));
    // Each call makes a new stack with a new screen.
    EXPECT_NE(Storyboard::getWebLoginViewController()->topViewController(), nav->topViewController());
}

// What the session scene's maker was handed.
class SessionStandIn : public lumacap::BaseViewController {
    Q_OBJECT

public:
    // A copy of the request the maker received.
    lumacap::SessionRequest request;
};

TEST(Storyboard, SessionScreenSharesTheCallersSettingsAndTakesItsKindBeforeLoading) {
    using lumacap::ParameterType;
    using lumacap::SessionRequest;
    // Until the session screen registers, the placeholder stands for it.
    auto placeholder = Storyboard::getBroadcastViewController(SessionRequest{});
    ASSERT_TRUE(qobject_cast<lumacap::PlaceholderScreen*>(placeholder.get()));
    // The placeholder for the session scene reports "BroadcastViewController".
    EXPECT_EQ(qobject_cast<lumacap::PlaceholderScreen*>(placeholder.get())->className(), "BroadcastViewController");

    Storyboard::registerSessionScene([](const SessionRequest& request) {
        auto screen = std::make_unique<SessionStandIn>();
        screen->request = request;
        return screen;
    });
    // Runs at scope exit, even when an ASSERT leaves the test early, so later tests see the
    // placeholder again.
    struct Unregister {
        ~Unregister() { Storyboard::registerSessionScene({}); }
    } unregister;
    for (const ParameterType type : {ParameterType::record, ParameterType::broadcast}) {
        auto settings = std::make_shared<lumacap::BroadcastParams>();
        settings->title = "First";
        auto screen = Storyboard::getBroadcastViewController<SessionStandIn>(SessionRequest{type, settings});
        ASSERT_TRUE(screen);
        // The screen is created with its request but not loaded, so the kind is known before any
        // loading happens.
        EXPECT_FALSE(screen->isViewLoaded());
        EXPECT_EQ(screen->request.type, type);
        // The same pointer, so the settings are shared and not copied.
        EXPECT_EQ(screen->request.param.get(), settings.get());
        // One object: a later change on either side is seen by the other.
        settings->title = "Changed";
        screen->request.param->bitrateValue = 800000;
        EXPECT_EQ(screen->request.param->title, "Changed");
        EXPECT_EQ(settings->bitrateValue, 800000);
        // The 2 references are the test's settings and the screen's request. The temporary
        // SessionRequest is gone by now, and the factory kept no copy of it.
        EXPECT_EQ(settings.use_count(), 2);

        // A second screen from the same settings is still a new screen.
        auto other = Storyboard::getBroadcastViewController<SessionStandIn>(SessionRequest{type, settings});
        EXPECT_NE(other.get(), screen.get());
    }
}

}  // namespace

#include "StoryboardTest.moc"
