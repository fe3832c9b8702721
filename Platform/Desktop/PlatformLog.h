// The desktop stand-ins' log: why a platform service (stored settings, secrets, notifications,
// the realtime database) could not do what was asked.
#pragma once

#include <QLoggingCategory>

namespace platform {

Q_DECLARE_LOGGING_CATEGORY(lcPlatform)

}  // namespace platform
