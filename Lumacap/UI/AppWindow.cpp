#include "Lumacap/UI/AppWindow.h"

namespace lumacap {

AppWindow::AppWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("appWindow"));
    setWindowTitle(QStringLiteral("Lumacap"));
    setStyleSheet(QStringLiteral("QMainWindow#appWindow { background: black; }"));
    resize(440, 780);
}

void AppWindow::setRootViewController(std::unique_ptr<ViewController> screen) {
    if (!screen) return;
    setRootViewController(std::make_unique<BaseNavigationController>(std::move(screen)));
}

void AppWindow::setRootViewController(std::unique_ptr<BaseNavigationController> navigation) {
    if (!navigation) return;
    // Later, not now: the old root's screen may be the one asking for the change.
    if (QWidget* old = takeCentralWidget()) {
        old->hide();
        old->deleteLater();
    }
    root_ = navigation.release();
    setCentralWidget(root_);
}

}  // namespace lumacap
