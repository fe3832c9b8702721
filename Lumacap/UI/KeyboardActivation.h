// Return and Enter press the button that has the keyboard, on every screen (Qt's own buttons
// take only Space outside dialogs), so a person can go through the app with Tab, Return and
// Escape alone.
#pragma once

class QApplication;

namespace lumacap {

// Once per application; later calls do nothing.
void installKeyboardActivation(QApplication& app);

}  // namespace lumacap
