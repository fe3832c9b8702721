/*
 * A reply dialog showing the notification's text, a line edit and send and cancel buttons; send
 * stays disabled until the typed text contains something other than whitespace. Accepting closes
 * the box before the stored callback receives the typed text, untrimmed. install gives the
 * notifier a prompt that opens one such box per request, over the app window, and brings it to the
 * front.
 */
#include "Lumacap/UI/NotificationReplyBox.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Foundation/Localized.h"
#include "Platform/Desktop/DesktopNotifications.h"

namespace lumacap {

NotificationReplyBox::NotificationReplyBox(const QString& actionTitle, const QString& alertBody,
                                           std::function<void(const QString&)> send, QWidget* parent)
    : QDialog(parent) {
    setObjectName("notificationReplyBox");
    // Accepting, rejecting or closing the window all close the dialog, so each box is deleted
    // after it closes rather than kept for another reply.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(Localized::product_name() + QStringLiteral(" – ") + actionTitle);
    setMinimumWidth(360);

    // The message comes from a viewer: shown as text, never as markup.
    auto* message = new QLabel(alertBody, this);
    message->setObjectName("replyMessage");
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    text_ = new QLineEdit(this);
    text_->setObjectName("replyText");

    auto* buttons = new QDialogButtonBox(this);
    send_ = buttons->addButton(actionTitle, QDialogButtonBox::AcceptRole);
    send_->setObjectName("replySend");
    send_->setDefault(true);
    // Disabled at first because the line edit starts empty.
    send_->setEnabled(false);
    QPushButton* cancel = buttons->addButton(Localized::dialog_button_cancel(), QDialogButtonBox::RejectRole);
    cancel->setObjectName("replyCancel");

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(message);
    layout->addWidget(text_);
    layout->addWidget(buttons);

    connect(text_, &QLineEdit::textChanged, this,
            [this](const QString& typed) { send_->setEnabled(!typed.trimmed().isEmpty()); });
    connect(buttons, &QDialogButtonBox::accepted, this, [this, send = std::move(send)] {
        // The same rule as the send button's, checked again so that an accept arriving any other
        // way never sends an empty reply.
        if (text_->text().trimmed().isEmpty()) return;
        // The text is copied before accept() closes the box, and only then is the callback called,
        // with the copy.
        const QString typed = text_->text();
        accept();
        if (send) send(typed);
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void NotificationReplyBox::install(platform::DesktopNotifications& notifications) {
    notifications.setReplyPrompt([](const QString& actionTitle, const QString& alertBody,
                                    std::function<void(const QString&)> done) {
        auto* box = new NotificationReplyBox(actionTitle, alertBody, std::move(done), Application::window());
        box->setWindowFlag(Qt::Window);
        // Showing, raising and activating ask for the box to appear in front with keyboard focus,
        // ready for typing.
        box->show();
        box->raise();
        box->activateWindow();
    });
}

}  // namespace lumacap
