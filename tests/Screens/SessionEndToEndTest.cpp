// The session screen end to end, as the app makes it: the screen from the factory with the real
// receiver, recorder and desktop notifications (a test server on the private bus), the test
// peer mirroring on 127.0.0.1 and the microphone's test tone. Every way out leaves a movie that
// libavformat reads to its end.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>

#include "FakeNotificationServer.h"
#include "Lumacap/Foundation/SessionRequest.h"
#include "Lumacap/UI/Storyboard.h"
#include "LumacapKit/RVMuxerFFmpeg.h"
#include "Platform/Core/AudioQueue.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Desktop/AppFolders.h"
#include "SessionEndToEnd.h"
#include "tests/Recorder/SoundServerSupport.h"
#include "tests/UI/UiTestSupport.h"

namespace {

using lumacap::AirManager;
using lumacap::BroadcastParams;
using lumacap::BroadcastViewController;
using lumacap::ParameterType;
using lumacap_test::spinFor;
using lumacap_test::spinUntil;

constexpr int kFrames = 150;  // 5 s at 30 fps

class SessionEndToEnd : public lumacap_test::SessionEndToEndFixture {
protected:
    SessionEndToEnd() : SessionEndToEndFixture(kFrames) {}

    static void SetUpTestSuite() {
        // No advertising leaves the machine: the system bus is out of reach.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        platform::setAudioInputSource(platform::AudioInputSource::testTone(440, 0.3));
        lumacap::registerSessionScenes();
    }

    void SetUp() override { ASSERT_TRUE(notifications.ok()); }

    // The record set-up's road: the factory's session screen pushed over the set-up screen.
    void openRecording(const QString& title) {
        QFile::remove(platform::documentsFolder() + "/" + title + ".MP4");  // a run before this one
        param->title = title;
        param->resolutionValue = 720;
        open(lumacap::Storyboard::getBroadcastViewController<BroadcastViewController>(
            lumacap::SessionRequest{ParameterType::record, param}));
    }

    QStringList noticeBodies() const {
        QStringList bodies;
        for (const auto& posted : notifications.posted()) bodies << posted.body;
        return bodies;
    }

    // The movie reads to its end: one H.264 and one AAC stream, every picture decoded.
    void expectPlayable(const QString& title, double minimumSeconds) {
        const std::string path = (platform::documentsFolder() + "/" + title + ".MP4").toStdString();
        const Probe probe = probe_media(path);
        ASSERT_TRUE(probe.opened) << path;
        const ProbedStream* video = probe.find("video");
        const ProbedStream* audio = probe.find("audio");
        ASSERT_NE(video, nullptr);
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(video->codec, "h264");
        EXPECT_EQ(audio->codec, "aac");
        EXPECT_EQ(video->decode_errors, 0);
        EXPECT_EQ(video->decoded_frames, video->packets);
        EXPECT_GE(video->duration(), minimumSeconds);
        EXPECT_GT(audio->packets, 0);
        // Neither stream goes on alone.
        EXPECT_NEAR(audio->duration(), video->duration(), 0.5);
    }

    lumacap_test::FakeNotificationServer notifications{QStringLiteral("session-e2e-notifications")};
    std::shared_ptr<BroadcastParams> param = std::make_shared<BroadcastParams>();
};

TEST_F(SessionEndToEnd, ThePhoneMirrorsFiveSecondsAndLeaves) {
    openRecording("phone-left");
    e2e::Phone phone;
    ASSERT_NO_FATAL_FAILURE(mirrorUntilRecording(phone, true));  // and leaves at the clip's end

    ASSERT_TRUE(spinUntil([&] { return atRoot(); }, kPatienceMs));
    phone.join();
    EXPECT_TRUE(phone.videoSent());
    EXPECT_EQ(AirManager::sharedInstance().getAir(), nullptr);
    EXPECT_TRUE(spinUntil([&] { return !notifications.posted().isEmpty(); }));
    spinFor(300);
    EXPECT_EQ(noticeBodies(), QStringList{"AirPlay interrupt"});
    expectPlayable("phone-left", 4.5);
}

// The kit's write-error notice, posted twice from another thread as the muxer's worker does.
TEST_F(SessionEndToEnd, TwoWriteErrorsGiveOneNoticeAndOneStop) {
    openRecording("write-error");
    e2e::Phone phone;
    ASSERT_NO_FATAL_FAILURE(mirrorUntilRecording(phone));
    spinFor(1500);
    std::thread writer([] {
        platform::NotificationCenter::defaultCenter().post(kBroadcastErrorNotification);
        platform::NotificationCenter::defaultCenter().post(kBroadcastErrorNotification);
    });
    writer.join();

    ASSERT_TRUE(spinUntil([&] { return atRoot(); }, kPatienceMs));
    EXPECT_EQ(AirManager::sharedInstance().getAir(), nullptr);
    phone.join();
    spinFor(200);
    EXPECT_EQ(noticeBodies(), QStringList{"The movie file could not be written"});
    expectPlayable("write-error", 1.0);
}

// A desktop without any sound device: the session records silence, and the running view says so.
TEST_F(SessionEndToEnd, NoMicrophoneRecordsSilenceAndSaysSoInTheWindow) {
    soundtest::NoSoundDevices none;
    platform::setAudioInputSource({});  // the microphone
    struct ToneAgain {
        ~ToneAgain() { platform::setAudioInputSource(platform::AudioInputSource::testTone(440, 0.3)); }
    } toneAgain;
    openRecording("no-microphone");
    e2e::Phone phone;
    ASSERT_NO_FATAL_FAILURE(mirrorUntilRecording(phone));
    auto* note = screen->findChild<QLabel*>("microphoneLabel");
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(spinUntil([&] { return note->isVisibleTo(screen); }, kPatienceMs));
    EXPECT_TRUE(note->text().startsWith("No microphone could be opened")) << note->text().toStdString();
    EXPECT_EQ(note->text().count("silent"), 1) << note->text().toStdString();
    spinFor(1500);

    screen->findChild<QPushButton*>("stopButton")->click();
    ASSERT_TRUE(spinUntil([&] { return atRoot(); }, kPatienceMs));
    phone.join();
    EXPECT_TRUE(notifications.posted().isEmpty());
    expectPlayable("no-microphone", 1.0);
}

// A second session screen pushed over a recording: its start is refused and says why, while the
// first keeps its receiver and its phone and records on; the movie's picture and sound agree.
TEST_F(SessionEndToEnd, ASecondSessionNeverReplacesTheRunningOnesReceiver) {
    openRecording("first-session");
    e2e::Phone phone;
    ASSERT_NO_FATAL_FAILURE(mirrorUntilRecording(phone));
    Air* const air = AirManager::sharedInstance().getAir();
    const uint16_t port = air_get_control_port(air);

    QFile::remove(platform::documentsFolder() + "/second-session.MP4");
    auto secondParam = std::make_shared<BroadcastParams>();
    secondParam->title = "second-session";
    auto made = lumacap::Storyboard::getBroadcastViewController<BroadcastViewController>(
        lumacap::SessionRequest{ParameterType::record, secondParam});
    QPointer<BroadcastViewController> second = made.get();
    stack->pushViewController(std::move(made), true);
    // The screen's alert, wherever the window put it.
    auto refusal = []() -> QMessageBox* {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(top); box && box->objectName() == "receiverFailed") return box;
            if (auto* box = top->findChild<QMessageBox*>("receiverFailed")) return box;
        }
        return nullptr;
    };
    QMessageBox* refused = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (refused = refusal()) != nullptr; }, kPatienceMs));
    EXPECT_TRUE(refused->informativeText().contains("Another session is using the receiver"))
        << refused->informativeText().toStdString();
    EXPECT_EQ(AirManager::sharedInstance().getAir(), air);
    EXPECT_EQ(air_get_control_port(AirManager::sharedInstance().getAir()), port);

    // The first records the rest of the clip; its phone was never cut off.
    ASSERT_TRUE(spinUntil([&] { return phone.videoDone(); }, kPatienceMs));
    EXPECT_TRUE(phone.videoSent());
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->recorderState(), RVRecorderStateRecording);
    screen->stopRecord();
    ASSERT_TRUE(spinUntil([&] { return atRoot(); }, kPatienceMs));
    EXPECT_EQ(AirManager::sharedInstance().getAir(), nullptr);
    phone.join();
    expectPlayable("first-session", 4.5);
    EXPECT_FALSE(QFile::exists(platform::documentsFolder() + "/second-session.MP4"));
}

TEST_F(SessionEndToEnd, TheWindowClosedWhileRecording) {
    openRecording("window-closed");
    e2e::Phone phone;
    ASSERT_NO_FATAL_FAILURE(mirrorUntilRecording(phone));
    spinFor(2000);

    stack->close();
    EXPECT_TRUE(screen->isBackAction());
    EXPECT_EQ(AirManager::sharedInstance().getAir(), nullptr);
    phone.join();
    spinFor(200);
    EXPECT_TRUE(notifications.posted().isEmpty());
    expectPlayable("window-closed", 1.5);
}

TEST_F(SessionEndToEnd, TheAppQuittingWhileRecording) {
    openRecording("app-quit");
    e2e::Phone phone;
    ASSERT_NO_FATAL_FAILURE(mirrorUntilRecording(phone));

    // The app's loop runs two seconds and quits, as when the user quits the app.
    QTimer::singleShot(2000, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    EXPECT_TRUE(screen->isBackAction());
    EXPECT_EQ(AirManager::sharedInstance().getAir(), nullptr);
    phone.join();
    expectPlayable("app-quit", 1.5);
}

}  // namespace
