/*
 * Registers factories for the login, sign-up and landing scenes with Storyboard; each factory call
 * makes a new screen with no parent. This must run before those scenes are asked for.
 */
#include "Lumacap/Screens/Account/AccountScenes.h"

#include "Lumacap/Screens/Account/LandingViewController.h"
#include "Lumacap/Screens/Account/LoginViewController.h"
#include "Lumacap/UI/Storyboard.h"

namespace lumacap {

void registerAccountScenes() {
    Storyboard::registerScene(Scene::Login, [] { return std::make_unique<LoginViewController>(); });
    Storyboard::registerScene(Scene::Signup, [] { return std::make_unique<SignupViewController>(); });
    Storyboard::registerScene(Scene::Landing, [] { return std::make_unique<LandingViewController>(); });
}

}  // namespace lumacap
