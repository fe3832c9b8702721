// The app's look: the Fusion style with a dark palette and the brand colour as highlight, and
// Return pressing the focused button (KeyboardActivation.h). The colours the screens show are the
// app's style sheet's (resources/style.qss), which the window applies to everything in it.
#pragma once

class QApplication;
class QPalette;
class QString;
class QWidget;

namespace lumacap {

void applyAppStyle(QApplication& app);

// The session screen's darker palette on `base`: grey window and buttons, white texts.
[[nodiscard]] QPalette sessionPalette(QPalette base);

// The app's style sheet.
[[nodiscard]] const QString& appStyleSheet();

// Gives `widget` the style sheet's look named `look` (its "look" property), for widgets whose
// object names others share; a widget already shown takes it at once.
void setLook(QWidget* widget, const char* look);

}  // namespace lumacap
