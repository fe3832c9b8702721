// The share link: its text per session and user, the links' encoding, and the dialog's copy
// and mail (caught through the URL handler).
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QUrlQuery>

#include "Lumacap/Screens/Session/ShareLink.h"
#include "QtTestWait.h"
#include "UrlCatcher.h"

namespace {

using broadcast_test::UrlCatcher;
TEST(ShareLink, TextPerSessionAndUser) {
    struct Row {
        const char* game;
        const char* user;
        const char* session;
        const char* text;
    };
    const Row rows[] = {
        {"Chess", "streamer", "", "I'm broadcasting Chess at https://ravo.example/streamer"},
        {"Chess", "streamer", "abc123", "I'm broadcasting Chess at https://ravo.example/v/abc123"},
        {"", "streamer", "", "I'm broadcasting  at https://ravo.example/streamer"},
        {"Go", "a/b?c#d e", "", "I'm broadcasting Go at https://ravo.example/a%2Fb%3Fc%23d%20e"},
        {"Go", "x", "../s?x", "I'm broadcasting Go at https://ravo.example/v/..%2Fs%3Fx"},
        {"Go", "", "", "I'm broadcasting Go at https://ravo.example/"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(lumacap::shareText(row.game, "https://ravo.example/", row.user, row.session), row.text) << row.text;
    EXPECT_EQ(lumacap::livePageURL("https://ravo.example", "me").toString(), "https://ravo.example/me");
    EXPECT_TRUE(lumacap::livePageURL("file:///etc/", "me").isEmpty());
    EXPECT_TRUE(lumacap::livePageURL("", "me").isEmpty());
}

TEST(ShareLink, DialogCopiesOrMailsTheMessage) {
    const QString text = QStringLiteral("I'm broadcasting R&D + fun at https://ravo.example/v/abc?x=1#y");
    auto* dialog = new lumacap::ShareDialog(text);
    dialog->show();
    EXPECT_EQ(dialog->findChild<QPlainTextEdit*>("shareText")->toPlainText(), text);

    QDir().mkpath(QStringLiteral(LUMACAP_PICTURE_DIR));
    const QImage image = dialog->grab().toImage();
    ASSERT_TRUE(image.save(QStringLiteral(LUMACAP_PICTURE_DIR "/broadcast-share-dialog.png")));

    QPointer<lumacap::ShareDialog> watched(dialog);
    dialog->findChild<QPushButton*>("copyButton")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
    EXPECT_TRUE(lumacap_test::spinUntil([&] { return watched.isNull(); }));  // closed and deleted

    UrlCatcher mail(QStringLiteral("mailto"));
    dialog = new lumacap::ShareDialog(text);
    dialog->show();
    dialog->findChild<QPushButton*>("mailButton")->click();
    ASSERT_EQ(mail.urls.size(), 1);
    const QUrl url = mail.urls.first();
    EXPECT_EQ(url.scheme(), "mailto");
    EXPECT_TRUE(url.path().isEmpty());  // no recipient, no field but the body
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItems().size(), 1);
    EXPECT_EQ(query.queryItemValue("body", QUrl::FullyDecoded), text);
}

}  // namespace
