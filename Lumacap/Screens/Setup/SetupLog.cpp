/*
 * Defines the log category the set-up screens write to, named "lumacap.setup".
 */
#include "Lumacap/Screens/Setup/SetupLog.h"

namespace lumacap {

Q_LOGGING_CATEGORY(lcSetup, "lumacap.setup")

}  // namespace lumacap
