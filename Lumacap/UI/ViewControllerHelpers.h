// What every screen can do for itself: a one-button alert, the wait spinner in its centre
// (found again by its tag, 9999) and a text toast on a view.
#pragma once

#include <functional>
#include <optional>

#include <QColor>
#include <QString>

#include "Lumacap/UI/AlertController.h"

class QWidget;

namespace lumacap {

class ProgressOverlay;

inline constexpr int kWaitSpinnerTag = 9999;

// An alert with `title`, no message and one cancel button (Localized::dialog_button_ok) that closes it and then runs
// `handler` when one is given.
void alert(QWidget* screen, const QString& title, std::function<void(const AlertAction&)> handler = {});
// The same with `message` under the title.
void alert(QWidget* screen, const QString& title, const QString& message,
           std::function<void(const AlertAction&)> handler = {});

// Shows the screen's spinner: the one it has (its colour and turning left as they are), or a
// new large one, white or of `color`, in the screen's centre.
void showWait(QWidget* screen, std::optional<QColor> color = std::nullopt);
// Removes the screen's spinner, if it has one.
void hideWait(QWidget* screen);

// A text toast on `view` for `duration` seconds; the overlay deletes itself once hidden.
ProgressOverlay* showTextToast(QWidget* view, const QString& message, double duration, bool dimBackground);

}  // namespace lumacap
