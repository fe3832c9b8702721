/*
 * Lays out one menu row from left to right: an icon when one is given, a column with the title
 * and, if non-empty, a wrapped subtitle, then the disclosure mark. The subtitle sets the row's
 * size: with it, 14 px vertical margins and a 40 px icon; without it, 12 px and 24 px.
 * setDestructive later restyles the title and hides the mark. homeImage builds the resource path
 * from the name, for example ":/home/home_record.svg".
 */
#include "Lumacap/Screens/Home/MenuCell.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Lumacap/UI/AppStyle.h"

namespace lumacap {

MenuCell::MenuCell(const QString& title, const QString& subtitle, const QIcon& icon, QWidget* parent)
    : QWidget(parent), titleLabel_(new QLabel(this)), disclosure_(new QLabel(QStringLiteral("\u203A"), this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, subtitle.isEmpty() ? 12 : 14, 16, subtitle.isEmpty() ? 12 : 14);
    row->setSpacing(14);
    if (!icon.isNull()) {
        auto* picture = new QLabel(this);
        picture->setObjectName(QStringLiteral("iconView"));
        picture->setPixmap(icon.pixmap(subtitle.isEmpty() ? 24 : 40));
        row->addWidget(picture);
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    titleLabel_->setObjectName(QStringLiteral("titleLabel"));
    titleLabel_->setTextFormat(Qt::PlainText);
    titleLabel_->setText(title);
    // Only a row with a subtitle gives its title the menuTitle look; a lone title keeps the
    // default look.
    if (!subtitle.isEmpty()) setLook(titleLabel_, "menuTitle");
    texts->addWidget(titleLabel_);
    if (!subtitle.isEmpty()) {
        auto* detail = new QLabel(this);
        detail->setObjectName(QStringLiteral("subtitleLabel"));
        detail->setTextFormat(Qt::PlainText);
        detail->setText(subtitle);
        detail->setWordWrap(true);
        setLook(detail, "muted");
        texts->addWidget(detail);
    }
    row->addLayout(texts, 1);
    setLook(disclosure_, "menuDisclosure");
    row->addWidget(disclosure_);
}

void MenuCell::setDestructive() {
    setLook(titleLabel_, "destructive");
    disclosure_->hide();
}

// The name is put into the path as given, with no check that such a resource exists.
QIcon homeImage(const QString& name) { return QIcon(QStringLiteral(":/home/%1.svg").arg(name)); }

}  // namespace lumacap
