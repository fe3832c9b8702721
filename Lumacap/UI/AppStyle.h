// The app's look: the Fusion style with a dark palette and the brand colour as highlight, and
// Return pressing the focused button (KeyboardActivation.h).
#pragma once

class QApplication;

namespace lumacap {

void applyAppStyle(QApplication& app);

}  // namespace lumacap
