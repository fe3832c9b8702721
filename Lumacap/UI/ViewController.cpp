/*
 * Carries a screen's one-time load and its navigation-bar state. loadViewIfNeeded runs loadView
 * then viewDidLoad once, reached at the latest by the first show event. Each setter of the title,
 * back-button flag or bar items emits navigationItemChanged so a bar can refresh.
 */
#include "Lumacap/UI/ViewController.h"

#include "Lumacap/UI/BaseNavigationController.h"

namespace lumacap {

ViewController::ViewController(QWidget* parent) : QWidget(parent) {}

ViewController::~ViewController() = default;

void ViewController::loadViewIfNeeded() {
    // loaded_ is set before the hooks run, so a call made from inside loadView or viewDidLoad
    // returns at once.
    if (loaded_) return;
    loaded_ = true;
    loadView();
    viewDidLoad();
}

void ViewController::setNavigationTitle(const QString& title) {
    title_ = title;
    emit navigationItemChanged();
}

void ViewController::setHidesBackButton(bool hides) {
    hidesBackButton_ = hides;
    emit navigationItemChanged();
}

void ViewController::setBarItem(QPointer<QWidget>& slot, QWidget* item) {
    if (slot == item) return;
    delete slot.data();
    slot = item;
    // The screen keeps its items while another screen is on top; the bar borrows them.
    if (item) item->setParent(this);  // hidden until the bar shows it
    emit navigationItemChanged();
}

void ViewController::setLeftBarItem(QWidget* item) { setBarItem(leftItem_, item); }

void ViewController::setRightBarItem(QWidget* item) { setBarItem(rightItem_, item); }

BaseNavigationController* ViewController::navigationController() const {
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* nav = qobject_cast<BaseNavigationController*>(w)) return nav;
    return nullptr;
}

void ViewController::showEvent(QShowEvent* event) {
    loadViewIfNeeded();
    QWidget::showEvent(event);
}

}  // namespace lumacap
