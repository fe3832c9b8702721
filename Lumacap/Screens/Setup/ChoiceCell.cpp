/*
 * Builds one row of the choice lists: a fixed-size square image, a stretching plain-text title and
 * a narrow checkmark label on the right. The checkmark is stored as the accessory label's text,
 * and hasCheckmark reads it back from that text.
 */
#include "Lumacap/Screens/Setup/ChoiceCell.h"

#include <QHBoxLayout>
#include <QLabel>

#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/ViewHelpers.h"

namespace lumacap {

ChoiceCell::ChoiceCell(const char* identifier, int imageSize, qreal imageCornerRadius, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QString::fromUtf8(identifier));
    // The row's height leaves 10 pixels above and below the image; a 36-pixel image gives 56.
    setMinimumHeight(imageSize + 20);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 6, 16, 6);
    layout->setSpacing(12);
    imageView_ = new QLabel(this);
    imageView_->setObjectName(QStringLiteral("imageView"));
    imageView_->setFixedSize(imageSize, imageSize);
    imageView_->setScaledContents(true);
    // Rounded corners only for a positive radius.
    if (imageCornerRadius > 0) radius(imageView_, imageCornerRadius);
    textLabel_ = new QLabel(this);
    textLabel_->setObjectName(QStringLiteral("textLabel"));
    textLabel_->setTextFormat(Qt::PlainText);
    accessory_ = new QLabel(this);
    accessory_->setObjectName(QStringLiteral("accessoryView"));
    accessory_->setTextFormat(Qt::PlainText);
    setLook(accessory_, "checkmark");
    accessory_->setFixedWidth(20);
    layout->addWidget(imageView_);
    // Only the title stretches, so the image and checkmark keep their widths.
    layout->addWidget(textLabel_, 1);
    layout->addWidget(accessory_);
}

// The mark is a character in the label, so hasCheckmark can test for empty text.
void ChoiceCell::setAccessoryCheckmark(bool on) { accessory_->setText(on ? QStringLiteral("\u2713") : QString()); }

bool ChoiceCell::hasCheckmark() const { return !accessory_->text().isEmpty(); }

}  // namespace lumacap
