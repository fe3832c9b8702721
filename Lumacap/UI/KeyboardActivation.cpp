/*
 * An application-wide event filter turns a Return or Enter press on a focused, enabled button into
 * an animated click, and consumes that press so nothing else acts on it.
 */
#include "Lumacap/UI/KeyboardActivation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>

namespace lumacap {

namespace {

class KeyboardActivation : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        // Any modifier other than the keypad one, which Enter on the number pad carries, lets the
        // key through untouched.
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || key->modifiers() & ~Qt::KeypadModifier)
            return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (!button || !button->isEnabled() || !button->hasFocus()) return false;
        // A dialog's push buttons already answer Return (and its default button with them).
        if (qobject_cast<QPushButton*>(button) && qobject_cast<QDialog*>(button->window())) return false;
        if (key->isAutoRepeat()) return true;  // a held key presses once
        button->animateClick();
        return true;
    }
};

}  // namespace

void installKeyboardActivation(QApplication& app) {
    static QPointer<QObject> installed;
    // The QPointer empties itself when the filter is deleted along with its application, so a
    // later application gets a filter of its own.
    if (installed && installed->parent() == &app) return;
    installed = new KeyboardActivation(&app);
    app.installEventFilter(installed);
}

}  // namespace lumacap
