// Small helpers on any widget: a click listener, the height, rounded corners and tags.
#pragma once

#include <functional>

#include <QObject>
#include <QWidget>

namespace lumacap {

// One click (left button pressed and released inside the view) calls `action`, as long as
// `target` exists. The view takes mouse clicks from then on.
void addOnClickListener(QWidget* view, QObject* target, std::function<void()> action);

template <class Target>
void addOnClickListener(QWidget* view, Target* target, void (Target::*action)()) {
    addOnClickListener(view, target, [target, action] { (target->*action)(); });
}

[[nodiscard]] int height(const QWidget* view);
// Keeps the view's origin and width; inside a layout the height stays fixed at this value.
void setHeight(QWidget* view, int height);
// Clips the view to a rounded rectangle of the given corner radius, kept as it resizes.
void radius(QWidget* view, qreal cornerRadius);

// A number that finds a view again among a screen's widgets (0: none).
void setTag(QWidget* view, int tag);
[[nodiscard]] int tag(const QWidget* view);
// `root` itself or the first of its descendants with that tag, or none.
[[nodiscard]] QWidget* viewWithTag(QWidget* root, int tag);

}  // namespace lumacap
