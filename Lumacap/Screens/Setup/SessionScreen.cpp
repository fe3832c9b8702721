/*
 * Passes the session type and the shared settings record on to the screen factory, which builds
 * the session screen.
 */
#include "Lumacap/Screens/Setup/SessionScreen.h"

#include "Lumacap/Screens/Session/BroadcastViewController.h"
#include "Lumacap/UI/Storyboard.h"

namespace lumacap {

std::unique_ptr<ViewController> makeSessionScreen(ParameterType type, std::shared_ptr<BroadcastParams> param) {
    return Storyboard::getBroadcastViewController(type, std::move(param));
}

}  // namespace lumacap
