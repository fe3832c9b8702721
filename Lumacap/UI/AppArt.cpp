#include "Lumacap/UI/AppArt.h"

#include <QBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QToolButton>

#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/UI/BundleResources.h"
#include "Lumacap/UI/FittingPicture.h"

namespace lumacap {

namespace {

QIcon markIcon() { return QIcon(QStringLiteral(":/bundle/images/lumacap_mark.svg")); }

}  // namespace

QPixmap appMark(int size) { return markIcon().pixmap(size, size); }

void addAppMark(QBoxLayout* layout, int markSize, int nameSize) {
    // Smaller in a small window, so the form under it stays in view.
    auto* mark = new FittingPicture(markIcon(), QSize(markSize, markSize));
    mark->setObjectName(QStringLiteral("logoView"));
    layout->addWidget(mark);
    if (nameSize <= 0) return;
    auto* name = new QLabel(Localized::product_name());
    name->setAlignment(Qt::AlignCenter);
    name->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: bold;").arg(nameSize));
    layout->addWidget(name);
}

QToolButton* makeBarButton(const QString& objectName, const QString& image, const QString& toolTip) {
    auto* button = new QToolButton;
    button->setObjectName(objectName);
    // Drawn at twice its shown size, so it stays sharp on a high-density screen.
    button->setIcon(QIcon(bundleImage(image, QSize(48, 48))));
    button->setIconSize(QSize(24, 24));
    button->setAutoRaise(true);
    button->setToolTip(toolTip);
    button->setAccessibleName(toolTip);
    return button;
}

}  // namespace lumacap
