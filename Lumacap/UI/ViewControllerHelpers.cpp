/*
 * Gives screens a one-button alert, a wait spinner centred on the screen and found again by its
 * tag so that a second showWait reuses it, and a text toast that shows itself and then hides after
 * its duration.
 */
#include "Lumacap/UI/ViewControllerHelpers.h"

#include <QEvent>
#include <QWidget>

#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/UI/BusyIndicator.h"
#include "Lumacap/UI/ProgressOverlay.h"
#include "Lumacap/UI/ViewHelpers.h"

namespace lumacap {

namespace {

// Keeps a child in the centre of its parent as the parent resizes.
class CentreInParent : public QObject {
public:
    // The child must already have a parent widget; this filter is the child's QObject child, so it
    // goes when the child is deleted.
    explicit CentreInParent(QWidget* child) : QObject(child), child_(child) {
        child->parentWidget()->installEventFilter(this);
        centre();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) centre();
        // Returning false lets the parent handle its own resize as usual.
        return false;
    }

private:
    void centre() {
        const QRect area = child_->parentWidget()->rect();
        // Example: a 400x300 parent has centre (199, 149), so a 40x40 spinner moves to (179, 129).
        child_->move(area.center() - QPoint(child_->width() / 2, child_->height() / 2));
    }
    QWidget* child_;
};

}  // namespace

void alert(QWidget* screen, const QString& title, std::function<void(const AlertAction&)> handler) {
    alert(screen, title, QString(), std::move(handler));
}

void alert(QWidget* screen, const QString& title, const QString& message,
           std::function<void(const AlertAction&)> handler) {
    AlertController::present(
        screen, title, message,
        {AlertAction{Localized::dialog_button_ok(), AlertAction::Style::Cancel, std::move(handler)}});
}

void showWait(QWidget* screen, std::optional<QColor> color) {
    // An existing spinner keeps its colour; `color` is used only when a new spinner is made.
    if (auto* spinner = qobject_cast<BusyIndicator*>(viewWithTag(screen, kWaitSpinnerTag))) {
        spinner->show();
        spinner->raise();
        return;
    }
    auto* spinner = new BusyIndicator(BusyIndicator::Style::Large, screen);
    spinner->setObjectName(QStringLiteral("waitSpinner"));
    setTag(spinner, kWaitSpinnerTag);
    if (color) spinner->setColor(*color);
    new CentreInParent(spinner);
    spinner->startAnimating();
    spinner->raise();
}

// Deleting the spinner also deletes its centring filter, which is its child; nothing happens when
// no widget carries the tag.
void hideWait(QWidget* screen) { delete viewWithTag(screen, kWaitSpinnerTag); }

ProgressOverlay* showTextToast(QWidget* view, const QString& message, double duration, bool dimBackground) {
    auto* overlay = new ProgressOverlay(view);
    overlay->setObjectName(QStringLiteral("textToast"));
    overlay->setLabelText(message);
    overlay->setDimBackground(dimBackground);
    overlay->setMode(ProgressOverlay::Mode::Text);
    overlay->setRemoveFromSuperViewOnHide(true);
    overlay->showAnimated(true);
    overlay->hideAnimated(true, duration);
    return overlay;
}

}  // namespace lumacap
