// The screen factory: one getter per screen the app makes in code, each returning a new screen
// that the caller owns. Screens are registered by scene when the app starts; a scene nobody has
// registered gives a placeholder that says which screen it stands for.
#pragma once

#include <functional>
#include <memory>

#include <QString>

#include "Lumacap/UI/BaseNavigationController.h"
#include "Lumacap/UI/ViewController.h"

namespace lumacap {

class PickerViewController;
class GamesViewController;
// The session's kind and settings, which only the set-up screens and the session screen read
// (Lumacap/Foundation/SessionRequest.h).
struct SessionRequest;

// The scenes, named after their storyboard and identifier (see sceneInfo).
enum class Scene {
    Landing,         // "Landing" / "landing"
    About,           // "About" / initial
    Picker,          // "Common" / "common_table_picker", PickerViewController
    BroadcastParam,  // "Broadcast" / initial, the broadcast set-up
    RecordParam,     // "Broadcast" / "record_params"
    Games,           // "Broadcast" / "choose_game", GamesViewController
    Recordings,      // "Recordings" / initial
    Home,            // "Main" / initial
    Login,           // "Landing" / "login"
    Signup,          // "Landing" / "signup"
    WebLogin,        // "Landing" / "web_login_nav": the web sign-in screen, inside its own stack
    Broadcast,       // "Broadcast" / "broadcast", BroadcastViewController (the session screen)
    Guide,           // "Broadcast" / "guide": the mirroring guide, shown in the session screen's guide area
};

struct SceneInfo {
    const char* storyboard;
    const char* identifier;          // empty: the storyboard's initial scene
    const char* className;           // the screen class of the scene
    const QString& (*screenName)();  // what the user sees there (a Localized text)
};
[[nodiscard]] const SceneInfo& sceneInfo(Scene scene);

class Storyboard {
public:
    using Maker = std::function<std::unique_ptr<ViewController>()>;

    // Makes `maker` the scene's screen (an empty one brings the placeholder back).
    static void registerScene(Scene scene, Maker maker);
    // A new screen of the scene.
    [[nodiscard]] static std::unique_ptr<ViewController> instantiate(Scene scene);

    [[nodiscard]] static std::unique_ptr<ViewController> getLandingViewController();
    [[nodiscard]] static std::unique_ptr<ViewController> getAboutViewController();
    [[nodiscard]] static std::unique_ptr<ViewController> getBroadcastParamViewController();
    [[nodiscard]] static std::unique_ptr<ViewController> getRecordParamViewController();
    [[nodiscard]] static std::unique_ptr<ViewController> getRecordingsViewController();
    [[nodiscard]] static std::unique_ptr<ViewController> getHomeViewController();
    [[nodiscard]] static std::unique_ptr<ViewController> getLoginViewController();
    [[nodiscard]] static std::unique_ptr<ViewController> getSignupViewController();
    [[nodiscard]] static std::unique_ptr<ViewController> getGuideViewController();
    // A navigation stack whose root is the web sign-in screen.
    [[nodiscard]] static std::unique_ptr<BaseNavigationController> getWebLoginViewController();

    // Typed scenes: the registered screen must be of the class (checked; a wrong class stops the
    // program as the programming error it is). Usable where the class is complete.
    template <class T = PickerViewController>
    [[nodiscard]] static std::unique_ptr<T> getPickerViewController() {
        return instantiateAs<T>(Scene::Picker);
    }
    template <class T = GamesViewController>
    [[nodiscard]] static std::unique_ptr<T> getGamesViewController() {
        return instantiateAs<T>(Scene::Games);
    }

    // The session screen for one session, made from the request before it loads; the request's
    // settings record is shared with the caller, not copied. The shell hands the request on.
    [[nodiscard]] static std::unique_ptr<ViewController> getBroadcastViewController(const SessionRequest& request);
    template <class T>
    [[nodiscard]] static std::unique_ptr<T> getBroadcastViewController(const SessionRequest& request) {
        return checkedAs<T>(Scene::Broadcast, getBroadcastViewController(request));
    }
    using SessionMaker = std::function<std::unique_ptr<ViewController>(const SessionRequest& request)>;
    // Makes `maker` the session scene's screen (an empty one brings the placeholder back).
    static void registerSessionScene(SessionMaker maker);

    template <class T>
    [[nodiscard]] static std::unique_ptr<T> instantiateAs(Scene scene) {
        return checkedAs<T>(scene, instantiate(scene));
    }

private:
    template <class T>
    [[nodiscard]] static std::unique_ptr<T> checkedAs(Scene scene, std::unique_ptr<ViewController> screen) {
        T* typed = qobject_cast<T*>(screen.get());
        if (!typed) wrongClass(scene, screen.get());
        screen.release();
        return std::unique_ptr<T>(typed);
    }

    [[noreturn]] static void wrongClass(Scene scene, const ViewController* screen);
};

}  // namespace lumacap
