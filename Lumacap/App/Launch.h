// What the program does once its application object exists: the media kit's lines into Qt's
// log, the app's names and look, the service configuration (its absence told in the window), the
// screens put into the factory, the delegate made and launched. The program's entry and the
// tests of whole journeys share it.
#pragma once

#include <memory>

namespace lumacap {

class AppDelegate;

[[nodiscard]] std::unique_ptr<AppDelegate> launchApp();

}  // namespace lumacap
