// Alerts and action sheets: a title, a message and buttons, each with a style and a handler.
// The box belongs to the app's window: modal to it, placed on it, and does not block: present()
// returns at once, a tapped button closes the box and then runs its handler. Texts are plain text.
#pragma once

#include <functional>
#include <vector>

#include <QString>

class QMessageBox;
class QWidget;

namespace lumacap {

struct AlertAction {
    enum class Style { Default, Cancel, Destructive };

    QString title;
    Style style = Style::Default;
    // Receives the tapped action; may be empty.
    std::function<void(const AlertAction&)> handler;
};

class AlertController {
public:
    enum class Style { Alert, ActionSheet };

    // The box opens over `from`'s window while that is shown, else over the app's main window
    // (a screen that has left its window, or is not in one yet); it goes when `from` goes and
    // deletes itself when closed. Its buttons are named "alertAction0", "alertAction1"… in the
    // order of `actions`.
    static QMessageBox* present(QWidget* from, const QString& title, const QString& message,
                                std::vector<AlertAction> actions, Style style = Style::Alert);

    // The alert open over `window`, if any.
    [[nodiscard]] static QMessageBox* openAlert(QWidget* window);
};

}  // namespace lumacap
