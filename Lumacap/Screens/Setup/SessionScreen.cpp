#include "Lumacap/Screens/Setup/SessionScreen.h"

#include "Lumacap/UI/Storyboard.h"

#if LUMACAP_HAVE_SESSION_SCREEN
#include "Lumacap/Screens/Session/BroadcastViewController.h"
#else
#include "Lumacap/UI/PlaceholderScreen.h"
#endif

namespace lumacap {

std::unique_ptr<ViewController> makeSessionScreen(ParameterType type, std::shared_ptr<BroadcastParams> param) {
#if LUMACAP_HAVE_SESSION_SCREEN
    return Storyboard::getBroadcastViewController(type, std::move(param));
#else
    // Until the session family is built, the factory's stand-in holds the kind and the record.
    return Storyboard::getBroadcastViewController<PlaceholderSessionScreen>(type, std::move(param));
#endif
}

}  // namespace lumacap
