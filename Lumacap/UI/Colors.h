// The app's colours.
#pragma once

#include <cstdint>

#include <QColor>

namespace lumacap {

// 0xRRGGBB, opaque; bits above the 24th are ignored.
[[nodiscard]] QColor colorWithRgbValue(std::uint64_t rgbValue);
// The brand colour, #E91E63 (the session screen's stop button).
[[nodiscard]] QColor RavoRed();

}  // namespace lumacap
