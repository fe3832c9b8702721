// The set-up screens' log: why the settings fell back to their built-in choices.
#pragma once

#include <QLoggingCategory>

namespace lumacap {

Q_DECLARE_LOGGING_CATEGORY(lcSetup)

}  // namespace lumacap
