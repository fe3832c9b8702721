// The share link of a running broadcast: the user's live page, or the broadcast's own page once
// the live output has named its session, in a message naming the game. The desktop has no
// share sheet: a small dialog shows the message to copy or to send in a mail.
#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>

namespace lumacap {

// `webAddress` ("https://host/") followed by `segment` percent-encoded as one path segment;
// none when the address is not a web address.
[[nodiscard]] QUrl webPageURL(const QString& webAddress, const QString& segment);
// The live page: the web address and the user name.
[[nodiscard]] QUrl livePageURL(const QString& webAddress, const QString& username);
// The broadcast page: the web address, "v/" and the session.
[[nodiscard]] QUrl broadcastPageURL(const QString& webAddress, const QString& session);

// "I'm broadcasting <game> at <link>": the broadcast page when `session` is not empty, else the
// live page (the web address alone without a user name).
[[nodiscard]] QString shareText(const QString& gameLabel, const QString& webAddress, const QString& username,
                                const QString& session);

// The message read-only ("shareText"), a copy button ("copyButton") and a mail button
// ("mailButton", a mailto: address with the message as its body); deletes itself when closed.
class ShareDialog : public QDialog {
    Q_OBJECT

public:
    explicit ShareDialog(const QString& text, QWidget* parent = nullptr);

    [[nodiscard]] QString text() const { return text_; }
    [[nodiscard]] static QUrl mailURL(const QString& text);

    void copy();
    void mail();

private:
    QString text_;
};

}  // namespace lumacap
