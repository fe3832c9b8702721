// The app's reply window, opened by a chat notification's Reply from a server without inline
// replies (the fake server on the private bus).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "FakeNotificationServer.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/NotificationReplyBox.h"
#include "Platform/Desktop/DesktopNotifications.h"
#include "UiTestSupport.h"

namespace {

using lumacap_test::distinctColours;
using lumacap_test::spinUntil;
using platform::NotificationAnswer;

// Scans the top-level widgets and returns the first visible reply box, or nullptr, so a box that
// is hidden while waiting for deletion is never returned.
lumacap::NotificationReplyBox* openBox() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<lumacap::NotificationReplyBox*>(w); box && box->isVisible()) return box;
    }
    return nullptr;
}

TEST(NotificationReplyBox, TheTypedReplyReachesTheAnswerAndACancelSendsNothing) {
    lumacap::applyAppStyle(*qApp);
    lumacap_test::FakeNotificationServer server(QStringLiteral("reply-box-notifications"));
    ASSERT_TRUE(server.ok());
    platform::DesktopNotifications notifications(QDBusConnection::sessionBus());
    // Only TEXT_ACTION carries the true flag, and it is the action the fake server invokes below
    // to open the box.
    notifications.registerCategory({"identifier_reply", {{"TEXT_ACTION", "Reply", true}, {"MUTE_ACTION", "Mute"}}});
    // Installed before anything is posted, so the action invoked below can open the box.
    lumacap::NotificationReplyBox::install(notifications);
    std::vector<NotificationAnswer> answers;
    notifications.setAnswerHandler([&](const NotificationAnswer& a) { answers.push_back(a); });
    std::vector<uint> ids;
    // The ids the server hands out are collected here, because the fake server's signals must name
    // the notification they belong to.
    QObject::connect(&notifications, &platform::DesktopNotifications::posted, [&](uint id) { ids.push_back(id); });
    const QVariantMap user{{"userinfo_username", "viewer1"}, {"userinfo_user_id", "42"}};

    notifications.post({"viewer1 : <b>nice</b> run!", std::nullopt, QStringLiteral("identifier_reply"), user});
    ASSERT_TRUE(spinUntil([&] { return ids.size() == 1; }));
    // The close follows the action, as it can from a real server, and the box must still open
    // after it.
    server.emitActionInvoked(ids[0], "TEXT_ACTION");
    server.emitNotificationClosed(ids[0]);
    ASSERT_TRUE(spinUntil([] { return openBox() != nullptr; }));
    // A QPointer, so the test can see the box delete itself after Send or Cancel.
    QPointer<lumacap::NotificationReplyBox> box = openBox();
    auto* send = box->findChild<QPushButton*>("replySend");
    ASSERT_NE(send, nullptr);
    EXPECT_FALSE(send->isEnabled());  // nothing typed yet
    QTest::keyClicks(box->findChild<QLineEdit*>("replyText"), "well done");

    // The picture is saved for a person to look at, and more than 8 distinct colours shows it
    // holds more than a flat fill.
    QDir().mkpath(LUMACAP_PICTURE_DIR);
    const QImage picture = box->grab().toImage();
    ASSERT_TRUE(picture.save(LUMACAP_PICTURE_DIR "/notification_reply_box.png"));
    EXPECT_GT(distinctColours(picture), 8);

    // The answer is checked at once, with no spinning, while the box's deletion is only waited for
    // afterwards.
    QTest::mouseClick(send, Qt::LeftButton);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].actionIdentifier, "TEXT_ACTION");
    EXPECT_EQ(answers[0].userInfo, user);
    EXPECT_EQ(answers[0].typedText, "well done");
    EXPECT_TRUE(spinUntil([&] { return box.isNull(); }));

    notifications.post({"viewer1 : again", std::nullopt, QStringLiteral("identifier_reply"), user});
    ASSERT_TRUE(spinUntil([&] { return ids.size() == 2; }));
    // This time no close is emitted, so the box has to open from the action alone.
    server.emitActionInvoked(ids[1], "TEXT_ACTION");
    ASSERT_TRUE(spinUntil([] { return openBox() != nullptr; }));
    box = openBox();
    QTest::keyClicks(box->findChild<QLineEdit*>("replyText"), "never mind");
    // Cancel must close the box and deliver nothing, so the answer count stays at 1.
    QTest::mouseClick(box->findChild<QPushButton*>("replyCancel"), Qt::LeftButton);
    EXPECT_TRUE(spinUntil([&] { return box.isNull(); }));
    EXPECT_EQ(answers.size(), 1u);
}

}  // namespace
