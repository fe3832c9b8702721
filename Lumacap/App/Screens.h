// Puts the app's screens into the screen factory; scenes left out show their placeholder.
#pragma once

namespace lumacap {

void registerScreens();

}  // namespace lumacap
