/*
 * Builds each toast on a ProgressOverlay laid over the given view. Each one is configured while
 * hidden (or just after showing), shown with a fade, and then either scheduled to hide or left for
 * the caller to hide. Overlays set to remove themselves on hide delete themselves after fading
 * out, so a returned pointer must not be used once wasHidden has fired.
 */
#include "Lumacap/UI/ToastUtils.h"

#include <algorithm>
#include <limits>

#include <QLabel>
#include <QTimer>

#include "Lumacap/UI/ProgressOverlay.h"
#include "Lumacap/UI/ViewControllerHelpers.h"

namespace lumacap {

void ToastUtils::showTextToast(QWidget* view, const QString& text, bool dimBackground, double duration) {
    // The free function takes the duration before the dim flag, hence the swapped order.
    lumacap::showTextToast(view, text, duration, dimBackground);
}

ProgressOverlay* ToastUtils::showImageToast(QWidget* view, const QString& text, const QPixmap& image,
                                            bool dimBackground, double duration) {
    auto* overlay = new ProgressOverlay(view);
    overlay->setObjectName(QStringLiteral("imageToast"));
    if (!image.isNull()) {
        auto* imageView = new QLabel;
        imageView->setObjectName(QStringLiteral("toastImage"));
        imageView->setPixmap(image);
        // Sized in logical pixels: a 200×200 pixmap with device pixel ratio 2 gives a 100×100
        // label.
        imageView->setFixedSize(image.deviceIndependentSize().toSize());
        overlay->setCustomView(imageView);
    }
    overlay->setMode(ProgressOverlay::Mode::CustomView);
    if (!text.isEmpty()) overlay->setLabelText(text);
    overlay->setDimBackground(dimBackground);
    overlay->setRemoveFromSuperViewOnHide(true);
    overlay->showAnimated(true);
    // Hides `duration` seconds later and, being set to remove itself, is then deleted.
    overlay->hideAnimated(true, duration);
    return overlay;
}

ProgressOverlay* ToastUtils::showLoading(QWidget* view, const QString& text, bool dimBackground) {
    ProgressOverlay* overlay = ProgressOverlay::showOverlayAddedTo(view, true);
    overlay->setObjectName(QStringLiteral("loadingOverlay"));
    overlay->setDimBackground(dimBackground);
    if (!text.isEmpty()) overlay->setLabelText(text);
    return overlay;
}

ProgressOverlay* ToastUtils::showTimedLoading(QWidget* view, const QString& text, std::uint32_t seconds,
                                              bool dimBackground) {
    auto* overlay = new ProgressOverlay(view);
    overlay->setObjectName(QStringLiteral("timedLoadingOverlay"));
    overlay->setDimBackground(dimBackground);
    if (!text.isEmpty()) overlay->setLabelText(text);
    overlay->showAnimated(true);
    // A timer of the overlay's own: deleting the overlay stops it. Qt's timers count at most
    // 2^31-1 ms (24 days), which is where longer times stop.
    const auto ms = std::min<std::uint64_t>(std::uint64_t(seconds) * 1000, std::numeric_limits<int>::max());
    QTimer::singleShot(static_cast<int>(ms), overlay, [overlay] {
        overlay->setRemoveFromSuperViewOnHide(true);
        if (overlay->isShown())
            overlay->hideAnimated(true);
        else
            overlay->deleteLater();
    });
    return overlay;
}

}  // namespace lumacap
