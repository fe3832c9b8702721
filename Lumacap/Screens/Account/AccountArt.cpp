/*
 * Builds the Qt style sheets of the account screens' buttons: a filled button in RavoRed with
 * white bold text, darker(130) while pressed and outlined in white when focused, and a transparent
 * text-only button in a muted grey that turns white while pressed.
 */
#include "Lumacap/Screens/Account/AccountArt.h"

#include "Lumacap/UI/Colors.h"

namespace lumacap {

QString accountButtonStyle(int radius) {
    const QColor red = RavoRed();
    return QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: %2px;"
                          " font-weight: bold; padding: 8px 16px; }"
                          "QPushButton:pressed { background: %3; }"
                          "QPushButton:focus { outline: none; border: 1px solid white; }")
        .arg(red.name())
        .arg(radius)
        .arg(red.darker(130).name());
}

QString accountLinkButtonStyle() {
    return QStringLiteral("QPushButton { background: transparent; color: #8e8e93; border: none; padding: 8px; }"
                          "QPushButton:pressed { color: white; }");
}

}  // namespace lumacap
