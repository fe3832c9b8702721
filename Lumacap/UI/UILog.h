// The screen shell's log: a screen the factory could not hand out as asked.
#pragma once

#include <QLoggingCategory>

namespace lumacap {

Q_DECLARE_LOGGING_CATEGORY(lcUi)

}  // namespace lumacap
