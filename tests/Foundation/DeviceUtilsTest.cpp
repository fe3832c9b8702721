// The device questions, the microphone against a private PulseAudio server, and notifications
// posted from any thread to a server on the private bus.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <thread>

#include "FakeNotificationServer.h"
#include "Lumacap/Foundation/DeviceUtils.h"
#include "QtTestWait.h"

namespace {

using lumacap::DeviceUtils;
using lumacap_test::spinUntil;

// A sound server whose only source is a null source, started before Qt first asks for devices
// (Qt keeps its first connection to the sound server for the whole program).
class PulseEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (QStandardPaths::findExecutable("pulseaudio").isEmpty()) return;
        const QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR") + "/pulse-test";
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString socket = dir + "/native";
        QFile script(dir + "/server.pa");
        if (!script.open(QIODevice::WriteOnly)) return;
        script.write(("load-module module-null-source source_name=mic\n"
                      "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket + "\n")
                         .toUtf8());
        script.close();
        QFile client(dir + "/client.conf");
        if (!client.open(QIODevice::WriteOnly)) return;
        client.write("autospawn = no\n");
        client.close();
        qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
        qputenv("PULSE_CLIENTCONFIG", (dir + "/client.conf").toUtf8());
        qputenv("PULSE_RUNTIME_PATH", dir.toUtf8());
        qputenv("PULSE_STATE_PATH", dir.toUtf8());
        server_.start("pulseaudio", {"-n", "-F", dir + "/server.pa", "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--log-target=stderr"});
        for (int i = 0; i < 200 && server_.state() != QProcess::NotRunning; ++i) {
            QProcess info;
            info.start("pactl", {"info"});
            if (info.waitForFinished(2000) && info.exitCode() == 0) {
                up = true;
                break;
            }
            QThread::msleep(50);
        }
    }
    void TearDown() override {
        if (server_.state() == QProcess::NotRunning) return;
        server_.terminate();
        if (!server_.waitForFinished(5000)) server_.kill();
        server_.waitForFinished();
    }
    static inline bool up = false;

private:
    QProcess server_;
};

const auto* const pulse = ::testing::AddGlobalTestEnvironment(new PulseEnvironment);

TEST(DeviceUtils, ScreenSizesAreComparedExactlyInTheirOrientation) {
    const struct {
        QSizeF size;
        bool h960, h1136, s750, s1242;
    } cases[] = {
        {{640, 960}, true, false, false, false},   {{960, 640}, false, false, false, false},
        {{640, 1136}, false, true, false, false},  {{750, 1334}, false, false, true, false},
        {{1334, 750}, false, false, false, false}, {{1242, 2208}, false, false, false, true},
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

TEST(DeviceUtils, MicrophoneGrantedWithAnInputAnsweredOnTheMainQueue) {
    if (!PulseEnvironment::up) GTEST_SKIP() << "no PulseAudio server (scripts/packages/mic.list)";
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
    lumacap_test::FakeNotificationServer server(QStringLiteral("device-utils-notifications"));
    ASSERT_TRUE(server.ok());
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
