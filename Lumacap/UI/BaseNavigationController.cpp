/*
 * Keeps a stack of screens under a navigation bar, with going back by button, keys and the mouse's
 * back button. Every push, pop and replace builds a new list and passes it through
 * setViewControllers to install. install removes duplicates, adds new screens to the
 * QStackedWidget, fires the appear and disappear callbacks around the switch, refreshes the bar,
 * and deletes leaving screens later. updateBar lends the top screen's bar items to the bar and
 * tags each with its owner so it can be returned. The controller owns every screen in its stack.
 */
#include "Lumacap/UI/BaseNavigationController.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMouseEvent>
#include <QShortcut>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "Lumacap/Foundation/Localized.h"

namespace lumacap {

namespace {

bool contains(const std::vector<ViewController*>& list, const ViewController* screen) {
    return std::find(list.begin(), list.end(), screen) != list.end();
}

}  // namespace

BaseNavigationController::BaseNavigationController(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    bar_ = new QWidget(this);
    bar_->setObjectName(QStringLiteral("navigationBar"));
    bar_->setAttribute(Qt::WA_StyledBackground);
    bar_->setFixedHeight(48);
    auto* barLayout = new QHBoxLayout(bar_);
    barLayout->setContentsMargins(8, 0, 8, 0);

    // The title stays centred: the two sides are made as wide as the wider of them.
    leftSide_ = new QWidget(bar_);
    rightSide_ = new QWidget(bar_);
    backButton_ = new QToolButton(leftSide_);
    backButton_->setObjectName(QStringLiteral("backButton"));
    backButton_->setCursor(Qt::PointingHandCursor);
    connect(backButton_, &QToolButton::clicked, this, [this] { goBack(); });
    leftSlot_ = new QHBoxLayout;
    titleLabel_ = new QLabel(bar_);
    titleLabel_->setObjectName(QStringLiteral("titleLabel"));
    titleLabel_->setTextFormat(Qt::PlainText);
    titleLabel_->setAlignment(Qt::AlignCenter);
    // The Ignored policy lets the label shrink below its text, so a long title does not widen the
    // bar; fitTitle elides it instead.
    titleLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titleLabel_->installEventFilter(this);  // the title follows its width
    rightSlot_ = new QHBoxLayout;

    auto* left = new QHBoxLayout(leftSide_);
    left->setContentsMargins(0, 0, 0, 0);
    left->addWidget(backButton_);
    left->addLayout(leftSlot_);
    left->addStretch();
    auto* right = new QHBoxLayout(rightSide_);
    right->setContentsMargins(0, 0, 0, 0);
    right->addStretch();
    right->addLayout(rightSlot_);
    barLayout->addWidget(leftSide_);
    barLayout->addWidget(titleLabel_, 1);
    barLayout->addWidget(rightSide_);
    layout->addWidget(bar_);

    screens_ = new QStackedWidget(this);
    screens_->setObjectName(QStringLiteral("screens"));
    layout->addWidget(screens_, 1);
    bottomViews_ = new QVBoxLayout;
    bottomViews_->setSpacing(0);
    layout->addLayout(bottomViews_);

    // Both the platform's Back key and Escape go back; WidgetWithChildrenShortcut makes them work
    // only while focus is inside this controller.
    for (const QKeySequence& key : {QKeySequence(QKeySequence::Back), QKeySequence(Qt::Key_Escape)}) {
        auto* backKey = new QShortcut(key, this);
        backKey->setContext(Qt::WidgetWithChildrenShortcut);
        connect(backKey, &QShortcut::activated, this, [this] { goBack(); });
    }

    updateBar();
}

BaseNavigationController::BaseNavigationController(std::unique_ptr<ViewController> root, QWidget* parent)
    : BaseNavigationController(parent) {
    pushViewController(std::move(root), false);
}

BaseNavigationController::~BaseNavigationController() {
    // The screens are children of screens_ and are deleted with it. Cutting their connections
    // first keeps a late navigationItemChanged from reaching this half-destroyed controller.
    for (ViewController* screen : stack_) disconnect(screen, nullptr, this, nullptr);
}

std::vector<ViewController*> BaseNavigationController::viewControllers() const { return stack_; }

ViewController* BaseNavigationController::topViewController() const { return stack_.empty() ? nullptr : stack_.back(); }

void BaseNavigationController::pushViewController(std::unique_ptr<ViewController> screen, bool animated) {
    if (!screen) return;
    auto next = stack_;
    next.push_back(screen.release());
    setViewControllers(next, animated);
}

void BaseNavigationController::popViewController(bool animated) {
    // The root is never popped: with one screen, or none, nothing happens.
    if (stack_.size() < 2) return;
    setViewControllers({stack_.begin(), stack_.end() - 1}, animated);
}

void BaseNavigationController::popToViewController(ViewController* screen, bool animated) {
    auto at = std::find(stack_.begin(), stack_.end(), screen);
    // A screen not in the stack leaves the stack unchanged. For the stack [A,B,C] and B, the new
    // list is [A,B] and C is deleted.
    if (at == stack_.end()) return;
    setViewControllers({stack_.begin(), at + 1}, animated);
}

void BaseNavigationController::popToRootViewController(bool animated) {
    if (stack_.empty()) return;
    setViewControllers({stack_.front()}, animated);
}

void BaseNavigationController::setViewControllers(const std::vector<ViewController*>& screens, bool /*animated*/) {
    install(screens);
}

void BaseNavigationController::replaceLastViewController(std::unique_ptr<ViewController> screen) {
    if (!screen) return;
    auto next = stack_;
    if (!next.empty()) next.pop_back();
    next.push_back(screen.release());
    setViewControllers(next, true);
}

void BaseNavigationController::install(std::vector<ViewController*> next) {
    // A screen named twice keeps its first place.
    std::vector<ViewController*> unique;
    for (ViewController* screen : next)
        if (screen && !contains(unique, screen)) unique.push_back(screen);
    next = std::move(unique);

    // Only newcomers are added to screens_ and connected; screens already in the stack keep their
    // single connection.
    for (ViewController* screen : next)
        if (!contains(stack_, screen)) adopt(screen);
    std::vector<ViewController*> leaving;
    for (ViewController* screen : stack_)
        if (!contains(next, screen)) leaving.push_back(screen);

    ViewController* from = topViewController();
    ViewController* to = next.empty() ? nullptr : next.back();
    // Callbacks fire only when the top actually changes and the controller is visible; a hidden
    // controller gets them from showEvent later.
    const bool appearing = from != to && isVisible();
    // The screen is loaded before viewWillAppear and setCurrentWidget, so its view exists when it
    // is shown.
    if (to) to->loadViewIfNeeded();
    if (appearing) {
        if (from) from->viewWillDisappear(false);
        if (to) to->viewWillAppear(false);
    }
    // stack_ changes between the will and did callbacks, so topViewController() already returns
    // the new screen in viewDidAppear.
    stack_ = std::move(next);
    if (to) screens_->setCurrentWidget(to);
    updateBar();
    if (appearing) {
        if (from) from->viewDidDisappear(false);
        if (to) to->viewDidAppear(false);
    }
    // Later, not now: the screen may be popping itself from one of its own handlers.
    for (ViewController* screen : leaving) {
        disconnect(screen, nullptr, this, nullptr);
        screens_->removeWidget(screen);
        screen->hide();
        screen->deleteLater();
    }
}

void BaseNavigationController::adopt(ViewController* screen) {
    screens_->addWidget(screen);
    // The lambda captures the screen pointer; install and the destructor disconnect it before the
    // screen is deleted.
    connect(screen, &ViewController::navigationItemChanged, this, [this, screen] {
        if (screen == topViewController()) updateBar();
    });
}

// A top screen that hides its back button also turns off the back keys and the mouse's back
// button.
bool BaseNavigationController::canGoBack() const { return stack_.size() > 1 && !stack_.back()->hidesBackButton(); }

bool BaseNavigationController::goBack() {
    if (!canGoBack()) return false;
    popViewController(true);
    return true;
}

void BaseNavigationController::updateBar() {
    // Items of the screen that was on top go back to it; the new top lends its own.
    for (QHBoxLayout* slot : {leftSlot_, rightSlot_}) {
        // takeAt(0) is repeated until the slot is empty; the owner tag set by lend decides what
        // happens to each widget.
        while (QLayoutItem* item = slot->takeAt(0)) {
            if (QWidget* widget = item->widget()) {
                auto* owner = qobject_cast<ViewController*>(widget->property("barItemOwner").value<QObject*>());
                // A widget whose owner is still in the stack goes back to it and survives; one
                // whose owner has left, or that has no owner, is deleted later.
                if (owner && contains(stack_, owner))
                    widget->setParent(owner);
                else
                    widget->deleteLater();
            }
            delete item;
        }
    }
    ViewController* top = topViewController();
    // Tags each item with the top screen so that the next updateBar knows where to return it.
    const auto lend = [top](QHBoxLayout* slot, QWidget* widget) {
        if (!widget) return;
        widget->setProperty("barItemOwner", QVariant::fromValue<QObject*>(top));
        slot->addWidget(widget);
        widget->show();
    };
    if (top) {
        lend(leftSlot_, top->leftBarItem());
        lend(rightSlot_, top->rightBarItem());
    }
    title_ = top ? top->navigationTitle() : QString();
    fitTitle();
    // A screen's own left item takes the back button's place. For example, the stack
    // [Home,Settings] with no left item shows a back button titled "Home".
    const bool back = canGoBack() && !(top && top->leftBarItem());
    if (back) {
        const QString previous = stack_[stack_.size() - 2]->navigationTitle();
        // An untitled previous screen falls back to the localized Back text.
        backTitle_ = previous.isEmpty() ? Localized::navigation_back() : previous;
    }
    backButton_->setVisible(back);
    fitBackButton();
}

void BaseNavigationController::fitBackButton() {
    if (backButton_->isVisibleTo(this)) {
        // At most a quarter of the bar: the title in the middle stays readable.
        const int most = std::max(48, width() / 4);
        backButton_->setText(QStringLiteral("‹ ") +
                             backButton_->fontMetrics().elidedText(backTitle_, Qt::ElideRight, most));
        backButton_->setToolTip(backTitle_);
    }
    leftSide_->setMinimumWidth(0);
    rightSide_->setMinimumWidth(0);
    // Both sides take the wider hint. For example, a 90 px back button against a 30 px right item
    // makes both sides 90, so the title's centre stays at the bar's centre.
    const int side = std::max(leftSide_->sizeHint().width(), rightSide_->sizeHint().width());
    leftSide_->setMinimumWidth(side);
    rightSide_->setMinimumWidth(side);
}

void BaseNavigationController::fitTitle() {
    // Centred, a title wider than its place would lose both ends: it loses its end, marked.
    const QString shown =
        titleLabel_->fontMetrics().elidedText(title_, Qt::ElideRight, titleLabel_->contentsRect().width());
    titleLabel_->setText(shown);
    titleLabel_->setToolTip(shown == title_ ? QString() : title_);
    titleLabel_->setAccessibleName(title_);
}

bool BaseNavigationController::eventFilter(QObject* watched, QEvent* event) {
    // Elides again when the label's width or font changes, because the text set last may already
    // be shortened.
    if (watched == titleLabel_ && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange)) fitTitle();
    return QWidget::eventFilter(watched, event);
}

void BaseNavigationController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitBackButton();
}

void BaseNavigationController::addBottomView(QWidget* view) {
    if (!view) return;
    bottomViews_->addWidget(view);
    view->show();
}

void BaseNavigationController::setNavigationBarHidden(bool hidden) { bar_->setVisible(!hidden); }

bool BaseNavigationController::isNavigationBarHidden() const { return bar_->isHidden(); }

void BaseNavigationController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous shows come from the window system and do not count as the top screen appearing
    // again.
    if (event->spontaneous()) return;
    if (ViewController* top = topViewController()) {
        top->loadViewIfNeeded();
        top->viewWillAppear(false);
        top->viewDidAppear(false);
    }
}

void BaseNavigationController::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (event->spontaneous()) return;
    if (ViewController* top = topViewController()) {
        top->viewWillDisappear(false);
        top->viewDidDisappear(false);
    }
}

void BaseNavigationController::mousePressEvent(QMouseEvent* event) {
    // The mouse's back button goes back only when canGoBack allows it; otherwise the press passes
    // on to QWidget.
    if (event->button() == Qt::BackButton && goBack()) {
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

}  // namespace lumacap
