#include "Lumacap/UI/PlaceholderScreen.h"

#include <QLabel>
#include <QVBoxLayout>

#include "Lumacap/Foundation/Localized.h"

namespace lumacap {

PlaceholderScreen::PlaceholderScreen(const QString& screenName, const QString& className, QWidget* parent)
    : BaseViewController(parent), screenName_(screenName), className_(className) {
    // Each placeholder gets an object name carrying the class it stands for.
    setObjectName(QStringLiteral("placeholder-") + className);
    setNavigationTitle(screenName);
}

void PlaceholderScreen::viewDidLoad() {
    auto* layout = new QVBoxLayout(this);
    auto* name = new QLabel(screenName_, this);
    name->setObjectName(QStringLiteral("placeholderName"));
    // Both labels are plain text, so characters that look like markup show exactly as given.
    name->setTextFormat(Qt::PlainText);
    name->setAlignment(Qt::AlignCenter);
    auto* note = new QLabel(Localized::placeholder_note(className_), this);
    note->setObjectName(QStringLiteral("placeholderNote"));
    note->setTextFormat(Qt::PlainText);
    note->setAlignment(Qt::AlignCenter);
    note->setWordWrap(true);
    layout->addStretch(1);
    layout->addWidget(name);
    layout->addWidget(note);
    layout->addStretch(1);
}

}  // namespace lumacap
