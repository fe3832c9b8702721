// Toasts and loading overlays laid over a view. Each overlay covers the view while it is shown
// and is deleted once hidden, except a loading overlay, which stays until its owner hides it
// (a timed one is deleted when its time is up).
#pragma once

#include <cstdint>

#include <QPixmap>
#include <QString>

class QWidget;

namespace lumacap {

class ProgressOverlay;

struct ToastUtils {
    static void showTextToast(QWidget* view, const QString& text, bool dimBackground, double duration);
    // Without an image, no custom view; an empty text, no label.
    static ProgressOverlay* showImageToast(QWidget* view, const QString& text, const QPixmap& image, bool dimBackground,
                                           double duration);
    // A spinner until the caller hides it; an empty text, no label.
    static ProgressOverlay* showLoading(QWidget* view, const QString& text, bool dimBackground);
    // A spinner for `seconds`, then the overlay is deleted. Hidden earlier, it stays hidden and
    // is deleted at that time all the same; deleted earlier, the time runs out on nothing. The
    // time is kept on the GUI thread's timers: nothing waits on a pool thread.
    static ProgressOverlay* showTimedLoading(QWidget* view, const QString& text, std::uint32_t seconds,
                                             bool dimBackground);
};

}  // namespace lumacap
