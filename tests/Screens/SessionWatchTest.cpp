// The session's road without Qt: the receiver's picture and bit rate per setting, the header
// block's bytes, and the session's watch against receiver events the test sends (also under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Lumacap/Screens/Session/MirroringWatch.h"
#include "LumacapKit/RVRecorder.h"
#include "LumacapKit/Receiver/airplay.h"

namespace {

using lumacap::HeaderValues;
using lumacap::MirrorStream;
using lumacap::SessionFlags;
using lumacap::SessionVideo;
using lumacap::SessionWatch;

// Each row pairs a quality with the bit rate it should get, while the picture stays 854x480 at 30
// frames. Qualities outside 320, 480 and 640, here 0 and 720, expect the 800000 of quality 480.
TEST(SessionVideoTable, BroadcastsAre854x480At30WithTheBitRateOfTheirQuality) {
    const std::pair<int64_t, int64_t> rows[] = {
        {480, 800000}, {320, 500000}, {640, 1500000}, {0, 800000}, {720, 800000}};
    for (const auto& [quality, bitrate] : rows)
        EXPECT_EQ(lumacap::broadcastVideo(quality), (SessionVideo{854, 480, 30, bitrate})) << quality;
}

// Each row maps a resolution to its width, height, 60 frames and bit rate. A resolution without a
// row of its own, here 0 and 360, expects the 720 entry of 1280x720 at 2000000.
TEST(SessionVideoTable, RecordingsTakeTheirResolutionAt60) {
    const std::pair<int64_t, SessionVideo> rows[] = {
        {720, {1280, 720, 60, 2000000}},   {640, {960, 640, 60, 1500000}}, {480, {854, 480, 60, 800000}},
        {1080, {1920, 1080, 60, 3000000}}, {0, {1280, 720, 60, 2000000}},  {360, {1280, 720, 60, 2000000}},
    };
    for (const auto& [resolution, video] : rows) EXPECT_EQ(lumacap::recordingVideo(resolution), video) << resolution;
}

// Six user-supplied values in a fixed order: user agent, accept, key, secret, user ID and token.
TEST(RecorderHeaderBlock, SixLinesTheFirstWithATrailingBlank) {
    HeaderValues values{"Ravonet/Lumacap/0.6 (Linux 6.1; x86_64; en-US)",
                        "application/vnd.ravo+json; version=2",
                        "0123456789abcdef01234567",
                        "0123456789abcdef0123456789abcdef",
                        "42",
                        "tok-en"};
    // Each line ends in CR LF. Only the User-Agent line has a space before its CR LF, so an exact
    // comparison catches that space being lost.
    EXPECT_EQ(lumacap::recorderHeaderBlock(values),
              "User-Agent: Ravonet/Lumacap/0.6 (Linux 6.1; x86_64; en-US) \r\n"
              "Accept: application/vnd.ravo+json; version=2\r\n"
              "X-Ravo-API-Key: 0123456789abcdef01234567\r\n"
              "X-Ravo-API-Secret: 0123456789abcdef0123456789abcdef\r\n"
              "X-Ravo-User-ID: 42\r\n"
              "X-Ravo-User-Token: tok-en\r\n");

    // Empty user fields still produce their two lines, with nothing after the colon and space. A
    // signed-out session therefore gets the same six lines.
    values.userId.clear();
    values.userToken.clear();
    // The result tests false on rejection, so it is dereferenced here only because every value is
    // clean.
    const std::string block = *lumacap::recorderHeaderBlock(values);
    EXPECT_TRUE(block.ends_with("\r\nX-Ravo-User-ID: \r\nX-Ravo-User-Token: \r\n")) << block;
}

TEST(RecorderHeaderBlock, AValueWithALineBreakOrControlCharacterGivesNone) {
    // The NUL case is built with an explicit length of 5 so the zero byte and the character after
    // it stay in the string. A plain literal would end at the NUL.
    const std::string bad[] = {"a\r\nX-Evil: 1", "a\nb", "a\rb", "tab\there", "del\x7f", std::string("nul\0x", 5)};
    for (const std::string& value : bad) {
        // A pointer to member walks the three fields under test, so each bad value is tried in
        // user agent, user ID and token in turn.
        for (std::string HeaderValues::*field :
             {&HeaderValues::userAgent, &HeaderValues::userId, &HeaderValues::userToken}) {
            // Fresh, clean values on every pass, so exactly one field carries the bad value and
            // the rejection can only come from it.
            HeaderValues values{"ua", "accept", "key", "secret", "id", "token"};
            values.*field = value;
            EXPECT_FALSE(lumacap::recorderHeaderBlock(values)) << value;
        }
    }
}

// What the session's watch told, counted; the receiver's events are sent by the test.
struct Told {
    // The counters are atomic because the watch's callbacks may run on the receiver's thread, as
    // in the last test.
    std::atomic<int> started{0};
    std::atomic<int> lost{0};
    std::atomic<int> failed{0};
    std::atomic<int> notAdvertised{0};
    std::atomic<int> receiverEnded{0};
    std::string failure;  // written before `failed` moves on

    // The lambdas are given by position, so their order must match the members of
    // SessionWatch::Events: started, lost, failed, not advertised, receiver ended.
    SessionWatch::Events events() {
        return {[this] { started++; }, [this] { lost++; },
                [this](const std::string& reason) {
                    failure = reason;
                    failed++;
                },
                [this](const std::string&) { notAdvertised++; }, [this] { receiverEnded++; }};
    }
};

// Members are built in declaration order. The flags and counters must exist before the watch is
// built from them, and the receiver events are taken from the finished watch.
class Watch : public ::testing::Test {
protected:
    std::shared_ptr<SessionFlags> flags = std::make_shared<SessionFlags>();
    Told told;
    SessionWatch watch{flags, told.events()};
    lumacap::ReceiverEvents receiver = watch.receiverEvents();
    // The phone's mirror streams, one after the other.
    const MirrorStream first = std::make_shared<AirPlayServer>();
    // Two distinct servers, so the watch tells streams apart by pointer and handOver results can
    // be compared with EXPECT_EQ.
    const MirrorStream second = std::make_shared<AirPlayServer>();

    // The state is written into the shared flags before the watch is told, because the watch reads
    // it from there.
    void recorder(RVRecorderState state) {
        flags->recorderState = state;
        watch.recorderStateChanged();
    }
};

// A not-advertised report is passed on but does not end the watch. Only cancel does, and a later
// stream is then ignored.
TEST_F(Watch, APhoneThatNeverMirrorsUntilTheUserLeaves) {
    receiver.notAdvertised("no daemon");
    EXPECT_FALSE(watch.finished());
    watch.cancel();
    receiver.mirroringStarted(first);  // too late: nobody waits
    EXPECT_TRUE(watch.finished());
    EXPECT_EQ(told.started.load(), 0);
    EXPECT_EQ(told.lost.load(), 0);
    EXPECT_EQ(told.notAdvertised.load(), 1);
}

TEST_F(Watch, ALossBeforeRecordingCountsOnlyOnceTheRecorderRecords) {
    receiver.mirroringStarted(first);
    EXPECT_EQ(told.started.load(), 1);

    // Lost and back during the server lookup: nothing is told, the session is not started again,
    // and the recorder gets the stream the phone mirrors now.
    receiver.mirroringLost(first);
    receiver.mirroringStarted(second);
    EXPECT_EQ(told.lost.load(), 0);
    EXPECT_EQ(told.started.load(), 1);
    // The newest stream told, not the first, is what the recorder receives.
    EXPECT_EQ(watch.handOver(), second);

    // Lost again while the recorder starts, which then records while the phone is still away.
    recorder(RVRecorderStateStarting);
    receiver.mirroringLost(second);
    EXPECT_EQ(told.lost.load(), 0);
    // The loss held back during Starting is told as soon as Recording is reported, and the watch
    // ends with it.
    recorder(RVRecorderStateRecording);
    EXPECT_EQ(told.lost.load(), 1);
    EXPECT_TRUE(watch.finished());
}

// Until the hand-over the session's stream is the newest told; from it on, the handed one, whose
// loss alone (or the receiver's end) counts once the recorder records.
TEST_F(Watch, TheHandedStreamIsTheNewestAndOnlyItsLossCounts) {
    enum class Step { started, lost, handOver, recording };
    struct Row {
        const char* what;
        std::vector<std::pair<Step, MirrorStream>> steps;
        MirrorStream handed;
        int lost;
    };
    // A null stream. It fills steps that take none, and as the argument of a loss it stands for
    // the receiver's own session ending.
    const MirrorStream none;
    // Each row has a name, a sequence of steps, the stream handOver should return and the losses
    // expected. For example, in the second row first starts and is lost, handOver still returns
    // first, and the Recording step then tells one loss.
    const Row rows[] = {
        {"mirroring again before the hand-over",
         {{Step::started, first},
          {Step::lost, first},
          {Step::started, second},
          {Step::handOver, none},
          {Step::recording, none}},
         second,
         0},
        {"gone at the hand-over: what it sent is recorded, its loss told once recording",
         {{Step::started, first}, {Step::lost, first}, {Step::handOver, none}, {Step::recording, none}},
         first,
         1},
        {"a stream after the hand-over is not the session's",
         {{Step::started, first},
          {Step::handOver, none},
          {Step::lost, first},
          {Step::started, second},
          {Step::recording, none}},
         first,
         1},
        {"a later stream ends after the handed one's loss",
         {{Step::started, first},
          {Step::handOver, none},
          {Step::recording, none},
          {Step::lost, first},
          {Step::started, second},
          {Step::lost, second}},
         first,
         1},
        {"an older stream ends after the newer is told",
         {{Step::started, first},
          {Step::started, second},
          {Step::lost, first},
          {Step::handOver, none},
          {Step::recording, none}},
         second,
         0},
        {"a stream ends before the session's is told",
         {{Step::lost, second}, {Step::started, first}, {Step::handOver, none}, {Step::recording, none}},
         first,
         0},
        {"the session's stream ends while recording",
         {{Step::started, first}, {Step::handOver, none}, {Step::recording, none}, {Step::lost, first}},
         first,
         1},
        {"the receiver's session ends",
         {{Step::started, first}, {Step::handOver, none}, {Step::recording, none}, {Step::lost, none}},
         first,
         1},
    };
    // Each row gets its own flags, counters and watch, so no row's state reaches the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto states = std::make_shared<SessionFlags>();
        Told heard;
        SessionWatch session(states, heard.events());
        lumacap::ReceiverEvents events = session.receiverEvents();
        MirrorStream handed;
        for (const auto& [step, stream] : row.steps) {
            switch (step) {
            case Step::started: events.mirroringStarted(stream); break;
            case Step::lost: events.mirroringLost(stream); break;
            case Step::handOver: handed = session.handOver(); break;
            case Step::recording:
                states->recorderState = RVRecorderStateRecording;
                session.recorderStateChanged();
                break;
            }
        }
        // Every row, even one where two streams start, expects exactly one start told.
        EXPECT_EQ(heard.started.load(), 1);
        EXPECT_EQ(handed, row.handed);
        EXPECT_EQ(heard.lost.load(), row.lost);
    }
}

TEST_F(Watch, ALossWhileRecordingIsToldOnceAndEndsTheWatch) {
    receiver.mirroringStarted(first);
    recorder(RVRecorderStateRecording);
    EXPECT_EQ(told.lost.load(), 0);
    receiver.mirroringLost(first);
    receiver.mirroringLost(nullptr);  // the receiver's session ending after it
    EXPECT_TRUE(watch.finished());
    // Once the watch has finished, a new stream and another Recording report change none of the
    // counts.
    receiver.mirroringStarted(second);
    recorder(RVRecorderStateRecording);
    EXPECT_EQ(told.lost.load(), 1);
    EXPECT_EQ(told.started.load(), 1);
}

// The receiver's session ending before the phone mirrored is told once, and nothing after it.
TEST_F(Watch, AReceiverEndedBeforeThePhoneMirroredIsToldOnce) {
    receiver.mirroringLost(nullptr);
    // A second receiver end is not told again.
    receiver.mirroringLost(nullptr);
    EXPECT_EQ(told.receiverEnded.load(), 1);
    EXPECT_TRUE(watch.finished());
    receiver.mirroringStarted(first);
    EXPECT_EQ(told.started.load(), 0);
    EXPECT_EQ(told.lost.load(), 0);
}

TEST_F(Watch, AReceiverThatDidNotStartIsToldWithItsReason) {
    // The reason reaches the failed callback unchanged.
    receiver.startFailed("The receiver cannot open a network port for the phone: Address already in use.");
    EXPECT_EQ(told.failed.load(), 1);
    EXPECT_EQ(told.failure, "The receiver cannot open a network port for the phone: Address already in use.");
    EXPECT_EQ(told.started.load(), 0);
}

// The receiver's events come from its own thread while the GUI thread moves the recorder on: each
// is told once, whichever comes first (also under ThreadSanitizer).
TEST_F(Watch, EventsFromTheReceiversThreadMeetTheRecordersStates) {
    // The phone's two events race the recorder's two states. Whichever order they meet in, each
    // must be told exactly once.
    std::thread phone([&] {
        receiver.mirroringStarted(first);
        receiver.mirroringLost(first);
    });
    recorder(RVRecorderStateStarting);
    recorder(RVRecorderStateRecording);
    // Joined before the counts are read, so both receiver events have been delivered.
    phone.join();
    EXPECT_EQ(told.started.load(), 1);
    EXPECT_EQ(told.lost.load(), 1);
    EXPECT_TRUE(watch.finished());
}

}  // namespace
