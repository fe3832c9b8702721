/*
 * Attaches behaviour to plain widgets through small QObject filters parented to the widget, so
 * each one lives and dies with it: a click listener, a rounded-corner mask kept across resizes,
 * and integer tags stored as a dynamic property and searched for through the widget tree.
 */
#include "Lumacap/UI/ViewHelpers.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>

namespace lumacap {

namespace {

// A dynamic property name; a widget without this property reads as tag 0.
const char* const kTagProperty = "lumacapTag";

class ClickListener : public QObject {
public:
    ClickListener(QWidget* view, QObject* target, std::function<void()> action)
        : QObject(view), target_(target), action_(std::move(action)) {
        view->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* view = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::MouseButtonPress) {
            // Only a left press is consumed and remembered; presses of other buttons pass through
            // to the view.
            pressed_ = static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
            return pressed_;
        }
        if (event->type() == QEvent::MouseButtonRelease && pressed_) {
            pressed_ = false;
            const auto* mouse = static_cast<QMouseEvent*>(event);
            // The action runs only when the release falls inside the view and the target is still
            // alive; QPointer turns null once the target is destroyed.
            if (mouse->button() == Qt::LeftButton && view->rect().contains(mouse->position().toPoint()) && target_)
                action_();  // may delete the view and this listener: nothing after this
            // A release after a tracked press is consumed even outside the view, so the view does
            // not see half a click.
            return true;
        }
        return false;
    }

private:
    QPointer<QObject> target_;
    std::function<void()> action_;
    bool pressed_ = false;
};

class RoundedCorners : public QObject {
public:
    // The object name by which radius finds this filter again among the view's direct children.
    static constexpr const char* kName = "lumacapRoundedCorners";

    RoundedCorners(QWidget* view, qreal cornerRadius) : QObject(view), radius_(cornerRadius) {
        setObjectName(QLatin1String(kName));
        view->installEventFilter(this);
        apply(view);
    }
    void setRadius(QWidget* view, qreal cornerRadius) {
        radius_ = cornerRadius;
        apply(view);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) apply(static_cast<QWidget*>(watched));
        return false;
    }

private:
    void apply(QWidget* view) const {
        QPainterPath path;
        path.addRoundedRect(QRectF(view->rect()), radius_, radius_);
        // The mask is built from the view's current rect, so it has to be rebuilt on every resize.
        view->setMask(QRegion(path.toFillPolygon().toPolygon()));
    }
    qreal radius_;
};

}  // namespace

void addOnClickListener(QWidget* view, QObject* target, std::function<void()> action) {
    // A view that is transparent for mouse events would never pass clicks to the filter.
    view->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    view->setCursor(Qt::PointingHandCursor);
    new ClickListener(view, target, std::move(action));
}

int height(const QWidget* view) { return view->height(); }

void setHeight(QWidget* view, int height) { view->setFixedHeight(height); }

void radius(QWidget* view, qreal cornerRadius) {
    // One filter per view; a second call only changes the radius.
    if (auto* corners = view->findChild<QObject*>(QLatin1String(RoundedCorners::kName), Qt::FindDirectChildrenOnly))
        static_cast<RoundedCorners*>(corners)->setRadius(view, cornerRadius);
    else
        new RoundedCorners(view, cornerRadius);
}

void setTag(QWidget* view, int tag) { view->setProperty(kTagProperty, tag); }

int tag(const QWidget* view) { return view->property(kTagProperty).toInt(); }

QWidget* viewWithTag(QWidget* root, int tag) {
    if (!root) return nullptr;
    if (lumacap::tag(root) == tag) return root;
    // findChildren searches all descendants, so a tag further down the tree is found as well.
    for (QWidget* child : root->findChildren<QWidget*>())
        if (lumacap::tag(child) == tag) return child;
    return nullptr;
}

}  // namespace lumacap
