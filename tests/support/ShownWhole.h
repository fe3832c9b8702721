// Whether a person can read and press everything a window shows: each text whole in its label,
// each button at least as wide as its text asks, each control inside the window, or inside what
// its scroll area can scroll to.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QWidget>
#include <algorithm>

namespace lumacap_test {

// The controls under `root` (shown in `window`) that are not shown whole, one line each.
inline QStringList notShownWhole(QWidget* window, QWidget* root)
{
    QStringList out;
    const auto name = [](QWidget* w) {
        return QStringLiteral("%1 %2").arg(w->metaObject()->className(), w->objectName());
    };
    const auto size = [](QSize s) { return QStringLiteral("%1x%2").arg(s.width()).arg(s.height()); };
    // Inside the window, or inside what its scroll area can bring into view.
    const auto place = [&](QWidget* w) {
        for (QWidget* up = w->parentWidget(); up && up != window; up = up->parentWidget()) {
            auto* area = qobject_cast<QScrollArea*>(up);
            if (!area || !area->widget() || !area->widget()->isAncestorOf(w))
                continue;
            QWidget* content = area->widget();
            const QRect at(w->mapTo(content, QPoint(0, 0)), w->size());
            const QSize reach = area->viewport()->size()
                                + QSize(area->horizontalScrollBar()->maximum(), area->verticalScrollBar()->maximum());
            if (!content->rect().contains(at) || content->width() > reach.width() || content->height() > reach.height())
                out << QStringLiteral("%1 at %2,%3 %4 beyond the scroll of %5 (content %6, reach %7)")
                           .arg(name(w))
                           .arg(at.x())
                           .arg(at.y())
                           .arg(size(at.size()), name(area), size(content->size()), size(reach));
            return;
        }
        const QRect at(w->mapTo(window, QPoint(0, 0)), w->size());
        if (!window->rect().contains(at))
            out << QStringLiteral("%1 at %2,%3 %4 outside the window")
                       .arg(name(w))
                       .arg(at.x())
                       .arg(at.y())
                       .arg(size(at.size()));
    };
    for (auto* w : root->findChildren<QWidget*>()) {
        if (!w->isVisible())
            continue;
        auto* label = qobject_cast<QLabel*>(w);
        auto* button = qobject_cast<QAbstractButton*>(w);
        if (!label && !button && !qobject_cast<QLineEdit*>(w))
            continue;
        place(w);
        QSize need = w->minimumSizeHint();
        // A wrapped text needs its lines' height at the width it has; a button's text on one
        // line needs the button's asked-for width.
        if (w->hasHeightForWidth())
            need.setHeight(std::max(need.height(), w->heightForWidth(w->width())));
        else if (button)
            need.setWidth(button->sizeHint().width());
        if (label && !label->pixmap().isNull())
            need = label->pixmap().deviceIndependentSize().toSize();
        if (w->width() < need.width() || w->height() < need.height())
            out << QStringLiteral("%1 \"%2\" %3 needs %4")
                       .arg(name(w),
                            label    ? label->text()
                            : button ? button->text()
                                     : QString(),
                            size(w->size()), size(need));
    }
    return out;
}

}  // namespace lumacap_test
