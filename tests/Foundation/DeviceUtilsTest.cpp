// The device questions, the microphone's permission, and notifications posted from any thread to
// a server on the private bus.
#include <gtest/gtest.h>

#include <QThread>
#include <thread>

#include "FakeNotificationServer.h"
#include "Lumacap/Foundation/DeviceUtils.h"
#include "QtTestWait.h"

namespace {

using lumacap::DeviceUtils;
using lumacap_test::spinUntil;

// Each check matches one exact portrait size, width first. The swapped landscape sizes and a
// height off by half a pixel all fail.
TEST(DeviceUtils, ScreenSizesAreComparedExactlyInTheirOrientation) {
    const struct {
        QSizeF size;
        bool h960, h1136, s750, s1242;
    } cases[] = {
        {{640, 960}, true, false, false, false},      {{960, 640}, false, false, false, false},
        {{640, 1136}, false, true, false, false},     {{750, 1334}, false, false, true, false},
        {{1334, 750}, false, false, false, false},    {{1242, 2208}, false, false, false, true},
        {{1242, 2208.5}, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.width() << "x" << c.size.height());
        EXPECT_EQ(DeviceUtils::isScreenHeight960(c.size), c.h960);
        EXPECT_EQ(DeviceUtils::isScreenHeight1136(c.size), c.h1136);
        EXPECT_EQ(DeviceUtils::isScreen750x1334(c.size), c.s750);
        EXPECT_EQ(DeviceUtils::isScreen1242x2208(c.size), c.s1242);
    }
}

// On the offscreen platform the machine is neither pad nor phone, has no camera, and the camera is
// not authorized.
TEST(DeviceUtils, ADesktopWithoutCameras) {
    EXPECT_FALSE(DeviceUtils::isPad());
    EXPECT_FALSE(DeviceUtils::isPhone());
    // The offscreen screen is a square of 800 pixels: not landscape.
    EXPECT_EQ(DeviceUtils::nativeScreenSize(), QSizeF(800, 800));
    EXPECT_FALSE(DeviceUtils::isLandscape());
    EXPECT_FALSE(DeviceUtils::hasFrontCamera());
    EXPECT_FALSE(DeviceUtils::hasBackCamera());
    EXPECT_FALSE(DeviceUtils::isCameraAuthorized());
}

// Granted whether or not the machine has an input: without one the recording has silence.
TEST(DeviceUtils, MicrophoneGrantedAnsweredOnTheMainQueue) {
    // The answer may arrive after the asking thread has ended, so the test spins the loop until
    // granted has a value.
    std::optional<bool> granted;
    bool onMainThread = false;
    std::thread asker([&] {
        DeviceUtils::requestMicrophonePermission([&](bool g) {
            onMainThread = QThread::currentThread() == qApp->thread();
            granted = g;
        });
    });
    asker.join();
    ASSERT_TRUE(spinUntil([&] { return granted.has_value(); }));
    EXPECT_TRUE(*granted);
    EXPECT_TRUE(onMainThread);
}

TEST(DeviceUtils, NotificationsPostedFromAnyThread) {
    // A fake notification server registered on the private bus under its own name; posted() holds
    // what reached it, in order.
    lumacap_test::FakeNotificationServer server(QStringLiteral("device-utils-notifications"));
    ASSERT_TRUE(server.ok());
    // Both posts come from a thread that is not the GUI thread. The first, with the default sound
    // name, sends no hints; the second, with no sound, a reply category and user info, asks the
    // server to suppress sound.
    std::thread poster([] {
        DeviceUtils::sendLocalNotification("Record interrupt", DeviceUtils::defaultSoundName());
        DeviceUtils::sendLocalNotification("viewer1 : hi", std::nullopt, QStringLiteral("identifier_reply"),
                                           QVariantMap{{"userinfo_username", "viewer1"}});
    });
    poster.join();
    ASSERT_TRUE(spinUntil([&] { return server.posted().size() == 2; }));
    EXPECT_EQ(server.posted()[0].body, "Record interrupt");
    EXPECT_TRUE(server.posted()[0].hints.isEmpty());  // the server's own sound
    EXPECT_EQ(server.posted()[1].body, "viewer1 : hi");
    EXPECT_EQ(server.posted()[1].hints.value("suppress-sound"), QVariant(true));
}

}  // namespace
