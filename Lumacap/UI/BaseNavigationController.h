// The navigation stack the screens live in: a bar (back button, left item, title, right item)
// above the top screen. The stack owns its screens; a screen that leaves it is deleted, never
// reused. The desktop switches screens at once; `animated` is accepted and changes nothing.
#pragma once

#include <memory>
#include <vector>

#include <QWidget>

#include "Lumacap/UI/ViewController.h"

class QLabel;
class QStackedWidget;
class QToolButton;
class QHBoxLayout;
class QVBoxLayout;

namespace lumacap {

class BaseNavigationController : public QWidget {
    Q_OBJECT

public:
    explicit BaseNavigationController(QWidget* parent = nullptr);
    explicit BaseNavigationController(std::unique_ptr<ViewController> root, QWidget* parent = nullptr);
    ~BaseNavigationController() override;

    [[nodiscard]] std::vector<ViewController*> viewControllers() const;
    [[nodiscard]] ViewController* topViewController() const;

    void pushViewController(std::unique_ptr<ViewController> screen, bool animated);
    // Pops the top screen; the root stays.
    void popViewController(bool animated);
    // Pops every screen above `screen` (one of this stack's; otherwise nothing happens).
    void popToViewController(ViewController* screen, bool animated);
    void popToRootViewController(bool animated);
    // The new stack: screens of this stack keep their place in it, new ones (without a parent)
    // are adopted, screens left out are deleted.
    void setViewControllers(const std::vector<ViewController*>& screens, bool animated);
    // The top screen gives its place to `screen`; on an empty stack `screen` becomes the root.
    void replaceLastViewController(std::unique_ptr<ViewController> screen);

    // A view along the bottom, under every screen of the stack (never over one): the screens
    // give it its room. The stack owns it; hiding or deleting it gives the room back.
    void addBottomView(QWidget* view);

    void setNavigationBarHidden(bool hidden);
    [[nodiscard]] bool isNavigationBarHidden() const;

    // What the back button, the back keys (Alt+Left, Escape) and the mouse's back button do: pops the top screen
    // unless it is the root or hides its back button. Returns whether it popped.
    bool goBack();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void install(std::vector<ViewController*> stack);
    void adopt(ViewController* screen);
    void updateBar();
    // The back button names the screen below, shortened so that the title keeps its room.
    void fitBackButton();
    // The top screen's title, shortened to the room the bar leaves it.
    void fitTitle();
    [[nodiscard]] bool canGoBack() const;

    std::vector<ViewController*> stack_;
    QWidget* bar_ = nullptr;
    QWidget* leftSide_ = nullptr;
    QWidget* rightSide_ = nullptr;
    QToolButton* backButton_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QHBoxLayout* leftSlot_ = nullptr;
    QHBoxLayout* rightSlot_ = nullptr;
    QStackedWidget* screens_ = nullptr;
    QString backTitle_;
    QString title_;
    QVBoxLayout* bottomViews_ = nullptr;
};

}  // namespace lumacap
