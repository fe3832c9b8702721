/*
 * Draws a ring of spokes whose brightest spoke moves on by one at each timer tick: the timer
 * advances step_ and repaints, and paintEvent derives each spoke's opacity from how far it lies
 * behind step_. Starting shows the widget and starts the timer only if it is idle; stopping halts
 * the timer and hides the widget. Mouse events pass through to whatever lies beneath.
 */
#include "Lumacap/UI/BusyIndicator.h"

#include <QPainter>

namespace lumacap {

namespace {

constexpr int kSpokes = 12;
constexpr int kStepMs = 80;

}  // namespace

BusyIndicator::BusyIndicator(Style style, QWidget* parent) : QWidget(parent), style_(style) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // style_ is set before this line, so the fixed size follows the chosen style.
    setFixedSize(sizeHint());
    timer_.setInterval(kStepMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % kSpokes;
        update();
    });
    hide();
}

QSize BusyIndicator::sizeHint() const {
    const int side = style_ == Style::Large ? 37 : 20;
    return {side, side};
}

void BusyIndicator::startAnimating() {
    if (!timer_.isActive()) timer_.start();
    show();
}

void BusyIndicator::stopAnimating() {
    timer_.stop();
    hide();
}

void BusyIndicator::setColor(const QColor& color) {
    color_ = color;
    update();
}

void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = qMin(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    QPen pen(color_, side / 10.0, Qt::SolidLine, Qt::RoundCap);
    for (int i = 0; i < kSpokes; ++i) {
        // The newest spoke is the brightest; the others fade behind it.
        const int age = (step_ - i + kSpokes) % kSpokes;
        QColor spoke = color_;
        // Age 0 is fully opaque and age 11 keeps 0.25; with step_ 3, spoke 5 has age 10 and alpha
        // 1 − 0.75·10/11 ≈ 0.32.
        spoke.setAlphaF(1.0 - 0.75 * age / (kSpokes - 1));
        pen.setColor(spoke);
        painter.setPen(pen);
        painter.save();
        painter.rotate(360.0 * i / kSpokes);
        painter.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.42));
        painter.restore();
    }
}

}  // namespace lumacap
