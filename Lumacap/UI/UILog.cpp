/*
 * Defines the lumacap.ui log category the screen factory's errors go to.
 */
#include "Lumacap/UI/UILog.h"

namespace lumacap {

Q_LOGGING_CATEGORY(lcUi, "lumacap.ui")

}  // namespace lumacap
