// The app's own reply box for a chat notification whose server cannot take a reply inline: the
// notification's text (plain text: it comes from viewers), a line to type in, Reply and Cancel.
#pragma once

#include <QDialog>
#include <functional>

class QLineEdit;

namespace lumacap {

class ReplyBox : public QDialog {
    Q_OBJECT

public:
    // Shows itself and deletes itself once closed; `done` gets the text when the user replies.
    static ReplyBox* ask(QWidget* parent, const QString& actionTitle, const QString& alertBody,
                         std::function<void(const QString& text)> done);

private:
    ReplyBox(QWidget* parent, const QString& actionTitle, const QString& alertBody,
             std::function<void(const QString& text)> done);

    QLineEdit* text_;
};

}  // namespace lumacap
