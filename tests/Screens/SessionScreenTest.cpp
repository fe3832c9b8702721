// The session screen offscreen with fakes of the recorder, the receiver, the service client and
// the notice poster: what it asks the receiver for, the message switch's default, what each
// recorder report does, every way out, and its pictures. The failed lookup goes through the
// real service client to the tests' HTTP server.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <optional>
#include <thread>

#include "FakeHttpServer.h"
#include "FakeNotificationServer.h"
#include "Lumacap/Screens/Session/BroadcastViewController.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "Lumacap/UI/ProgressOverlay.h"
#include "Lumacap/UI/Storyboard.h"
#include "Platform/Desktop/UserDefaults.h"
#include "tests/UI/UiTestSupport.h"
#include "RavoAPI/RavoAPIClient.h"
#include "SessionTestSupport.h"

namespace {

using lumacap::BroadcastParams;
using lumacap::BroadcastViewController;
using lumacap::ParameterType;
using lumacap_test::spinFor;
using lumacap_test::spinUntil;
using session_test::FakeWorld;

// Each test builds on the base's world of fakes, its shared settings record and its open, report,
// shows, outlet and atRoot helpers; the helpers below add the steps several tests repeat, and
// table rows call startAfresh so that one row's screen and fakes can't reach the next.
class SessionScreen : public session_test::SessionScreenFixture {
protected:
    SessionScreen() : SessionScreenFixture("Record set-up") {}

    // The next row of a table: no screen, new fakes, a default settings record.
    void startAfresh() {
        // The stack goes first, so the old screen's teardown still reaches the fakes it was opened
        // with; the short spin lets queued events and deferred deletions run before those fakes
        // are replaced.
        stack.reset();
        spinFor(10);
        world = std::make_unique<FakeWorld>();
        param = std::make_shared<BroadcastParams>();
    }
    // The phone mirrors; the screen starts its session.
    void mirror() {
        // The screen's first reaction to mirroring shows up in one of three ways: a recorder made,
        // a server lookup asked (broadcasts), or a notice (a start refused). The wait ends on
        // whichever comes first and fails if none does.
        world->receiver->mirroring = true;
        ASSERT_TRUE(
            spinUntil([&] { return !world->recorders.empty() || !world->lookups.empty() || !world->notices.empty(); }));
    }
    // A recording whose recorder runs.
    void recordUntilRunning(const QString& title) {
        param->title = title;
        // Opens a record session, then reports Recording, so the screen is in its running view
        // when the helper returns.
        open(ParameterType::record);
        mirror();
        report(RVRecorderStateRecording);
    }
};

TEST_F(SessionScreen, TheReceiverIsAskedForTheSessionsPictureAndTheSettingsRecordTakesItsBitRate) {
    // Each row pairs the settings a set-up screen passes in with what the receiver must be asked
    // for and what the screen writes back into the same record.
    struct Row {
        ParameterType kind;
        qint64 quality, resolution, videoSource, audioSource;
        // The receiver's arguments, in the order the screen passes them.
        std::vector<int32_t> receiver;  // width, height, fps, audio, video
        qint64 bitrate, videoSourceAfter;
    };
    // Worked rows: a broadcast at quality 640 asks for 854x480 at 30 fps and sets 1500000; quality
    // 7 sets 800000 and passes the audio and video sources through as 1 and 0. A recording at
    // resolution 1080 asks for 1920x1080 at 60 fps and 3000000, and resolution 0 falls to 1280x720
    // and 2000000. A recording's video source comes back as 0 even when 1 went in.
    const Row rows[] = {
        {ParameterType::broadcast, 640, 0, 1, 0, {854, 480, 30, 0, 1}, 1500000, 1},
        {ParameterType::broadcast, 7, 0, 0, 1, {854, 480, 30, 1, 0}, 800000, 0},
        {ParameterType::record, 0, 1080, 1, 0, {1920, 1080, 60, 0, 0}, 3000000, 0},
        {ParameterType::record, 0, 0, 0, 0, {1280, 720, 60, 0, 0}, 2000000, 0},
    };
    for (const Row& row : rows) {
        param = std::make_shared<BroadcastParams>();
        param->qualityValue = row.quality;
        param->resolutionValue = row.resolution;
        param->videoSource = row.videoSource;
        param->audioSource = row.audioSource;
        // A new receiver per row, so arguments() holds only this row's call.
        world->receiver = std::make_shared<session_test::FakeReceiver>(world->timeline);
        open(row.kind);
        // The receiver may be asked only after open returns, so the test spins until the call is
        // seen.
        ASSERT_TRUE(spinUntil([&] { return !world->receiver->arguments().empty(); }));
        EXPECT_EQ(world->receiver->arguments(), row.receiver);
        EXPECT_EQ(param->bitrateValue, row.bitrate);  // the set-up screen's own record
        EXPECT_EQ(param->videoSource, row.videoSourceAfter);
        // Before any phone mirrors, every row shows the AirPlay title and the guide, not the
        // running view.
        EXPECT_EQ(screen->navigationTitle(), "AirPlay");
        EXPECT_TRUE(shows("guideView"));
        EXPECT_FALSE(shows("broadcastView"));
        // Drops this row's screen, so the next row opens a new one against the new receiver.
        stack.reset();
        spinFor(10);
    }
}

TEST_F(SessionScreen, TheMessageSwitchIsSettledOnLoad) {
    // The switch's value after load, given whether notifications are allowed and what was stored
    // before.
    struct Row {
        bool allowed;
        QVariant stored;  // invalid: nothing stored
        bool after;
    };
    // Read across: with notifications allowed, a stored value is kept and nothing stored means on;
    // with them not allowed, the switch is off whatever was stored.
    const Row rows[] = {{true, QVariant(), true},   {true, false, false}, {true, true, true},
                        {false, QVariant(), false}, {false, true, false}, {false, false, false}};
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    for (const Row& row : rows) {
        // An invalid QVariant is the row's nothing stored.
        defaults.setObject(row.stored, BroadcastViewController::MESSAGE_KEY);
        world->notificationsAllowed = row.allowed;
        open(ParameterType::broadcast);
        EXPECT_EQ(defaults.boolForKey(BroadcastViewController::MESSAGE_KEY), row.after)
            << row.allowed << " " << row.stored.toString().toStdString();
        // Load always stores a value, so a key that was missing before is set afterwards.
        EXPECT_TRUE(defaults.objectForKey(BroadcastViewController::MESSAGE_KEY).isValid());
        // The switch shown on the screen agrees with the stored value.
        EXPECT_EQ(outlet<QAbstractButton>("messageButtonView")->isChecked(), row.after);
        stack.reset();
        spinFor(10);
    }
}

TEST_F(SessionScreen, ARecordingStartsIntoItsOwnFileWithoutHeaderBlockAndWithThePhonesVideo) {
    // A date-like title; it only has to be a plain file name.
    param->title = "2017-03-07_14-05-09";
    param->videoSource = 1;
    param->resolutionValue = 720;
    open(ParameterType::record);
    mirror();
    ASSERT_NE(world->recorder(), nullptr);
    const auto& r = *world->recorder();
    // The recorder writes to the title plus ".MP4" in the documents folder.
    EXPECT_EQ(QString::fromStdString(r.url), world->documents.filePath("2017-03-07_14-05-09.MP4"));
    // The file is already on disk once the recorder is made.
    EXPECT_TRUE(QFile::exists(world->documents.filePath("2017-03-07_14-05-09.MP4")));
    EXPECT_EQ(r.format, RVMuxerFormatMP4);
    // Empty headers: a recording's file gets no header block.
    EXPECT_EQ(r.headers, "");  // the header block goes only to the live output
    // The settings record asked for video source 1, yet the recorder gets 0, as in the rows of the
    // first test.
    EXPECT_EQ(r.videoSource, 0);
    EXPECT_EQ(r.audioSource, 0);
    // The recorder turns the picture by 270 degrees.
    EXPECT_EQ(r.rotation, 270);
    // Resolution 720 gives the 2000000 bit rate.
    EXPECT_EQ(r.bitRate, 2000000);
    EXPECT_NE(r.air, nullptr);
    // Exactly one analytics event, named for the record start.
    EXPECT_EQ(world->events, std::vector<QString>{"Start Record"});
    EXPECT_TRUE(screen->hidesBackButton());
    // goBack returns false, so the user can't leave while recording.
    EXPECT_FALSE(stack->goBack());  // nor Escape, Alt+Left or the mouse's back button
    ASSERT_TRUE(screen->toast);
    // The toast shown while the start is under way dims the screen behind it.
    EXPECT_TRUE(screen->toast->dimBackground());
}

TEST_F(SessionScreen, ATitleThatIsNoPlainFileNameOrNamesAnExistingFileEndsTheStart) {
    // A file with this title's name is written first, so the taken row below meets an existing
    // file whose content can be checked afterwards.
    QFile existing(world->documents.filePath("taken.MP4"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("an earlier recording");
    existing.close();
    // Titles that climb out of the folder, hold a separator, are empty, are the parent directory,
    // name the existing file, or hold a control character.
    for (const QString& title : QStringList{"../outside", "a/b", "", "..", "taken", "bell\a"}) {
        // The same world serves every row, so notices are cleared and mirroring is turned off,
        // letting mirror() turn it on again for this row's screen.
        world->notices.clear();
        world->receiver->mirroring = false;
        param->title = title;
        open(ParameterType::record);
        mirror();
        // Each refused title ends the start before any recorder is made, with one Record interrupt
        // notice, and the screen leaves.
        EXPECT_TRUE(world->recorders.empty()) << title.toStdString();
        EXPECT_EQ(world->notices, std::vector<QString>{"Record interrupt"}) << title.toStdString();
        EXPECT_TRUE(spinUntil([&] { return atRoot(); }));
        stack.reset();
        spinFor(10);
    }
    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    // The earlier recording keeps its content, and nothing was made outside the documents folder.
    EXPECT_EQ(existing.readAll(), "an earlier recording");
    EXPECT_FALSE(QFile::exists(world->documents.filePath("../outside.MP4")));
}

// What each report does to the screen, the receiver and the stack.
TEST_F(SessionScreen, TheRecordersReportsDriveTheScreen) {
    // One row per way the recorder's reports can go, with what must follow.
    struct Row {
        const char* name;
        qint64 audioSource;
        std::vector<RVRecorderState> reports;
        bool pressStop;    // the stop button, after the reports
        bool runningView;  // the clock and stop button are shown
        // How many times the start sound plays.
        int sounds;
        std::vector<QString> notices;
        // How many times the recorder is told to stop.
        int recorderStops;
        bool receiverStopped;
        bool popped;
    };
    // Worked rows: an audio source of 1 (the phone's mirrored sound) gives no start sound. A
    // failed start stops the receiver without stopping the recorder. An interruption after
    // Recording stops both, recorder first.
    const Row rows[] = {
        {"recording", 0, {RVRecorderStateRecording}, false, true, 1, {}, 0, false, false},
        {"mirrored sound: no start sound", 1, {RVRecorderStateRecording}, false, true, 0, {}, 0, false, false},
        {"stopped by the user", 0, {RVRecorderStateRecording}, true, true, 1, {}, 1, true, true},
        {"failed start", 0, {RVRecorderStateFailed}, false, false, 0, {"Record interrupt"}, 0, true, true},
        {"interrupted: stopped before the receiver",
         0,
         {RVRecorderStateRecording, RVRecorderStateInterrupted},
         false,
         true,
         1,
         {"Record interrupt"},
         1,
         true,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh world per row, since the counts below cover the whole row.
        startAfresh();
        param->title = "take";
        param->audioSource = row.audioSource;
        open(ParameterType::record);
        mirror();
        ASSERT_NE(world->recorder(), nullptr);
        // Reports go in the row's order after the recorder exists.
        for (RVRecorderState state : row.reports) report(state);
        if (row.pressStop) QTest::mouseClick(outlet<QPushButton>("stopButton"), Qt::LeftButton);
        // Rows that should pop get up to 2 s; the others only 100 ms, which keeps a wrong pop from
        // passing unseen. The result is checked by atRoot below, not here.
        spinUntil([&] { return atRoot(); }, row.popped ? 2000 : 100);

        EXPECT_EQ(world->sounds, row.sounds);
        EXPECT_EQ(world->notices, row.notices);
        EXPECT_EQ(world->recorder()->stops, row.recorderStops);
        // The fake's running flag is false once the receiver is stopped.
        EXPECT_EQ(!world->receiver->running, row.receiverStopped);
        EXPECT_EQ(atRoot(), row.popped);
        // Whenever both are stopped, the recorder's stop comes before the receiver's.
        if (row.receiverStopped && row.recorderStops) {
            EXPECT_LT(world->timeline.indexOf("recorder.stop"), world->timeline.indexOf("receiver.stop"));
        }
        // The running view is checked only while the screen is still on the stack.
        if (!row.popped) {
            EXPECT_EQ(shows("broadcastView"), row.runningView);
            EXPECT_EQ(shows("timeLabel"), row.runningView);
            EXPECT_EQ(shows("stopButton"), row.runningView);
            EXPECT_FALSE(shows("urlLabel"));
            EXPECT_FALSE(shows("privacyView"));
            // Once a phone mirrors, the title is Record, no longer AirPlay.
            EXPECT_EQ(screen->navigationTitle(), "Record");
        }
        stack.reset();
        spinFor(10);
    }
}

TEST_F(SessionScreen, TheClockCountsFromTheRecordersStart) {
    param->title = "clock";
    open(ParameterType::record);
    mirror();
    // A start 3725 s before the fake clock's now: 3725 = 1 h + 2 min + 5 s, shown as 1:02:05.
    world->recorder()->started = world->now - 3725;
    report(RVRecorderStateRecording);
    EXPECT_EQ(outlet<QLabel>("timeLabel")->text(), "1:02:05");
    // 75 s later the clock reads 3800 s = 1:03:20; the spin allows the label's next update.
    world->now += 75;
    EXPECT_TRUE(spinUntil([&] { return outlet<QLabel>("timeLabel")->text() == "1:03:20"; }, 2000));
}

TEST_F(SessionScreen, ALossOfMirroringWhileRecordingGivesOneNoticeAndStops) {
    recordUntilRunning("lost");
    // The phone leaving while the recorder runs.
    world->receiver->mirroring = false;
    EXPECT_TRUE(spinUntil([&] { return atRoot(); }));
    EXPECT_EQ(world->notices, std::vector<QString>{"AirPlay interrupt"});
    EXPECT_EQ(world->recorder()->stops, 1);
    // The recorder is stopped before the receiver, so the file is finished while the stream still
    // exists.
    EXPECT_LT(world->timeline.indexOf("recorder.stop"), world->timeline.indexOf("receiver.stop"));
}

// The receiver's session ends before the phone mirrored (the phone that set it up left): the
// session does not wait on for a phone the receiver no longer takes, and says why.
TEST_F(SessionScreen, AReceiverEndedBeforeThePhoneMirroredEndsTheWait) {
    param->title = "ended-waiting";
    open(ParameterType::record);
    // Mirroring turned off without ever having been on.
    world->receiver->mirroring = false;  // told with no stream: the receiver's own end
    EXPECT_TRUE(spinUntil([&] { return atRoot(); }));
    EXPECT_EQ(world->notices, std::vector<QString>{"AirPlay interrupt"});
    // No recorder is made, and the receiver is stopped.
    EXPECT_TRUE(world->recorders.empty());
    EXPECT_NE(world->timeline.indexOf("receiver.stop"), -1);
}

// The phone leaves during the server lookup and mirrors again before the recorder is set up:
// nothing is told, the recorder gets the stream the phone mirrors now, and only its loss ends the
// run once it records.
TEST_F(SessionScreen, APhoneBackBeforeTheRecorderIsSetUpIsRecordedOn) {
    // A broadcast needs a signed-in account before any lookup is asked.
    world->account = std::make_shared<ravo::Account>();
    world->account->id = "42";
    world->account->authentication_token = "token";
    world->account->username = "streamer";
    param->title = "back";
    open(ParameterType::broadcast);
    mirror();
    ASSERT_EQ(world->lookups.size(), 1u);
    // The phone leaves and comes back while the lookup is still open.
    world->receiver->mirroring = false;
    world->receiver->mirroring = true;
    ravo::Server server;
    server.address = "rlsp://localhost/live";
    // The lookup now succeeds with a server address.
    world->lookupSuccess(server);
    ASSERT_TRUE(spinUntil([&] { return !world->recorders.empty(); }));
    // The recorder gets the stream the receiver holds now.
    EXPECT_EQ(world->recorder()->mirrorStream, world->receiver->stream());
    report(RVRecorderStateRecording);
    spinFor(50);
    // The gap before the lookup ended gives no notice and no stop.
    EXPECT_TRUE(world->notices.empty());
    EXPECT_EQ(world->recorder()->stops, 0);
    // Only a loss after Recording ends the run, with one AirPlay interrupt notice.
    world->receiver->mirroring = false;
    EXPECT_TRUE(spinUntil([&] { return atRoot(); }));
    EXPECT_EQ(world->notices, std::vector<QString>{"AirPlay interrupt"});
    EXPECT_EQ(world->recorder()->stops, 1);
}

TEST_F(SessionScreen, AStopTheUserAskedForIsNoLossOfMirroring) {
    // With this off, the fake doesn't report Stopped when it is stopped; the test reports it later
    // by hand.
    world->recorderEndsOnStop = false;  // Stopped comes late
    recordUntilRunning("asked");
    QTest::mouseClick(outlet<QPushButton>("stopButton"), Qt::LeftButton);
    // Mirroring lost while the asked-for stop is still under way.
    world->receiver->mirroring = false;  // the phone leaves before the stop has ended
    spinFor(100);
    world->recorder()->report(RVRecorderStateStopped);
    EXPECT_TRUE(spinUntil([&] { return atRoot(); }));
    // No notice: the stop was asked for, so the lost mirroring isn't told as an interrupt.
    EXPECT_TRUE(world->notices.empty());
    EXPECT_EQ(world->recorder()->stops, 1);
}

// The kit tells a failed write of either output alike: each is headed by its own output's notice.
TEST_F(SessionScreen, WriteErrorsFromAnotherThreadGiveOneNoticeOfTheirOutputAndOneStop) {
    // One row per output, each with the notice that heads its write error.
    const struct {
        ParameterType kind;
        QString notice;
    } rows[] = {
        {ParameterType::record, "The movie file could not be written"},
        {ParameterType::broadcast, "Network connect error, please try again"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.notice.toStdString());
        startAfresh();
        // Both rows get an account; only the broadcast row uses it, for its lookup.
        world->account = std::make_shared<ravo::Account>();
        world->account->id = "42";
        world->account->authentication_token = "token";
        param->title = "errors";
        open(row.kind);
        mirror();
        // A broadcast's recorder exists only after the lookup succeeds.
        if (row.kind == ParameterType::broadcast) {
            ravo::Server server;
            server.address = "rlsp://localhost/live";
            world->lookupSuccess(server);
            ASSERT_TRUE(spinUntil([&] { return !world->recorders.empty(); }));
        }
        report(RVRecorderStateRecording);
        auto* recorder = world->recorder();
        // Both failures are posted from a thread other than the screen's, like the kit's worker.
        std::thread writer([recorder] {
            recorder->reportWriteFailed();
            recorder->reportWriteFailed();
        });
        // Joined before spinning, so both reports are queued before the screen handles either; two
        // reports still give one notice and one stop.
        writer.join();
        EXPECT_TRUE(spinUntil([&] { return atRoot(); }));
        EXPECT_EQ(world->notices, std::vector<QString>{row.notice});
        EXPECT_EQ(recorder->stops, 1);
    }
}

TEST_F(SessionScreen, LeavingBeforeThePhoneMirrorsStopsTheReceiverAndStartsNothing) {
    open(ParameterType::record);
    // Waits until the receiver has been started exactly once.
    ASSERT_TRUE(spinUntil([&] { return world->timeline.count("receiver.start") == 1; }));
    // While the screen waits for a phone, the back button is shown and goBack works.
    EXPECT_FALSE(screen->hidesBackButton());
    EXPECT_TRUE(stack->goBack());
    EXPECT_TRUE(atRoot());
    // The popped screen is deleted later; flushing the deferred deletions nulls the screen pointer
    // now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the popped screen goes
    EXPECT_FALSE(screen);
    // Leaving stopped the receiver.
    EXPECT_FALSE(world->receiver->running);
    // A phone arriving after the screen is gone must not start a recorder.
    world->receiver->running = true;  // a phone arriving now finds nobody waiting
    world->receiver->mirroring = true;
    spinFor(100);
    EXPECT_TRUE(world->recorders.empty());
}

// The screen going while its recorder runs (the window's root replaced, the app torn down):
// the file is finished before the receiver stops, and reports queued then reach nobody.
TEST_F(SessionScreen, TheScreenGoingWhileRecordingStopsTheRecorderBeforeTheReceiver) {
    recordUntilRunning("gone");
    // The recorder's handle is kept, since the screen that owns the session is about to go.
    auto recorder = world->recorders.back();
    // This report is still queued when the stack is destroyed on the next line.
    recorder->report(RVRecorderStateRecording);  // still queued when the screen goes
    stack.reset();
    // The stop has already happened when destruction returns; no spin is needed.
    EXPECT_EQ(recorder->stops, 1);
    EXPECT_LT(world->timeline.indexOf("recorder.stop"), world->timeline.indexOf("receiver.stop"));
    // The recorder is cut off from the screen, so later reports have nowhere to go.
    EXPECT_TRUE(recorder->detached());
    // A failure reported after the screen is gone raises no notice.
    recorder->report(RVRecorderStateFailed);
    spinFor(20);
    EXPECT_TRUE(world->notices.empty());
}

TEST_F(SessionScreen, AScreenMadeAndDroppedUnseenLeavesTheReceiverAlone) {
    // The receiver is running for another session before this screen is made.
    world->receiver->running = true;  // another session's
    // Made straight from the services, never opened or shown, then destroyed.
    auto unseen = std::make_unique<BroadcastViewController>(world->services());
    unseen.reset();
    // Only a screen that started the receiver stops it.
    EXPECT_TRUE(world->receiver->running);
    EXPECT_EQ(world->timeline.count("receiver.stop"), 0);
}

TEST_F(SessionScreen, ClosingTheWindowWhileRecordingFinishesTheFileFirst) {
    recordUntilRunning("closed");
    // Closing the window stops everything synchronously: the checks below run without spinning.
    stack->close();
    EXPECT_EQ(world->recorder()->stops, 1);
    EXPECT_FALSE(world->receiver->running);
    EXPECT_LT(world->timeline.indexOf("recorder.stop"), world->timeline.indexOf("receiver.stop"));
    // Closing counts as a back action.
    EXPECT_TRUE(screen->isBackAction());
}

TEST_F(SessionScreen, ABroadcastNeedsASignedInAccount) {
    open(ParameterType::broadcast);
    mirror();
    // Without an account no lookup is asked; the start ends with Record interrupt and the receiver
    // stops.
    EXPECT_TRUE(world->lookups.empty());
    EXPECT_EQ(world->notices, std::vector<QString>{"Record interrupt"});
    EXPECT_TRUE(spinUntil([&] { return atRoot(); }));
    EXPECT_FALSE(world->receiver->running);
}

// The lookup through the real service client to the tests' HTTP server, which fails it: an alert
// on the stack says why, and nothing is left over the screen below.
TEST_F(SessionScreen, AFailedLookupIsToldWithItsReasonStopsTheReceiverAndLeaves) {
    // One row per way the real client can fail: a server error, a body that isn't JSON, and a
    // closed connection.
    const struct {
        const char* name;
        testing_support::FakeReply reply;
        QString reason;
    } rows[] = {
        {"HTTP 500", testing_support::FakeReply::json(500, R"({"error":"down"})"),
         "The service failed (HTTP 500). Please try again."},
        {"garbage", testing_support::FakeReply::json(200, "<html>busy</html>"),
         "The service's answer could not be read. Please try again."},
        {"no answer", testing_support::FakeReply::close(), "Network connect error, please try again"},
    };
    // The tests' HTTP server; the client is pointed at its origin by the setup call below.
    testing_support::FakeHttpServer api;
    ravo::RavoAPIClient::setupAPIKey("0123456789abcdef01234567", "0123456789abcdef0123456789abcdef", api.origin(),
                                     "application/vnd.ravo+json; version=2", "Ravonet/Lumacap/");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        startAfresh();
        api.replyWith(row.reply);
        // Request count before this row, so exactly one new request can be checked.
        const size_t asked = api.requests().size();
        auto services = world->services();
        // All fake services except the server address, which comes from the standard services and
        // so goes through the real client.
        services.serverAddress = lumacap::SessionServices::standard().serverAddress;
        world->account = std::make_shared<ravo::Account>();
        world->account->id = "42";
        world->account->authentication_token = "token";
        world->account->username = "streamer";

        param->title = "live";
        open(ParameterType::broadcast, services);
        // The URL label is built from the account's username before any phone mirrors.
        EXPECT_EQ(outlet<QLabel>("urlLabel")->text(), "https://ravo.example/streamer");
        world->receiver->mirroring = true;

        // A longer patience, since the lookup goes over a real socket.
        ASSERT_TRUE(spinUntil([&] { return atRoot(); }, 10000));
        // One request per row, to the closest-server path.
        ASSERT_EQ(api.requests().size(), asked + 1);
        EXPECT_EQ(api.requests().back().target, "/servers/select/closest");
        EXPECT_EQ(world->events, std::vector<QString>{"Start Broadcast"});
        // The failed lookup stops the receiver and makes no recorder.
        EXPECT_FALSE(world->receiver->running);
        EXPECT_TRUE(world->recorders.empty());
        QMessageBox* box = nullptr;
        // The alert is found on the stack by its object name; the spin allows for it appearing
        // after the pop.
        ASSERT_TRUE(spinUntil([&] { return (box = stack->findChild<QMessageBox*>("serverLookupFailed")) != nullptr; }));
        EXPECT_EQ(box->text(), "No server could be found for the broadcast.");
        // The informative text carries this row's reason: the HTTP status, an unreadable answer,
        // or no answer at all.
        EXPECT_EQ(box->informativeText(), row.reason);
        // No toast nor overlay stays over the screen below.
        EXPECT_TRUE(spinUntil([&] {
            for (QWidget* overlay : stack->findChildren<lumacap::ProgressOverlay*>())
                if (overlay->isVisible()) return false;
            return true;
        }));
        // The picture is saved for one row only.
        if (std::string(row.name) == "HTTP 500") {
            spinFor(300);
            session_test::savePictureWithDialog(stack.get(), box, "session-lookup-failed");
        }
        // The alert is closed before the next row.
        box->close();
    }
}

// Each notice also in the window, with its reason under its own text, when no notification
// server is on the bus or the window is in front; the desktop notifications through the real
// poster's question to the private bus.
TEST_F(SessionScreen, NoticesShowInTheWindowWithTheirReasonWhenTheDesktopCannotOrTheWindowIsInFront) {
    // The roads to a notice: a disk-full interruption, a write error followed by a failed stop,
    // the phone leaving, a documents path that isn't a folder, and a user's stop that fails.
    enum class Road { diskFull, writeFailedThenStopFailed, phoneGone, folderNotWritable, stopFailed };
    struct Row {
        const char* name;
        Road road;
        bool notificationServer;
        bool inFront;
        std::vector<QString> notices;  // desktop, in order
        // An empty title means no alert in the window is expected.
        QString title;                 // empty: nothing in the window
        QString text;
    };
    const QString diskFull = "The disk is full.";
    // With a notification server and the window behind, the notice goes only to the desktop; with
    // no server, or with the window in front, the window also shows an alert with its reason.
    const Row rows[] = {
        {"disk full, no notification server",
         Road::diskFull,
         false,
         false,
         {"Record interrupt"},
         "Record interrupt",
         diskFull},
        {"disk full, a server, window behind", Road::diskFull, true, false, {"Record interrupt"}, "", ""},
        {"disk full, a server, window in front",
         Road::diskFull,
         true,
         true,
         {"Record interrupt"},
         "Record interrupt",
         diskFull},
        {"write error, then the stop failed",
         Road::writeFailedThenStopFailed,
         false,
         false,
         {"The movie file could not be written", "Record interrupt"},
         "The movie file could not be written",
         diskFull + "\n\nRecord interrupt\nThe movie file could not be finished."},
        {"phone gone",
         Road::phoneGone,
         false,
         false,
         {"AirPlay interrupt"},
         "AirPlay interrupt",
         "The phone stopped mirroring to this computer."},
        {"folder not writable",
         Road::folderNotWritable,
         false,
         false,
         {"Record interrupt"},
         "Record interrupt",
         "The movie file cannot be made in %1: Not a directory."},
        {"the user's stop failed",
         Road::stopFailed,
         false,
         false,
         {"Record interrupt"},
         "Record interrupt",
         "The movie file could not be finished."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        startAfresh();
        // A notification server is started on the private bus only for rows that need one, named
        // per road so that rows don't share a name.
        std::optional<lumacap_test::FakeNotificationServer> server;
        if (row.notificationServer) {
            server.emplace(QStringLiteral("notices-%1").arg(static_cast<int>(row.road)));
            ASSERT_TRUE(server->ok());
        }
        // A plain file put where the documents folder should be.
        QString notAFolder = world->documents.filePath("plain-file");
        if (row.road == Road::folderNotWritable) {
            QFile file(notAFolder);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        auto services = world->services();
        // The standard check of whether notifications are allowed, so the real poster asks the
        // bus.
        services.notificationsAllowed = lumacap::SessionServices::standard().notificationsAllowed;
        if (row.road == Road::folderNotWritable) services.documentsFolder = [notAFolder] { return notAFolder; };
        param->title = "notice";
        QFile::remove(world->documents.filePath("notice.MP4"));
        open(ParameterType::record, services);
        // A second window, shown and made active when the app's window is to be behind.
        QWidget other;  // a window in front of the app's
        if (row.inFront) {
            stack->activateWindow();
            QApplication::setActiveWindow(stack.get());
        } else {
            other.show();
            QApplication::setActiveWindow(&other);
        }
        // The row's front-or-behind condition must really hold before the session runs.
        ASSERT_EQ(stack->isActiveWindow(), row.inFront);
        mirror();
        switch (row.road) {
        case Road::diskFull:
            report(RVRecorderStateRecording);
            world->recorder()->lastError = diskFull;
            report(RVRecorderStateInterrupted);
            break;
        case Road::writeFailedThenStopFailed:
            // The recorder doesn't end on stop, so the write error's stop stays open until Failed
            // is reported.
            world->recorder()->endsOnStop = false;
            report(RVRecorderStateRecording);
            world->recorder()->reportWriteFailed();
            spinFor(10);
            world->recorder()->lastError = diskFull;
            report(RVRecorderStateFailed);
            break;
        case Road::phoneGone:
            report(RVRecorderStateRecording);
            world->receiver->mirroring = false;
            break;
        // Nothing to report: the start ends on the folder alone.
        case Road::folderNotWritable: break;
        case Road::stopFailed:
            world->recorder()->endsOnStop = false;
            report(RVRecorderStateRecording);
            QTest::mouseClick(outlet<QPushButton>("stopButton"), Qt::LeftButton);
            // The user's stop ends in Failed rather than Stopped.
            report(RVRecorderStateFailed);
            break;
        }
        ASSERT_TRUE(spinUntil([&] { return atRoot(); }));
        QMessageBox* box = nullptr;
        // A short wait where no alert is expected, a long one where one is; the result is checked
        // below.
        spinUntil([&] { return (box = stack->findChild<QMessageBox*>("sessionNotice")) != nullptr; },
                  row.title.isEmpty() ? 300 : 5000);
        EXPECT_EQ(world->notices, row.notices);
        if (row.title.isEmpty()) {
            EXPECT_EQ(box, nullptr);
            continue;
        }
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), row.title);
        // The folder row's reason has the documents path filled in.
        EXPECT_EQ(box->informativeText(), row.road == Road::folderNotWritable ? row.text.arg(notAFolder) : row.text);
        if (row.road == Road::writeFailedThenStopFailed) {
            spinFor(300);
            session_test::savePictureWithDialog(stack.get(), box, "session-notice-in-window");
        }
        box->close();
    }
}

TEST_F(SessionScreen, AReasonFromTheServerIsPlainTextInTheWindow) {
    // Notifications off, so the notice goes to the window.
    world->notificationsAllowed = false;
    recordUntilRunning("markup");
    // A reason holding markup and an image tag that points at a local file.
    world->recorder()->lastError = "<b>refused</b> <img src=\"file:///etc/passwd\">";
    report(RVRecorderStateFailed);
    ASSERT_TRUE(spinUntil([&] { return atRoot(); }));
    QMessageBox* box = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (box = stack->findChild<QMessageBox*>("sessionNotice")) != nullptr; }));
    QLabel* reason = nullptr;
    // The label is found by the raw string, so the markup reached it neither stripped nor escaped.
    for (QLabel* label : box->findChildren<QLabel*>())
        if (label->text() == world->recorder()->lastError) reason = label;
    ASSERT_NE(reason, nullptr);
    // Plain text: the tags are shown, not rendered.
    EXPECT_EQ(reason->textFormat(), Qt::PlainText);
}

// One state at a time, each change signalled, the end with its reason.
TEST_F(SessionScreen, TheSessionGoesThroughOneStateAtATimeAndSaysWhyItEnded) {
    using State = lumacap::SessionController::State;
    enum class Road { stoppedByTheUser, failedStart, titleNoFileName };
    // Each row lists the state changes the controller must signal, with their reasons.
    struct Row {
        const char* name;
        Road road;
        std::vector<std::pair<State, QString>> changes;
    };
    const Row rows[] = {
        {"stopped by the user",
         Road::stoppedByTheUser,
         {{State::starting, ""}, {State::recording, ""}, {State::stopping, ""}, {State::ended, ""}}},
        {"failed start", Road::failedStart, {{State::starting, ""}, {State::ended, "The disk is full."}}},
        {"title no file name",
         Road::titleNoFileName,
         {{State::starting, ""}, {State::ended, "The recording's title cannot be a file name."}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        startAfresh();
        param->title = row.road == Road::titleNoFileName ? "a/b" : "states";
        open(ParameterType::record);
        ASSERT_NE(screen->controller(), nullptr);
        // The state before any phone mirrors; it isn't in the recorded changes, since the
        // connection is made after.
        EXPECT_EQ(screen->controller()->state(), State::waitingForPhone);
        std::vector<std::pair<State, QString>> changes;
        QObject::connect(screen->controller(), &lumacap::SessionController::stateChanged, screen,
                         [&changes](State state, const QString& reason) { changes.emplace_back(state, reason); });
        mirror();
        if (row.road == Road::stoppedByTheUser) {
            report(RVRecorderStateRecording);
            // A second Recording report adds no change.
            report(RVRecorderStateRecording);  // a second report changes nothing
            QTest::mouseClick(outlet<QPushButton>("stopButton"), Qt::LeftButton);
        } else if (row.road == Road::failedStart) {
            world->recorder()->lastError = "The disk is full.";
            report(RVRecorderStateFailed);
        }
        ASSERT_TRUE(spinUntil([&] { return atRoot(); }));
        // Changes come one at a time and in order; a refused title goes straight from starting to
        // ended.
        EXPECT_EQ(changes, row.changes);
    }
}

TEST_F(SessionScreen, NoMicrophoneIsSaidOnceInTheRunningView) {
    param->title = "silent";
    open(ParameterType::record);
    mirror();
    // The first report comes before Recording; the second comes after and is dropped.
    world->recorder()->reportMicrophoneUnavailable(
        "No microphone could be opened (No such device), so the sound is silent.");
    report(RVRecorderStateRecording);
    world->recorder()->reportMicrophoneUnavailable("Another reason.");
    spinFor(10);
    ASSERT_TRUE(shows("microphoneLabel"));
    // The recorder's sentence, once: the app's own would only say it again.
    EXPECT_EQ(outlet<QLabel>("microphoneLabel")->text().toStdString(),
              "No microphone could be opened (No such device), so the sound is silent.");
    // A missing microphone leaves the session recording; the screen stays put.
    EXPECT_TRUE(world->notices.empty());  // the window says it; nothing ends
    EXPECT_FALSE(atRoot());
    spinFor(300);
    session_test::savePicture(stack.get(), "session-no-microphone");
}

// The receiver's state is told on the waiting screen: one that cannot start ends it with an alert
// that says why; one the phone will not find by name says so under the guide, and waits on.
TEST_F(SessionScreen, AReceiverThatCannotStartEndsTheWaitWithItsReason) {
    // The fake receiver refuses to start with this reason.
    world->receiver->startFailure =
        "The receiver's key file /home/user/.config/lumacap/receiver.key cannot be read: it must be a file of 32 "
        "bytes that only you can read.";
    open(ParameterType::record);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (box = stack->findChild<QMessageBox*>("receiverFailed")) != nullptr; }));
    // The alert names the failure and gives the receiver's reason unchanged.
    EXPECT_EQ(box->text(), "The receiver cannot start");
    EXPECT_EQ(box->informativeText(), QString::fromStdString(world->receiver->startFailure));
    // The screen stays until the alert is answered.
    EXPECT_FALSE(atRoot());
    spinFor(300);
    session_test::savePictureWithDialog(stack.get(), box, "session-receiver-failed");
    // Pressing the alert's first action pops the screen.
    QTest::mouseClick(box->findChild<QPushButton*>("alertAction0"), Qt::LeftButton);
    EXPECT_TRUE(spinUntil([&] { return atRoot(); }));
    EXPECT_TRUE(world->recorders.empty());
}

TEST_F(SessionScreen, AReceiverThePhoneCannotFindByNameSaysWhyAndWaits) {
    // The receiver runs but tells the screen it can't be found by name.
    world->receiver->advertisingProblem =
        "The receiver is not advertised on the network (Daemon not running), so the phone will not find it by "
        "name: avahi-daemon must be running.";
    param->title = "found by address";
    open(ParameterType::record);
    ASSERT_TRUE(spinUntil([&] { return shows("advertisingLabel"); }));
    // The label shows the receiver's sentence unchanged, under the guide.
    EXPECT_EQ(outlet<QLabel>("advertisingLabel")->text(), QString::fromStdString(world->receiver->advertisingProblem));
    EXPECT_TRUE(shows("guideView"));
    spinFor(300);
    session_test::savePicture(stack.get(), "session-not-advertised");
    // The waiting screen stays open, and a phone that mirrors still gets a recorder.
    mirror();  // a phone given the address some other way still records
    EXPECT_EQ(world->recorders.size(), 1u);
}

TEST_F(SessionScreen, Pictures) {
    param->title = "pictures";
    open(ParameterType::record);
    spinFor(50);
    session_test::savePicture(stack.get(), "session-waiting");
    mirror();
    spinFor(300);
    session_test::savePicture(stack.get(), "session-starting");
    // The recorder is said to have started 75 s before now.
    world->recorder()->started = world->now - 75;
    report(RVRecorderStateRecording);
    spinFor(300);
    session_test::savePicture(stack.get(), "session-recording");
    // Keeps the recorder stopping, so the stopping view can be pictured.
    world->recorder()->endsOnStop = false;  // the file is being finished
    QTest::mouseClick(outlet<QPushButton>("stopButton"), Qt::LeftButton);
    spinFor(300);
    session_test::savePicture(stack.get(), "session-stopping");
    // The Stopped report ends the stop and pops the screen.
    world->recorder()->report(RVRecorderStateStopped);
    EXPECT_TRUE(spinUntil([&] { return atRoot(); }));

    // A new stack and world for the broadcast's waiting picture.
    stack.reset();
    spinFor(10);
    world = std::make_unique<FakeWorld>();
    open(ParameterType::broadcast);
    spinFor(50);
    session_test::savePicture(stack.get(), "session-broadcast-waiting");
}

}  // namespace
