#include "Lumacap/App/AppLog.h"

namespace lumacap {

Q_LOGGING_CATEGORY(lcApp, "lumacap.app")

}  // namespace lumacap
