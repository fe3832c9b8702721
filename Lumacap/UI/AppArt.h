// The art more than one screen shows: the app's mark and the navigation bar's picture buttons.
#pragma once

#include <QPixmap>
#include <QString>

class QBoxLayout;
class QToolButton;

namespace lumacap {

// The app's mark (its icon), `size` pixels square.
[[nodiscard]] QPixmap appMark(int size);
// Adds the app's mark (`markSize` pixels), and below it the app's name in `nameSize` pixels
// when that is not 0, centred in `layout`.
void addAppMark(QBoxLayout* layout, int markSize, int nameSize);
// A navigation-bar button showing the bundle image `image`; `toolTip` is also its accessible name.
[[nodiscard]] QToolButton* makeBarButton(const QString& objectName, const QString& image, const QString& toolTip);

}  // namespace lumacap
