#include "Lumacap/Screens/Account/AccountArt.h"

#include <QBoxLayout>
#include <QIcon>
#include <QLabel>

#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/UI/Colors.h"
#include "Lumacap/UI/FittingPicture.h"

namespace lumacap {

QPixmap appMark(int size) { return QIcon(QStringLiteral(":/account/lumacap_mark.svg")).pixmap(size, size); }

void addAppMark(QBoxLayout* layout, int markSize, int nameSize) {
    // Smaller in a small window, so the form under it stays in view.
    auto* mark = new FittingPicture(QIcon(QStringLiteral(":/account/lumacap_mark.svg")), QSize(markSize, markSize));
    mark->setObjectName(QStringLiteral("logoView"));
    layout->addWidget(mark);
    if (nameSize <= 0) return;
    auto* name = new QLabel(Localized::product_name());
    name->setAlignment(Qt::AlignCenter);
    name->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: bold;").arg(nameSize));
    layout->addWidget(name);
}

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
