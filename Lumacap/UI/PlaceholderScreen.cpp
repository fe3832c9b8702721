#include "Lumacap/UI/PlaceholderScreen.h"

#include <QLabel>
#include <QVBoxLayout>

namespace lumacap {

PlaceholderScreen::PlaceholderScreen(const QString& screenName, const QString& className, QWidget* parent)
    : BaseViewController(parent), screenName_(screenName), className_(className) {
    setObjectName(QStringLiteral("placeholder-") + className);
    setNavigationTitle(screenName);
}

void PlaceholderScreen::viewDidLoad() {
    auto* layout = new QVBoxLayout(this);
    auto* name = new QLabel(screenName_, this);
    name->setObjectName(QStringLiteral("placeholderName"));
    name->setTextFormat(Qt::PlainText);
    name->setAlignment(Qt::AlignCenter);
    name->setStyleSheet(QStringLiteral("color: white; font-size: 22px; font-weight: bold;"));
    auto* note = new QLabel(tr("%1 will be here.").arg(className_), this);
    note->setTextFormat(Qt::PlainText);
    note->setAlignment(Qt::AlignCenter);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: #8e8e93; font-size: 14px;"));
    layout->addStretch(1);
    layout->addWidget(name);
    layout->addWidget(note);
    layout->addStretch(1);
}

}  // namespace lumacap
