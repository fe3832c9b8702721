// The app's colours.
#pragma once

#include <cstdint>

#include <QColor>

namespace lumacap {

// 0xRRGGBB, opaque; bits above the 24th are ignored.
[[nodiscard]] QColor colorWithRgbValue(std::uint64_t rgbValue);
// The brand colour, #E91E63 (the palette's highlight; the style sheet, resources/style.qss, writes it
// out for the session screen's stop button and the other brand-coloured controls).
[[nodiscard]] QColor RavoRed();

}  // namespace lumacap
