// The app's small reply window for a chat notification whose server cannot take a reply in the
// notification itself: it shows the message and sends what the user types.
#pragma once

#include <QDialog>
#include <functional>

class QLineEdit;
class QPushButton;

namespace platform {
class DesktopNotifications;
}

namespace lumacap {

class NotificationReplyBox : public QDialog {
    Q_OBJECT
public:
    // Children: "replyMessage" (the notification's text), "replyText", "replySend", "replyCancel".
    NotificationReplyBox(const QString& actionTitle, const QString& alertBody, std::function<void(const QString&)> send,
                         QWidget* parent = nullptr);

    // Makes the box the notifier's way of asking for a reply; each answer opens one box, which
    // deletes itself when closed. A cancelled box sends nothing.
    static void install(platform::DesktopNotifications& notifications);

private:
    QLineEdit* text_;
    QPushButton* send_;
};

}  // namespace lumacap
