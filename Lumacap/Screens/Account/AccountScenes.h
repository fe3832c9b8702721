// Puts the account screens into the screen factory: the forms and the landing scene, and (from
// the web sign-in's own library) the web sign-in.
#pragma once

namespace lumacap {

void registerAccountScenes();
void registerWebLoginScene();

}  // namespace lumacap
