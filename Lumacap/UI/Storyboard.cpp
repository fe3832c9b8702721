/*
 * Maps each Scene to its row in the table below and to a maker registered at run time. instantiate
 * and the session getter call the registered maker; when there is none, or it returns null, they
 * build a PlaceholderScreen from the scene's localized name and class name. The makers live in
 * function-local statics, so registering and instantiating share one table per process. The typed
 * getters in the header cast the result and end the program through wrongClass when it is of
 * another class.
 */
#include "Lumacap/UI/Storyboard.h"

#include <array>
#include <cstdlib>

#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/UI/PlaceholderScreen.h"
#include "Lumacap/UI/UILog.h"

namespace lumacap {

namespace {

// Scene::Guide must stay the enum's last value, because the count is its value plus one: 13 with
// Guide at 12.
constexpr std::size_t kSceneCount = static_cast<std::size_t>(Scene::Guide) + 1;

// Rows are indexed by the Scene's value, so their order must follow the enum's; for example,
// Scene::Picker, value 2, reads the third row.
constexpr std::array<SceneInfo, kSceneCount> kScenes{{
    {"Landing", "landing", "LandingViewController", &Localized::scene_landing},
    {"About", "", "AboutViewController", &Localized::scene_about},
    {"Common", "common_table_picker", "PickerViewController", &Localized::scene_picker},
    {"Broadcast", "", "BroadcastPrepareViewController", &Localized::scene_broadcast_setup},
    {"Broadcast", "record_params", "RecordPrepareViewController", &Localized::scene_record_setup},
    {"Broadcast", "choose_game", "GamesViewController", &Localized::scene_games},
    {"Recordings", "", "RecordingsViewController", &Localized::scene_recordings},
    {"Main", "", "HomeViewController", &Localized::scene_home},
    {"Landing", "login", "LoginViewController", &Localized::scene_login},
    {"Landing", "signup", "SignupViewController", &Localized::scene_signup},
    {"Landing", "web_login_nav", "WebLoginViewController", &Localized::scene_web_login},
    {"Broadcast", "broadcast", "BroadcastViewController", &Localized::scene_session},
    {"Broadcast", "guide", "GuideViewController", &Localized::scene_guide},
}};

// The table is built on first use, so it exists whenever a registration or lookup first reaches
// it; an empty entry means no maker.
std::array<Storyboard::Maker, kSceneCount>& makers() {
    static std::array<Storyboard::Maker, kSceneCount> table;
    return table;
}

std::size_t indexOf(Scene scene) { return static_cast<std::size_t>(scene); }

Storyboard::SessionMaker& sessionMaker() {
    static Storyboard::SessionMaker maker;
    return maker;
}

std::unique_ptr<ViewController> placeholder(Scene scene) {
    const SceneInfo& info = sceneInfo(scene);
    return std::make_unique<PlaceholderScreen>(info.screenName(), QString::fromUtf8(info.className));
}

}  // namespace

const SceneInfo& sceneInfo(Scene scene) { return kScenes.at(indexOf(scene)); }

// at() throws std::out_of_range for a value outside the enum, as does every lookup in this file.
void Storyboard::registerScene(Scene scene, Maker maker) { makers().at(indexOf(scene)) = std::move(maker); }

std::unique_ptr<ViewController> Storyboard::instantiate(Scene scene) {
    const Maker& maker = makers().at(indexOf(scene));
    // A registered maker that returns null falls through to the placeholder too.
    if (maker)
        if (auto screen = maker()) return screen;
    return placeholder(scene);
}

void Storyboard::registerSessionScene(SessionMaker maker) { sessionMaker() = std::move(maker); }

std::unique_ptr<ViewController> Storyboard::getBroadcastViewController(const SessionRequest& request) {
    if (const SessionMaker& maker = sessionMaker())
        if (auto screen = maker(request)) return screen;
    return placeholder(Scene::Broadcast);
}

// Logs the expected class beside the one received ("nothing" when the screen is null), then
// aborts; it never returns.
void Storyboard::wrongClass(Scene scene, const ViewController* screen) {
    qCCritical(lcUi, "screen factory: scene \"%s\" of storyboard \"%s\" is a %s, not a %s", sceneInfo(scene).identifier,
               sceneInfo(scene).storyboard, screen ? screen->metaObject()->className() : "nothing",
               sceneInfo(scene).className);
    std::abort();
}

std::unique_ptr<ViewController> Storyboard::getLandingViewController() { return instantiate(Scene::Landing); }
std::unique_ptr<ViewController> Storyboard::getAboutViewController() { return instantiate(Scene::About); }
std::unique_ptr<ViewController> Storyboard::getBroadcastParamViewController() {
    return instantiate(Scene::BroadcastParam);
}
std::unique_ptr<ViewController> Storyboard::getRecordParamViewController() { return instantiate(Scene::RecordParam); }
std::unique_ptr<ViewController> Storyboard::getRecordingsViewController() { return instantiate(Scene::Recordings); }
std::unique_ptr<ViewController> Storyboard::getHomeViewController() { return instantiate(Scene::Home); }
std::unique_ptr<ViewController> Storyboard::getLoginViewController() { return instantiate(Scene::Login); }
std::unique_ptr<ViewController> Storyboard::getSignupViewController() { return instantiate(Scene::Signup); }

std::unique_ptr<ViewController> Storyboard::getGuideViewController() { return instantiate(Scene::Guide); }

// The WebLogin screen, registered or placeholder, becomes the root of a new navigation stack.
std::unique_ptr<BaseNavigationController> Storyboard::getWebLoginViewController() {
    return std::make_unique<BaseNavigationController>(instantiate(Scene::WebLogin));
}

}  // namespace lumacap
