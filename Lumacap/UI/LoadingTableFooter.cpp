/*
 * Builds the list footer: a spinner above a WrappingButton, a flat push button whose title is
 * drawn by a word-wrapping child label so that layouts can give the button the height its width
 * needs. The button's height for a width is the label's height at that width less the padding,
 * plus the padding above and below. The footer stops the spinner when the program hides it.
 */
#include "Lumacap/UI/LoadingTableFooter.h"

#include <QHideEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace lumacap {

namespace {

constexpr int kTitlePadding = 12;

}  // namespace

WrappingButton::WrappingButton(QWidget* parent) : QPushButton(parent), label_(new QLabel(this)) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignCenter);
    // Clicks on the title pass through the label to the button beneath it.
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kTitlePadding, kTitlePadding, kTitlePadding, kTitlePadding);
    layout->addWidget(label_);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrappingButton::setTitle(const QString& title) {
    label_->setText(title);
    updateGeometry();
}

QString WrappingButton::title() const { return label_->text(); }

int WrappingButton::heightForWidth(int width) const {
    // At a width of 320 the label wraps within 296 pixels, and the button adds 24 to the label's
    // height.
    return label_->heightForWidth(width - 2 * kTitlePadding) + 2 * kTitlePadding;
}

QSize WrappingButton::sizeHint() const {
    const int width = 320;
    return {width, heightForWidth(width)};
}

// The minimum width is just the padding; the minimum height is the one the title needs at 200
// pixels wide.
QSize WrappingButton::minimumSizeHint() const { return {2 * kTitlePadding, heightForWidth(200)}; }

LoadingTableFooter::LoadingTableFooter(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("loadingTableFooter"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    loadingView_ = new BusyIndicator(BusyIndicator::Style::Medium, this);
    loadingView_->setObjectName(QStringLiteral("loadingView"));
    noFoundButton_ = new WrappingButton(this);
    noFoundButton_->setObjectName(QStringLiteral("noFoundButton"));
    layout->addWidget(loadingView_, 0, Qt::AlignHCenter);
    layout->addWidget(noFoundButton_);
}

void LoadingTableFooter::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A spontaneous hide, such as a minimised window, leaves the spinner running; the QPointer
    // check covers a spinner that a screen has deleted.
    if (!event->spontaneous() && loadingView_) loadingView_->stopAnimating();
}

}  // namespace lumacap
