// The button looks of the account screens.
#pragma once

#include <QString>

namespace lumacap {

// A filled button in the brand colour with corners of `radius` points.
[[nodiscard]] QString accountButtonStyle(int radius = 4);
// A plain button: text only, in the muted colour.
[[nodiscard]] QString accountLinkButtonStyle();

}  // namespace lumacap
