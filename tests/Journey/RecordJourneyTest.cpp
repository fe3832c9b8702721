// The first journey: a new user with a fresh home, no service configuration and no microphone
// starts the app, whose first screen says which file to write and offers Record; records what
// the test peer mirrors for 5 s, is back on that screen, finds the movie in the recordings list
// with its length, plays it and deletes it, by clicks and keys only. Without a service, Broadcast
// and the sign-ins say which file to write too. A picture of each step lands under the build
// folder.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>
#include <cstdlib>
#include <functional>

#include "JourneySupport.h"
#include "Lumacap/App/AppDelegate.h"
#include "Lumacap/App/Launch.h"
#include "Lumacap/Foundation/AirManager.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/Foundation/TimeUtils.h"
#include "Lumacap/Screens/Account/LandingViewController.h"
#include "Lumacap/Screens/Account/LoginViewController.h"
#include "Lumacap/Screens/Account/WebLoginViewController.h"
#include "Lumacap/Screens/Home/HomeViewController.h"
#include "Lumacap/Screens/Recordings/RecodingsCell.h"
#include "Lumacap/Screens/Recordings/RecordingPlayer.h"
#include "Lumacap/Screens/Recordings/RecordingsViewController.h"
#include "Lumacap/Screens/Session/BroadcastViewController.h"
#include "Lumacap/Screens/Setup/RecordPrepareViewController.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "Lumacap/UI/ProgressOverlay.h"
#include "LumacapKit/Receiver/air.h"
#include "MediaFixture.h"
#include "Platform/Core/AudioQueue.h"
#include "Platform/Desktop/AppFolders.h"
#include "Platform/Desktop/MediaBackend.h"
#include "tests/Recorder/EndToEndSupport.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using journey::click;
using journey::clickAction;
using journey::kPatienceMs;
using journey::picture;
using journey::shownBox;
using lumacap_test::waitUntil;

constexpr int kFrames = 150;          // 5 s at 30 frames a second
constexpr int kLongClipFrames = 900;  // 30 s: still mirroring when the recording is stopped
const QString kTitle = QStringLiteral("journey");

// No sound server and no sound card: PulseAudio has no server to reach and starts none, and
// ALSA's configuration names no device.
void removeEverySoundDevice(const QString& folder) {
    QDir().mkpath(folder);
    QFile client(folder + "/client.conf");
    ASSERT_TRUE(client.open(QIODevice::WriteOnly));
    client.write("autospawn = no\n");
    client.close();
    QFile alsa(folder + "/asound.conf");
    ASSERT_TRUE(alsa.open(QIODevice::WriteOnly));
    alsa.write("\n");
    alsa.close();
    setenv("PULSE_SERVER", ("unix:" + folder + "/no-server").toUtf8().constData(), 1);
    setenv("PULSE_CLIENTCONFIG", (folder + "/client.conf").toUtf8().constData(), 1);
    setenv("ALSA_CONFIG_PATH", (folder + "/asound.conf").toUtf8().constData(), 1);
    platform::setAudioInputSource({});  // the microphone, as the app asks for it
}

class RecordJourney : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(journey::prepareWorld()); }

    template <class T>
    T* waitForTop() {
        return journey::waitForTop<T>(*delegate_);
    }

    // Alt and the menu's letter, then the item's letter: the menu opens, the item runs.
    void menuItem(Qt::Key menu, Qt::Key item, const char* step) {
        QTest::keyClick(delegate_->window(), menu, Qt::AltModifier);
        QMenu* open = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (open = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }));
        if (step) picture(open, step);
        QTest::keyClick(open, item);
    }

    // The window in front again, as after a person's click, then its keys.
    void pressInFront(const std::function<void()>& press) {
        QWidget* window = delegate_->window();
        window->activateWindow();
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window; }));
        press();
    }

    // Whether a screen of that class is on top.
    template <class T>
    std::function<bool()> topIs() {
        return [this] { return qobject_cast<T*>(journey::top(*delegate_)) != nullptr; };
    }

    // The app launched without a configuration file: its first screen, once it shows.
    lumacap::WebLoginViewController* launchWithoutAService() {
        delegate_ = lumacap::launchApp();
        QWidget* window = delegate_->window();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        window->activateWindow();
        EXPECT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window; }));
        return waitForTop<lumacap::WebLoginViewController>();
    }

    // What `screen` says of the missing configuration: which file to write, from the example.
    static void expectSaysWhichFileToWrite(QWidget* screen) {
        ASSERT_NE(screen, nullptr);
        auto* notice = screen->findChild<QWidget*>(QStringLiteral("signInNotice"));
        ASSERT_NE(notice, nullptr) << "a blank page";
        EXPECT_TRUE(notice->isVisible());
        const QString text = screen->findChild<QLabel*>(QStringLiteral("noticeText"))->text();
        EXPECT_TRUE(text.contains(lumacap::userServiceConfigurationPath() + " is missing")) << text.toStdString();
        EXPECT_TRUE(text.contains("service.conf.example")) << text.toStdString();
    }

    // From launch to the session screen of a recording named kTitle, by the first screen's
    // Record and the footer's button (pictures of the steps when asked).
    lumacap::BroadcastViewController* openRecordingSession(bool pictures) {
        // Launch: no configuration file, so the first screen says which file to write and
        // offers what works without an account.
        auto* first = launchWithoutAService();
        if (!first) {
            ADD_FAILURE() << "no first screen";
            return nullptr;
        }
        QWidget* window = delegate_->window();
        expectSaysWhichFileToWrite(first);
        if (pictures) picture(window, "1-launch");

        // Its Record: the record set-up. A title typed, then the footer's button.
        click(first->findChild<QPushButton*>(QStringLiteral("recordButton")));
        auto* setup = waitForTop<lumacap::RecordPrepareViewController>();
        if (!setup) {
            ADD_FAILURE() << "no record set-up";
            return nullptr;
        }
        auto* title = setup->findChild<QLineEdit*>(QStringLiteral("titleTextField"));
        if (!title) {
            ADD_FAILURE() << "no title field";
            return nullptr;
        }
        click(title);
        QTest::keyClicks(title, kTitle);
        if (pictures) picture(window, "3-record-setup");
        click(setup->findChild<QPushButton*>(QStringLiteral("broadcastButton")));

        // The session screen waits with the mirroring guide until the phone mirrors.
        return waitForTop<lumacap::BroadcastViewController>();
    }

    std::unique_ptr<lumacap::AppDelegate> delegate_;
};

TEST_F(RecordJourney, RecordFiveSecondsThenFindPlayAndDeleteTheMovie) {
    removeEverySoundDevice(QDir::tempPath() + "/journey-sound");
    const QString movie = platform::documentsFolder() + "/" + kTitle + ".MP4";
    ASSERT_FALSE(QFile::exists(movie));

    auto* session = openRecordingSession(true);
    ASSERT_NE(session, nullptr);
    QWidget* window = delegate_->window();
    const uint16_t port = journey::receiverPort();
    ASSERT_NE(port, 0);
    picture(window, "4-waiting-for-the-phone");

    // The test peer mirrors 5 s of pictures and stays; the stop button ends the recording.
    e2e::Phone phone;
    ASSERT_TRUE(phone.connect(port, false));
    phone.mirror(receivertest::clip(320, 240, kFrames), false);
    QPointer<lumacap::BroadcastViewController> running(session);
    ASSERT_TRUE(waitUntil([&] { return running && running->recorderState() == RVRecorderStateRecording; }, kPatienceMs))
        << "the recording never started";
    ASSERT_TRUE(waitUntil([&] { return phone.videoDone(); }, kPatienceMs));
    picture(window, "5-recording");
    ASSERT_TRUE(running);
    click(running->findChild<QPushButton*>(QStringLiteral("stopButton")));
    ASSERT_TRUE(waitUntil([&] { return !running; }, kPatienceMs)) << "the session screen stayed";
    phone.join();
    EXPECT_TRUE(phone.videoSent());
    // Back on the first screen, which still says what to do.
    expectSaysWhichFileToWrite(waitForTop<lumacap::WebLoginViewController>());
    picture(window, "5-back-on-the-first-screen");

    // A movie that plays: every picture decodes, about 5 s long, with its (silent) sound.
    ASSERT_TRUE(QFile::exists(movie));
    const Probe probe = probe_media(movie.toStdString());
    ASSERT_TRUE(probe.opened);
    const ProbedStream* video = probe.find("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->decode_errors, 0);
    EXPECT_EQ(video->decoded_frames, video->packets);
    EXPECT_GE(video->duration(), 4.5);
    EXPECT_NE(probe.find("audio"), nullptr);

    // Go, Recordings: the movie's row with its name, length and size.
    menuItem(Qt::Key_G, Qt::Key_C, nullptr);
    auto* recordings = waitForTop<lumacap::RecordingsViewController>();
    ASSERT_NE(recordings, nullptr);
    ASSERT_EQ(recordings->tableView()->numberOfRows(), 1);
    auto* cell = qobject_cast<lumacap::RecodingsCell*>(recordings->tableView()->cellForRowAtIndexPath({0, 0}));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->titleLabel()->text(), kTitle + ".MP4");
    EXPECT_EQ(cell->durationLabel()->text(), lumacap::TimeUtils::clockText(probe.duration, false));
    EXPECT_TRUE(cell->durationLabel()->text() == "00:04" || cell->durationLabel()->text() == "00:05")
        << cell->durationLabel()->text().toStdString();
    EXPECT_FALSE(cell->sizeLabel()->text().isEmpty());
    picture(window, "6-recordings");

    // Its sheet, Play: the player plays it.
    {
#if defined(__SANITIZE_ADDRESS__)
        __lsan::ScopedDisabler qtOwnLeaks;  // Qt's FFmpeg back end keeps each decoder's options
#endif
        click(recordings->tableView()->rowFrameAtIndexPath({0, 0}));
        QMessageBox* sheet = shownBox();
        ASSERT_NE(sheet, nullptr);
        picture(sheet, "7-actions");
        clickAction(sheet, 0);
        QPointer<lumacap::RecordingPlayer> player;
        ASSERT_TRUE(waitUntil([&] {
            player = recordings->findChild<lumacap::RecordingPlayer*>();
            return player && player->isVisible();
        }));
        // The pictures the player decodes (the offscreen screen shows the widget without them).
        QImage shown;
        QObject::connect(player->videoView()->videoSink(), &QVideoSink::videoFrameChanged, player,
                         [&](const QVideoFrame& frame) {
                             if (frame.isValid()) shown = frame.toImage();
                         });
        ASSERT_TRUE(waitUntil([&] { return player->player()->position() > 500; }, kPatienceMs))
            << player->player()->errorString().toStdString();
        EXPECT_EQ(player->player()->error(), QMediaPlayer::NoError);
        EXPECT_NEAR(player->player()->duration(), probe.duration * 1000, 200);
        picture(player, "8-playing");
        ASSERT_TRUE(waitUntil([&] { return !shown.isNull(); }));
        EXPECT_EQ(shown.size(), QSize(320, 240));
        EXPECT_TRUE(shown.save(QStringLiteral(LUMACAP_PICTURE_DIR "/8-playing-picture.png")));
        click(player->findChild<QPushButton*>(QStringLiteral("doneButton")));
        ASSERT_TRUE(waitUntil([&] { return player.isNull(); }));
    }

    // Its sheet, Delete, confirmed: file and row gone, the empty list's footer instead.
    click(recordings->tableView()->rowFrameAtIndexPath({0, 0}));
    clickAction(shownBox(), 3);
    QMessageBox* confirm = shownBox();
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), "Are you sure delete this video?");
    picture(confirm, "9-delete");
    clickAction(confirm, 1);
    ASSERT_TRUE(waitUntil([&] { return recordings->tableView()->numberOfRows() == 0; }));
    EXPECT_FALSE(QFile::exists(movie));
    EXPECT_NE(recordings->emptyView(), nullptr);
    picture(window, "10-deleted");

    delegate_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    lumacap::AirManager::sharedInstance().stopAirPlay();
}

// Without a service, Broadcast and both ways to sign in say which file to write instead of a
// blank page; the password form sends nothing.
TEST_F(RecordJourney, WithoutAServiceBroadcastAndSignInSayWhichFileToWrite) {
    QPointer<lumacap::WebLoginViewController> first = launchWithoutAService();
    ASSERT_NE(first, nullptr);
    QWidget* window = delegate_->window();

    // Go, Broadcast; Account, Sign in (web): the sign-in screen, saying why there is no page.
    menuItem(Qt::Key_G, Qt::Key_B, "2-go-menu");
    ASSERT_TRUE(waitUntil([&] { return journey::top(*delegate_) != first; }));
    auto* broadcast = waitForTop<lumacap::WebLoginViewController>();
    expectSaysWhichFileToWrite(broadcast);
    picture(window, "no-service-broadcast");
    menuItem(Qt::Key_A, Qt::Key_S, nullptr);
    ASSERT_TRUE(waitUntil([&] { return journey::top(*delegate_) != broadcast; }));
    expectSaysWhichFileToWrite(waitForTop<lumacap::WebLoginViewController>());

    // Account, Sign in with password: typed, Return; the failure says which file to write.
    menuItem(Qt::Key_A, Qt::Key_P, nullptr);
    auto* login = waitForTop<lumacap::LoginViewController>();
    ASSERT_NE(login, nullptr);
    ASSERT_TRUE(waitUntil([&] { return login->identifyTextField()->hasFocus(); }));
    QTest::keyClicks(QApplication::focusWidget(), "ann");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClicks(QApplication::focusWidget(), "secret");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QString toast;
    ASSERT_TRUE(waitUntil([&] {
        for (auto* overlay : login->findChildren<lumacap::ProgressOverlay*>())
            if (overlay->mode() == lumacap::ProgressOverlay::Mode::Text) toast = overlay->labelText();
        return !toast.isEmpty();
    }));
    EXPECT_TRUE(toast.startsWith("Log in failed\n" + lumacap::userServiceConfigurationPath() + " is missing"))
        << toast.toStdString();
    picture(window, "no-service-password-sign-in");

    delegate_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// During a recording, every menu entry that would cover or replace the session screen asks first.
// Each is answered both ways: Stay leaves the recording running in front; "Stop and go on"
// finishes the movie as the stop button does, then goes where the entry leads. Each movie plays,
// its picture and sound of the same length.
TEST_F(RecordJourney, MenuEntriesDuringARecordingAskFirst) {
    removeEverySoundDevice(QDir::tempPath() + "/journey-sound");
    ASSERT_NE(launchWithoutAService(), nullptr);
    QWidget* window = delegate_->window();
    struct Entry {
        const char* name;
        std::function<void()> press;
        std::function<bool()> arrived;  // where "Stop and go on" leads
    };
    const Entry entries[] = {
        {"Ctrl+R", [&] { QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier); },
         topIs<lumacap::RecordPrepareViewController>()},
        {"Go > Home", [&] { menuItem(Qt::Key_G, Qt::Key_H, nullptr); }, topIs<lumacap::HomeViewController>()},
        {"Go > Broadcast", [&] { menuItem(Qt::Key_G, Qt::Key_B, nullptr); }, topIs<lumacap::WebLoginViewController>()},
        {"Account > Welcome", [&] { menuItem(Qt::Key_A, Qt::Key_W, nullptr); },
         topIs<lumacap::LandingViewController>()},
        {"Account > Sign in (web)", [&] { menuItem(Qt::Key_A, Qt::Key_S, nullptr); },
         topIs<lumacap::WebLoginViewController>()},
    };
    int step = 0;
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.name);
        const QString title = QStringLiteral("leave-%1").arg(step);
        const QString movie = platform::documentsFolder() + "/" + title + ".MP4";
        QFile::remove(movie);

        // No session runs: Ctrl+R opens the record set-up at once. Its Next step, the phone.
        ASSERT_NO_FATAL_FAILURE(pressInFront([&] { QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier); }));
        auto* setup = waitForTop<lumacap::RecordPrepareViewController>();
        ASSERT_NE(setup, nullptr);
        auto* titleField = setup->findChild<QLineEdit*>(QStringLiteral("titleTextField"));
        ASSERT_NE(titleField, nullptr);
        click(titleField);
        QTest::keyClicks(titleField, title);
        click(setup->findChild<QPushButton*>(QStringLiteral("broadcastButton")));
        QPointer<lumacap::BroadcastViewController> session = waitForTop<lumacap::BroadcastViewController>();
        ASSERT_NE(session, nullptr);
        const uint16_t port = journey::receiverPort();
        ASSERT_NE(port, 0);
        e2e::Phone phone;
        ASSERT_TRUE(phone.connect(port, false));
        phone.mirror(receivertest::clip(320, 240, kLongClipFrames), false);  // mirrors past the stop
        ASSERT_TRUE(
            waitUntil([&] { return session && session->recorderState() == RVRecorderStateRecording; }, kPatienceMs));

        // Asked, answered Stay: the recording runs on in front.
        ASSERT_NO_FATAL_FAILURE(pressInFront(entry.press));
        QPointer<QMessageBox> question = shownBox();
        ASSERT_NE(question, nullptr);
        EXPECT_EQ(question->objectName(), "leaveSession");
        EXPECT_EQ(question->text(), "A recording is running. Stop it and go on?");
        if (step == 0) picture(question, "leave-question");
        clickAction(question, 1);
        ASSERT_TRUE(waitUntil([&] { return !question || !question->isVisible(); }));
        EXPECT_EQ(journey::top(*delegate_), session.data());
        EXPECT_EQ(session->recorderState(), RVRecorderStateRecording);
        lumacap_test::spinFor(1500);

        // Asked again, answered "Stop and go on": the movie is finished, then the entry goes on.
        ASSERT_NO_FATAL_FAILURE(pressInFront(entry.press));
        question = shownBox();
        ASSERT_NE(question, nullptr);
        clickAction(question, 0);
        ASSERT_TRUE(waitUntil([&] { return !session; }, kPatienceMs)) << "the session screen stayed";
        ASSERT_TRUE(waitUntil(entry.arrived, kPatienceMs))
            << "on top: " << (journey::top(*delegate_) ? journey::top(*delegate_)->metaObject()->className() : "none");
        phone.join();
        if (step == 0) picture(window, "leave-went-on");

        const Probe probe = probe_media(movie.toStdString());
        ASSERT_TRUE(probe.opened) << movie.toStdString();
        const ProbedStream* video = probe.find("video");
        const ProbedStream* audio = probe.find("audio");
        ASSERT_NE(video, nullptr);
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(video->decode_errors, 0);
        EXPECT_EQ(video->decoded_frames, video->packets);
        EXPECT_GE(video->duration(), 1.0);
        EXPECT_NEAR(audio->duration(), video->duration(), 0.5);
        QFile::remove(movie);
        ++step;
    }

    delegate_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    lumacap::AirManager::sharedInstance().stopAirPlay();
}

// Quitting (Ctrl+Q) while a recording runs: the movie is finished first and plays.
TEST_F(RecordJourney, QuittingWhileRecordingFinishesTheMovieFirst) {
    removeEverySoundDevice(QDir::tempPath() + "/journey-sound");
    const QString movie = platform::documentsFolder() + "/" + kTitle + ".MP4";
    QFile::remove(movie);
    QPointer<lumacap::BroadcastViewController> session = openRecordingSession(false);
    ASSERT_NE(session, nullptr);
    const uint16_t port = journey::receiverPort();
    ASSERT_NE(port, 0);
    e2e::Phone phone;
    ASSERT_TRUE(phone.connect(port, false));
    phone.mirror(receivertest::clip(320, 240, kFrames), false);
    ASSERT_TRUE(
        waitUntil([&] { return session && session->recorderState() == RVRecorderStateRecording; }, kPatienceMs));
    ASSERT_TRUE(waitUntil([&] { return phone.videoDone(); }, kPatienceMs));

    // The application's own loop runs, as in the app, and Ctrl+Q ends it.
    QWidget* window = delegate_->window();
    QTimer::singleShot(0, window, [window] { QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier); });
    QTimer::singleShot(kPatienceMs, qApp, [] { QCoreApplication::exit(1); });  // a guard, not a measure
    ASSERT_EQ(QCoreApplication::exec(), 0) << "Ctrl+Q did not quit";
    phone.join();

    const Probe probe = probe_media(movie.toStdString());
    ASSERT_TRUE(probe.opened) << "the movie was not finished";
    const ProbedStream* video = probe.find("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->decode_errors, 0);
    EXPECT_EQ(video->decoded_frames, video->packets);
    EXPECT_GE(video->duration(), 4.5);

    delegate_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    lumacap::AirManager::sharedInstance().stopAirPlay();
}

}  // namespace
