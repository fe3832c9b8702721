/*
 * Builds and shows a reply dialog whose buttons close it, and only Reply passes the typed text on.
 * ask constructs the box, shows it, raises it and returns it. The constructor lays out the
 * plain-text message, a line edit and the Reply and Cancel buttons. Because of WA_DeleteOnClose
 * the box frees itself after it closes either way.
 */
#include "Lumacap/App/ReplyBox.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Lumacap/Foundation/Localized.h"

namespace lumacap {

ReplyBox* ReplyBox::ask(QWidget* parent, const QString& actionTitle, const QString& alertBody,
                        std::function<void(const QString& text)> done) {
    // Qt owns the box: it is deleted when it closes, so the returned pointer is good only until
    // then.
    auto* box = new ReplyBox(parent, actionTitle, alertBody, std::move(done));
    box->show();
    box->raise();
    box->activateWindow();
    return box;
}

ReplyBox::ReplyBox(QWidget* parent, const QString& actionTitle, const QString& alertBody,
                   std::function<void(const QString& text)> done)
    : QDialog(parent), text_(new QLineEdit(this)) {
    setObjectName(QStringLiteral("replyBox"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(actionTitle);
    auto* message = new QLabel(alertBody, this);
    message->setObjectName(QStringLiteral("replyMessage"));
    // Plain text, so any markup in the alert body is shown as typed rather than rendered.
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    text_->setObjectName(QStringLiteral("replyText"));
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* reply = buttons->addButton(actionTitle, QDialogButtonBox::AcceptRole);
    reply->setObjectName(QStringLiteral("replyButton"));
    reply->setDefault(true);
    buttons->addButton(Localized::dialog_button_cancel(), QDialogButtonBox::RejectRole)
        ->setObjectName(QStringLiteral("cancelButton"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The lambda takes the only copy of `done`. Only acceptance calls it, so Cancel and closing
    // the window send nothing. An empty `done` is skipped.
    connect(this, &QDialog::accepted, this, [this, done = std::move(done)] {
        if (done) done(text_->text());
    });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(message);
    layout->addWidget(text_);
    layout->addWidget(buttons);
    setMinimumWidth(360);
}

}  // namespace lumacap
