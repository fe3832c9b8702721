#include "Platform/Desktop/PlatformLog.h"

namespace platform {

Q_LOGGING_CATEGORY(lcPlatform, "lumacap.platform")

}  // namespace platform
