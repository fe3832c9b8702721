/*
 * A child widget that covers its view with a centred box holding a spinner, an optional custom
 * view and a wrapping label, faded in and out through an opacity effect. shown_ is the state last
 * asked for; during a fade-out it is already false while the widget is still visible.
 * finishHiding, run when a fade-out ends or at once without animation, hides the widget, stops the
 * spinner, emits wasHidden and deletes the overlay when removeOnHide_ is set. An event filter on
 * the view keeps the overlay the view's size.
 */
#include "Lumacap/UI/ProgressOverlay.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QTimer>
#include <QVBoxLayout>

#include "Lumacap/UI/BusyIndicator.h"

namespace lumacap {

namespace {

constexpr int kFadeMs = 200;

}  // namespace

ProgressOverlay::ProgressOverlay(QWidget* view) : QWidget(view) {
    setObjectName(QStringLiteral("progressOverlay"));
    setGeometry(view->rect());
    view->installEventFilter(this);

    box_ = new QWidget(this);
    box_->setObjectName(QStringLiteral("overlayBox"));
    box_->setAttribute(Qt::WA_StyledBackground);
    boxLayout_ = new QVBoxLayout(box_);
    boxLayout_->setContentsMargins(20, 20, 20, 20);
    boxLayout_->setSpacing(12);
    spinner_ = new BusyIndicator(BusyIndicator::Style::Large, box_);
    label_ = new QLabel(box_);
    label_->setObjectName(QStringLiteral("overlayLabel"));
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignCenter);
    label_->hide();
    boxLayout_->addWidget(spinner_, 0, Qt::AlignHCenter);
    boxLayout_->addWidget(label_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(box_, 0, Qt::AlignCenter);

    opacity_ = new QGraphicsOpacityEffect(this);
    // Starting at 0 lets the first animated show fade in from nothing.
    opacity_->setOpacity(0.0);
    setGraphicsEffect(opacity_);
    fade_ = new QPropertyAnimation(opacity_, "opacity", this);
    fade_->setDuration(kFadeMs);
    connect(fade_, &QPropertyAnimation::finished, this, [this] {
        // A finished fade-in leaves shown_ set and does nothing; only a finished fade-out
        // completes the hide.
        if (!shown_) finishHiding();
    });
    hideTimer_ = new QTimer(this);
    hideTimer_->setSingleShot(true);

    updateMode();
    QWidget::hide();
}

ProgressOverlay* ProgressOverlay::showOverlayAddedTo(QWidget* view, bool animated) {
    auto* overlay = new ProgressOverlay(view);
    overlay->showAnimated(animated);
    return overlay;
}

void ProgressOverlay::setMode(Mode mode) {
    mode_ = mode;
    updateMode();
}

void ProgressOverlay::updateMode() {
    // The spinner turns only while the overlay is shown.
    const bool spin = mode_ == Mode::Indeterminate;
    if (spin && shown_)
        spinner_->startAnimating();
    else
        spinner_->stopAnimating();
    spinner_->setVisible(spin);
    if (customView_) customView_->setVisible(mode_ == Mode::CustomView);
}

void ProgressOverlay::setLabelText(const QString& text) {
    label_->setText(text);
    label_->setVisible(!text.isEmpty());
    fitLabel();
}

void ProgressOverlay::fitLabel() {
    // A wrapping label asks for little width: give it one line's width, up to most of the view.
    const int widest = std::max(80, width() * 4 / 5 - 40);
    // On a 500-pixel overlay the cap is 360: text 200 pixels wide gets 202 and stays on one line,
    // while longer text wraps at 360. Below a width of 150 the floor of 80 applies.
    label_->setMinimumWidth(std::min(label_->fontMetrics().horizontalAdvance(label_->text()) + 2, widest));
}

QString ProgressOverlay::labelText() const { return label_->text(); }

void ProgressOverlay::setDimBackground(bool dim) {
    dim_ = dim;
    update();
}

void ProgressOverlay::setCustomView(QWidget* view) {
    if (customView_ == view) return;
    // The previous custom view is deleted; passing null only removes it. Index 1 puts the new view
    // between the spinner and the label.
    delete customView_.data();
    customView_ = view;
    if (view) boxLayout_->insertWidget(1, view, 0, Qt::AlignHCenter);
    updateMode();
}

void ProgressOverlay::showAnimated(bool animated) {
    // Cancelling a pending delayed hide lets a new show win over an earlier hideAnimated with a
    // delay.
    hideTimer_->stop();
    shown_ = true;
    setGeometry(parentWidget()->rect());
    fitLabel();
    raise();
    updateMode();
    QWidget::show();
    fade_->stop();
    if (animated) {
        // Starting from the current opacity lets a show during a fade-out turn back from where it
        // is.
        fade_->setStartValue(opacity_->opacity());
        fade_->setEndValue(1.0);
        fade_->start();
    } else {
        opacity_->setOpacity(1.0);
    }
}

void ProgressOverlay::hideAnimated(bool animated) {
    hideTimer_->stop();
    // Hiding an overlay that is hidden or already fading out does nothing.
    if (!shown_) return;
    shown_ = false;
    fade_->stop();
    if (animated && isVisible()) {
        fade_->setStartValue(opacity_->opacity());
        fade_->setEndValue(0.0);
        fade_->start();
    } else {
        finishHiding();
    }
}

void ProgressOverlay::hideAnimated(bool animated, double delaySeconds) {
    // Negative, NaN or infinite delays count as none; 1.5 seconds becomes 1500 ms, and very large
    // delays are capped at the largest int.
    const double ms = std::isfinite(delaySeconds) ? std::max(0.0, delaySeconds * 1000.0) : 0.0;
    // Removing every earlier connection means only the latest call's animated flag is used when
    // the timer fires.
    hideTimer_->disconnect();
    connect(hideTimer_, &QTimer::timeout, this, [this, animated] { hideAnimated(animated); });
    hideTimer_->start(static_cast<int>(std::min(ms, double(std::numeric_limits<int>::max()))));
}

void ProgressOverlay::finishHiding() {
    opacity_->setOpacity(0.0);
    QWidget::hide();
    updateMode();
    emit wasHidden();
    // deleteLater, because this can run from inside the fade's finished signal.
    if (removeOnHide_) deleteLater();
}

bool ProgressOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        fitLabel();
    }
    return QWidget::eventFilter(watched, event);
}

void ProgressOverlay::paintEvent(QPaintEvent*) {
    // The overlay always takes the clicks meant for what it covers; dimming only darkens it.
    QPainter painter(this);
    // Alpha 128 darkens the view by half; alpha 1 leaves it looking untouched.
    painter.fillRect(rect(), dim_ ? QColor(0, 0, 0, 128) : QColor(0, 0, 0, 1));
}

}  // namespace lumacap
