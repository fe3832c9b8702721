#include <gtest/gtest.h>

#include <QCoreApplication>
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

    window->findChild<QPushButton*>("doneButton")->click();
    EXPECT_TRUE(spinUntil([&] { return window.isNull(); }));  // closed and deleted
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
