/*
 * Builds links to the service's web pages and the text that shares them, and shows that text in a
 * small dialog. `webPageURL` checks the service address and appends one encoded path segment.
 * `broadcastPageURL` puts a fixed prefix in front of that segment. `shareText` links the
 * broadcast's page when a session name is known and the user's live page otherwise. The dialog
 * copies the text or opens a mail draft with it, closing itself either way and deleting itself on
 * close.
 */
#include "Lumacap/Screens/Session/ShareLink.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Lumacap/Foundation/Localized.h"
#include "Platform/Desktop/URLOpener.h"

namespace lumacap {

namespace {

constexpr const char* kBroadcastPagePrefix = "v/";

}  // namespace

QUrl webPageURL(const QString& webAddress, const QString& segment) {
    // An address that does not parse strictly, is not http or https, or has no host gives an empty
    // URL.
    QUrl url(webAddress, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) ||
        url.host().isEmpty())
        return {};
    QString path = url.path(QUrl::FullyEncoded);
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    // Percent-encoding turns '/', '?' and '#' into escapes, so the segment stays a single path
    // segment: "a/b" becomes "a%2Fb".
    url.setPath(path + QString::fromLatin1(QUrl::toPercentEncoding(segment)), QUrl::TolerantMode);
    return url;
}

QUrl livePageURL(const QString& webAddress, const QString& username) { return webPageURL(webAddress, username); }

QUrl broadcastPageURL(const QString& webAddress, const QString& session) {
    QUrl url = webPageURL(webAddress, session);
    // An empty URL from a rejected address is passed through untouched.
    if (url.isEmpty()) return url;
    const QString path = url.path(QUrl::FullyEncoded);
    // For path "/base/s1" the last slash is at index 5, so `last` is 6 and the result is
    // "/base/v/s1".
    const qsizetype last = path.lastIndexOf(QLatin1Char('/')) + 1;
    url.setPath(path.left(last) + QLatin1String(kBroadcastPagePrefix) + path.mid(last), QUrl::TolerantMode);
    return url;
}

QString shareText(const QString& gameLabel, const QString& webAddress, const QString& username,
                  const QString& session) {
    // An empty session name links the user's live page instead of a broadcast page.
    const QUrl link = session.isEmpty() ? livePageURL(webAddress, username) : broadcastPageURL(webAddress, session);
    return Localized::broadcast_share_text(gameLabel, link.toString(QUrl::FullyEncoded));
}

ShareDialog::ShareDialog(const QString& text, QWidget* parent) : QDialog(parent), text_(text) {
    setObjectName(QStringLiteral("shareDialog"));
    setWindowTitle(Localized::dialog_button_share());
    // The dialog deletes itself when closed, so callers only open it.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    auto* message = new QPlainTextEdit(text, this);
    message->setObjectName(QStringLiteral("shareText"));
    message->setReadOnly(true);
    message->setMinimumSize(360, 90);
    layout->addWidget(message);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* copyButton = buttons->addButton(Localized::session_share_copy(), QDialogButtonBox::ActionRole);
    copyButton->setObjectName(QStringLiteral("copyButton"));
    QPushButton* mailButton = buttons->addButton(Localized::session_share_mail(), QDialogButtonBox::ActionRole);
    mailButton->setObjectName(QStringLiteral("mailButton"));
    QPushButton* closeButton = buttons->addButton(QDialogButtonBox::Close);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    layout->addWidget(buttons);
    connect(copyButton, &QPushButton::clicked, this, &ShareDialog::copy);
    connect(mailButton, &QPushButton::clicked, this, &ShareDialog::mail);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
}

QUrl ShareDialog::mailURL(const QString& text) {
    // Every reserved character of the message is encoded: none can add a recipient or a field.
    return QUrl(QStringLiteral("mailto:?body=") + QString::fromLatin1(QUrl::toPercentEncoding(text)), QUrl::StrictMode);
}

void ShareDialog::copy() {
    QGuiApplication::clipboard()->setText(text_);
    // Copying also closes the dialog as accepted.
    accept();
}

void ShareDialog::mail() {
    (void)platform::openURL(mailURL(text_));
    accept();
}

}  // namespace lumacap
