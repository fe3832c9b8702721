// The session screen's log: why a session could not start or ended badly.
#pragma once

#include <QLoggingCategory>

namespace lumacap {

Q_DECLARE_LOGGING_CATEGORY(lcSession)

}  // namespace lumacap
