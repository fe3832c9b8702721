// Version texts compared part by part ("1.10" is newer than "1.9").
#pragma once

#include <QString>

namespace lumacap {

// Negative, zero or positive as `a` is older than, the same as or newer than `b`. Parts are
// split at "." and compared as whole numbers when both are digits, else as text; a missing part
// counts as 0 ("1.2" equals "1.2.0").
[[nodiscard]] int compareVersions(const QString& a, const QString& b);

}  // namespace lumacap
