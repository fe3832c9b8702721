// Puts the home and about screens into the screen factory.
#pragma once

namespace lumacap {

void registerHomeScenes();

}  // namespace lumacap
