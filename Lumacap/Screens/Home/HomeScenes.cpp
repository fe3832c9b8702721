/*
 * Registers one factory per home-family scene with Storyboard; each call makes a fresh screen of
 * its type. This must run before any of these scenes is instantiated.
 */
#include "Lumacap/Screens/Home/HomeScenes.h"

#include "Lumacap/Screens/Home/AboutViewController.h"
#include "Lumacap/Screens/Home/GuideViewController.h"
#include "Lumacap/Screens/Home/HomeViewController.h"
#include "Lumacap/UI/Storyboard.h"

namespace lumacap {

void registerHomeScenes() {
    Storyboard::registerScene(Scene::Home, [] { return std::make_unique<HomeViewController>(); });
    Storyboard::registerScene(Scene::About, [] { return std::make_unique<AboutViewController>(); });
    Storyboard::registerScene(Scene::Guide, [] { return std::make_unique<GuideViewController>(); });
}

}  // namespace lumacap
