// The app's one main window. Its root is always a navigation stack: a plain screen made root
// becomes the root of a new stack, so every screen can push.
#pragma once

#include <memory>

#include <QMainWindow>
#include <QPointer>
#include <QSize>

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

    // The size the window asks for: a phone-like column, inside the screen's available area.
    static constexpr QSize kPreferredSize{440, 780};
    // The smallest size at which the screens keep every control in view (lists scroll).
    static constexpr QSize kMinimumSize{340, 380};

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Fits the window into its screen's available area (in the screen's own scale).
    void fitToScreen();
    bool fitted_ = false;
    QPointer<BaseNavigationController> root_;
};

}  // namespace lumacap
