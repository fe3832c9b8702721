/*
 * Sets the application's style, palette and keyboard activation, and serves the style sheet and
 * the "look" property that the sheet selects on. applyAppStyle acts on the whole QApplication.
 * appStyleSheet reads the sheet once and caches it. setLook changes a property the sheet matches,
 * then polishes the widget again so the change shows.
 */
#include "Lumacap/UI/AppStyle.h"

#include <QApplication>
#include <QFile>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include "Lumacap/UI/BundleResources.h"
#include "Lumacap/UI/Colors.h"
#include "Lumacap/UI/KeyboardActivation.h"

namespace lumacap {

void applyAppStyle(QApplication& app) {
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette;
    const QColor window(0x12, 0x12, 0x14);
    const QColor base(0x1c, 0x1c, 0x1e);
    const QColor text(Qt::white);
    const QColor muted(0x8e, 0x8e, 0x93);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    // Alternating rows use the window colour rather than a second shade of base.
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::PlaceholderText, muted);
    palette.setColor(QPalette::Button, QColor(0x2c, 0x2c, 0x2e));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Highlight, RavoRed());
    palette.setColor(QPalette::HighlightedText, text);
    palette.setColor(QPalette::Link, RavoRed().lighter(130));
    // Disabled texts in these three roles get the same muted grey as placeholders.
    palette.setColor(QPalette::Disabled, QPalette::Text, muted);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, muted);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, muted);
    app.setPalette(palette);
    installKeyboardActivation(app);
}

QPalette sessionPalette(QPalette base) {
    base.setColor(QPalette::Window, QColor(0x21, 0x21, 0x21));
    base.setColor(QPalette::WindowText, Qt::white);
    base.setColor(QPalette::Button, QColor(0x42, 0x42, 0x42));
    base.setColor(QPalette::ButtonText, Qt::white);
    return base;
}

const QString& appStyleSheet() {
    // A static local is built on the first call, which the language makes thread-safe, and is then
    // shared.
    static const QString sheet = [] {
        QFile file(bundlePathForResource(QStringLiteral("style"), QStringLiteral("qss")));
        // A missing or unreadable file gives an empty sheet, which is cached like a real one, so
        // the file is never read again.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }();
    return sheet;
}

void setLook(QWidget* widget, const char* look) {
    widget->setProperty("look", QString::fromLatin1(look));
    // A property selector is matched when the widget is polished: polish it again.
    if (widget->testAttribute(Qt::WA_WState_Polished)) {
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    }
}

}  // namespace lumacap
