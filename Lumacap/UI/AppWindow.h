// The app's one main window. Its root is always a navigation stack: a plain screen made root
// becomes the root of a new stack, so every screen can push.
#pragma once

#include <memory>

#include <QMainWindow>
#include <QPointer>

#include "Lumacap/UI/BaseNavigationController.h"

namespace lumacap {

class AppWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit AppWindow(QWidget* parent = nullptr);

    // Replaces the root; the old one and its screens are deleted.
    void setRootViewController(std::unique_ptr<ViewController> screen);
    void setRootViewController(std::unique_ptr<BaseNavigationController> navigation);
    [[nodiscard]] BaseNavigationController* rootViewController() const { return root_; }

private:
    QPointer<BaseNavigationController> root_;
};

}  // namespace lumacap
