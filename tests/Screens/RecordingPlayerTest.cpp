#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QMediaPlayer>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>

#include "Lumacap/Screens/Recordings/RecordingPlayer.h"
#include "MovieFixtures.h"
#include "QtTestWait.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using lumacap_test::spinUntil;

TEST(RecordingPlayer, PlaysTheRecordingOnceShownAndKnowsItsLength) {
    QTemporaryDir folder;
    const QString movie = folder.filePath("clip.MP4");
    ASSERT_TRUE(lumacap_test::makeMovie(movie, 3));

#if defined(__SANITIZE_ADDRESS__)
    // Qt 6.4's FFmpeg back end keeps the options of each decoder it opens, and now and then a
    // shown window's offscreen backing store is reported unreachable at exit: Qt's, not ours.
    __lsan::ScopedDisabler qtOwnLeaks;
#endif
    QPointer<lumacap::RecordingPlayer> window = new lumacap::RecordingPlayer(QUrl::fromLocalFile(movie));
    QMediaPlayer* player = window->player();
    EXPECT_EQ(player->playbackState(), QMediaPlayer::StoppedState);
    QSize pictureSize;
    QObject::connect(window->videoView()->videoSink(), &QVideoSink::videoFrameChanged, window,
                     [&](const QVideoFrame& frame) {
                         if (frame.isValid()) pictureSize = frame.size();
                     });
    window->show();

    ASSERT_TRUE(spinUntil([&] { return player->duration() > 0; })) << player->errorString().toStdString();
    EXPECT_NEAR(player->duration(), 3000, 100);
    ASSERT_TRUE(spinUntil([&] { return player->playbackState() == QMediaPlayer::PlayingState; }));
    EXPECT_EQ(player->error(), QMediaPlayer::NoError);
    EXPECT_TRUE(spinUntil([&] { return pictureSize.isValid(); }));  // decoded pictures reach the window
    EXPECT_EQ(pictureSize, QSize(64, 48));
    EXPECT_FALSE(window->findChild<QLabel*>("errorLabel")->isVisible());

    window->findChild<QPushButton*>("doneButton")->click();
    EXPECT_TRUE(spinUntil([&] { return window.isNull(); }));  // closed and deleted
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A movie cut before its index (a recording whose app was killed) says so, instead of a black
// window at 00:00 with a pause button.
TEST(RecordingPlayer, AFileItCannotReadSaysSoAndCannotBeStarted) {
    QTemporaryDir folder;
    const QString movie = folder.filePath("clip.MP4");
    const QString cut = folder.filePath("cut.MP4");
    ASSERT_TRUE(lumacap_test::makeMovie(movie, 3));
    ASSERT_TRUE(lumacap_test::makeTruncatedCopy(movie, cut, lumacap_test::fileBytes(movie).size() / 2));

#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler qtOwnLeaks;
#endif
    QPointer<lumacap::RecordingPlayer> window = new lumacap::RecordingPlayer(QUrl::fromLocalFile(cut));
    window->show();
    auto* error = window->findChild<QLabel*>("errorLabel");
    ASSERT_TRUE(spinUntil([&] { return error->isVisible(); }));
    EXPECT_NE(window->player()->error(), QMediaPlayer::NoError);
    EXPECT_TRUE(error->text().startsWith("This recording cannot be played")) << error->text().toStdString();
    EXPECT_FALSE(window->findChild<QPushButton*>("playButton")->isEnabled());

    window->findChild<QPushButton*>("doneButton")->click();
    EXPECT_TRUE(spinUntil([&] { return window.isNull(); }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
