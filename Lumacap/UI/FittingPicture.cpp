/*
 * A label that redraws its icon on every resize, at its preferred size or smaller with its shape
 * kept; its minimum asks for at most 32×32.
 */
#include "Lumacap/UI/FittingPicture.h"

#include <algorithm>

namespace lumacap {

namespace {

constexpr int kSmallest = 32;

}  // namespace

FittingPicture::FittingPicture(QIcon icon, QSize size, QWidget* parent)
    : QLabel(parent), icon_(std::move(icon)), size_(size) {
    setAlignment(Qt::AlignCenter);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setPixmap(icon_.pixmap(size_));
}

QSize FittingPicture::minimumSizeHint() const { return size_.boundedTo(QSize(kSmallest, kSmallest)); }

void FittingPicture::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    const QSize room = size().boundedTo(size_);
    // A 200×100 icon in a 100×100 label draws at 100×50; the 1×1 floor keeps a collapsed label
    // from asking for an empty pixmap.
    setPixmap(icon_.pixmap(size_.scaled(room.expandedTo(QSize(1, 1)), Qt::KeepAspectRatio)));
}

}  // namespace lumacap
