#include "Lumacap/UI/AppWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <utility>

#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/UI/AppStyle.h"

namespace lumacap {

AppWindow::AppWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("appWindow"));
    setWindowTitle(Localized::product_name());
    // On the window, not the application: a screen is styled once it is in the window, as it
    // sets its own palette before that.
    setStyleSheet(appStyleSheet());
    resize(kPreferredSize);
    setMinimumSize(kMinimumSize);
}

void AppWindow::showEvent(QShowEvent* event) {
    if (!std::exchange(fitted_, true)) fitToScreen();
    QMainWindow::showEvent(event);
}

void AppWindow::fitToScreen() {
    const QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!where) return;
    const QRect available = where->availableGeometry();
    // Room for the window manager's frame, which the window's own size leaves out.
    const QSize room = available.size() - QSize(16, 48);
    setMinimumSize(kMinimumSize.boundedTo(room));
    resize(size().boundedTo(room).expandedTo(minimumSize()));
    QRect frame(pos(), size());
    if (!available.contains(frame)) {
        frame.moveCenter(available.center());
        frame.moveTop(std::max(available.top(), frame.top()));
        move(frame.topLeft());
    }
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
