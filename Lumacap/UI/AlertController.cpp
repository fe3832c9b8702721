#include "Lumacap/UI/AlertController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "Lumacap/UI/AppWindow.h"

namespace lumacap {

namespace {

QMessageBox::ButtonRole roleOf(AlertAction::Style style) {
    switch (style) {
    case AlertAction::Style::Cancel: return QMessageBox::RejectRole;
    case AlertAction::Style::Destructive: return QMessageBox::DestructiveRole;
    case AlertAction::Style::Default: break;
    }
    return QMessageBox::AcceptRole;
}

// The window an alert belongs to. A box of a screen outside any shown window would open by
// itself at the screen's corner, away from the window, and modal to nothing a person sees.
QWidget* hostWindow(QWidget* from) {
    QWidget* own = from ? from->window() : nullptr;
    if (own && own->isVisible()) return own;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (qobject_cast<AppWindow*>(top) && top->isVisible()) return top;
    return own;
}

}  // namespace

QMessageBox* AlertController::present(QWidget* from, const QString& title, const QString& message,
                                      std::vector<AlertAction> actions, Style style) {
    QWidget* host = hostWindow(from);
    const bool inHost = from && from->window() == host;
    auto* box = new QMessageBox(inHost ? from : host);
    // Over another window, it still goes when the screen goes.
    if (from && !inHost) QObject::connect(from, &QObject::destroyed, box, &QObject::deleteLater);
    box->setObjectName(style == Style::Alert ? QStringLiteral("alert") : QStringLiteral("actionSheet"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::NoIcon);
    box->setWindowTitle(title);
    box->setText(title);
    if (!message.isEmpty()) box->setInformativeText(message);
    // The message may quote a server; the box's own format reaches only its title label.
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);

    std::vector<QAbstractButton*> buttons;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        QPushButton* button = box->addButton(actions[i].title, roleOf(actions[i].style));
        button->setObjectName(QStringLiteral("alertAction%1").arg(i));
        if (actions[i].style == AlertAction::Style::Cancel) box->setEscapeButton(button);
        buttons.push_back(button);
    }
    // The handler runs once the box has closed, so it may present another one. Escape counts
    // as the cancel button.
    QObject::connect(box, &QDialog::finished, box, [box, buttons, actions = std::move(actions)](int) {
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (buttons[i] == box->clickedButton() && actions[i].handler) actions[i].handler(actions[i]);
    });
    box->open();
    return box;
}

QMessageBox* AlertController::openAlert(QWidget* window) {
    if (!window) return nullptr;
    for (QMessageBox* box : window->window()->findChildren<QMessageBox*>())
        if (box->isVisible()) return box;
    return nullptr;
}

}  // namespace lumacap
