/*
 * Turns a packed 0xRRGGBB value into an opaque colour, and gives the brand colour.
 */
#include "Lumacap/UI/Colors.h"

namespace lumacap {

QColor colorWithRgbValue(std::uint64_t rgbValue) {
    return QColor::fromRgb(static_cast<QRgb>(rgbValue & 0xFFFFFF) | 0xFF000000u);
}

QColor RavoRed() { return QColor(233, 30, 99); }

}  // namespace lumacap
