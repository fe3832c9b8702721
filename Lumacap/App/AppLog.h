// The program's own log: what the launch could not set up (the configuration, crash reports).
#pragma once

#include <QLoggingCategory>

namespace lumacap {

Q_DECLARE_LOGGING_CATEGORY(lcApp)

}  // namespace lumacap
