// The pictures and button looks of the account screens.
#pragma once

#include <QPixmap>
#include <QString>

class QBoxLayout;

namespace lumacap {

// The app's mark (its icon), `size` pixels square.
[[nodiscard]] QPixmap appMark(int size);
// Adds the app's mark (`markSize` pixels), and below it the app's name in `nameSize` pixels
// when that is not 0, centred in `layout`.
void addAppMark(QBoxLayout* layout, int markSize, int nameSize);
// A filled button in the brand colour with corners of `radius` points.
[[nodiscard]] QString accountButtonStyle(int radius = 4);
// A plain button: text only, in the muted colour.
[[nodiscard]] QString accountLinkButtonStyle();

}  // namespace lumacap
