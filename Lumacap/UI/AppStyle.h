// The app's look: the Fusion style with a dark palette and the brand colour as highlight.
#pragma once

class QApplication;

namespace lumacap {

void applyAppStyle(QApplication& app);

}  // namespace lumacap
