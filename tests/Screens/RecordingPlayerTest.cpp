#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMediaPlayer>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>

#include "Lumacap/Screens/Recordings/RecordingPlayer.h"
#include "MovieFixtures.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

template <typename Pred>
bool spinUntil(Pred done, int timeoutMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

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
    window->show();

    ASSERT_TRUE(spinUntil([&] { return player->duration() > 0; })) << player->errorString().toStdString();
    EXPECT_NEAR(player->duration(), 3000, 100);
    ASSERT_TRUE(spinUntil([&] { return player->playbackState() == QMediaPlayer::PlayingState; }));
    EXPECT_EQ(player->error(), QMediaPlayer::NoError);

    window->findChild<QPushButton*>("doneButton")->click();
    EXPECT_TRUE(spinUntil([&] { return window.isNull(); }));  // closed and deleted
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
