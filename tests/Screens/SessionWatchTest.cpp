// The session's road without Qt: the receiver's picture and bit rate per setting, the header
// block's bytes, and the mirroring watch's timeline against a scripted receiver (also under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Lumacap/Screens/Session/MirroringWatch.h"

namespace {

using namespace std::chrono_literals;
using lumacap::HeaderValues;
using lumacap::MirroringWatch;
using lumacap::SessionFlags;
using lumacap::SessionVideo;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds patience = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(SessionVideoTable, BroadcastsAre854x480At30WithTheBitRateOfTheirQuality) {
    const std::pair<int64_t, int64_t> rows[] = {{480, 800000}, {320, 500000}, {640, 1500000}, {0, 800000}, {720, 800000}};
    for (const auto& [quality, bitrate] : rows)
        EXPECT_EQ(lumacap::broadcastVideo(quality), (SessionVideo{854, 480, 30, bitrate})) << quality;
}

TEST(SessionVideoTable, RecordingsTakeTheirResolutionAt60) {
    const std::pair<int64_t, SessionVideo> rows[] = {
        {720, {1280, 720, 60, 2000000}}, {640, {960, 640, 60, 1500000}}, {480, {854, 480, 60, 800000}},
        {1080, {1920, 1080, 60, 3000000}}, {0, {1280, 720, 60, 2000000}}, {360, {1280, 720, 60, 2000000}},
    };
    for (const auto& [resolution, video] : rows) EXPECT_EQ(lumacap::recordingVideo(resolution), video) << resolution;
}

TEST(RecorderHeaderBlock, SixLinesTheFirstWithATrailingBlank) {
    HeaderValues values{"Ravonet/Lumacap/0.6 (Linux 6.1; x86_64; en-US)", "application/vnd.ravo+json; version=2",
                        "0123456789abcdef01234567", "0123456789abcdef0123456789abcdef", "42", "tok-en"};
    EXPECT_EQ(lumacap::recorderHeaderBlock(values),
              "User-Agent: Ravonet/Lumacap/0.6 (Linux 6.1; x86_64; en-US) \r\n"
              "Accept: application/vnd.ravo+json; version=2\r\n"
              "X-Ravo-API-Key: 0123456789abcdef01234567\r\n"
              "X-Ravo-API-Secret: 0123456789abcdef0123456789abcdef\r\n"
              "X-Ravo-User-ID: 42\r\n"
              "X-Ravo-User-Token: tok-en\r\n");

    values.userId.clear();
    values.userToken.clear();
    const std::string block = *lumacap::recorderHeaderBlock(values);
    EXPECT_TRUE(block.ends_with("\r\nX-Ravo-User-ID: \r\nX-Ravo-User-Token: \r\n")) << block;
}

TEST(RecorderHeaderBlock, AValueWithALineBreakOrControlCharacterGivesNone) {
    const std::string bad[] = {"a\r\nX-Evil: 1", "a\nb", "a\rb", "tab\there", "del\x7f", std::string("nul\0x", 5)};
    for (const std::string& value : bad) {
        for (std::string HeaderValues::*field : {&HeaderValues::userAgent, &HeaderValues::userId, &HeaderValues::userToken}) {
            HeaderValues values{"ua", "accept", "key", "secret", "id", "token"};
            values.*field = value;
            EXPECT_FALSE(lumacap::recorderHeaderBlock(values)) << value;
        }
    }
}

// A receiver whose mirroring the test switches; its start may be held by the test.
struct ScriptedReceiver {
    std::atomic<bool> mirroring{false};
    std::atomic<bool> holdStart{false};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> started{0};
    std::atomic<int> lost{0};

    MirroringWatch::Receiver calls() {
        return {[this] {
                    starts++;
                    while (holdStart.load()) std::this_thread::sleep_for(1ms);
                },
                [this] { return mirroring.load(); }, [this] { stops++; }};
    }
    MirroringWatch::Events events() {
        return {[this] { started++; }, [this] { lost++; }};
    }
};

class Watch : public ::testing::Test {
protected:
    std::shared_ptr<SessionFlags> flags = std::make_shared<SessionFlags>();
    ScriptedReceiver receiver;
    std::unique_ptr<MirroringWatch> watch;

    void start() {
        watch = std::make_unique<MirroringWatch>(flags, receiver.calls(), receiver.events());
        watch->start();
    }
};

TEST_F(Watch, APhoneThatNeverMirrorsUntilTheUserLeaves) {
    start();
    ASSERT_TRUE(eventually([&] { return receiver.starts.load() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(watch->finished());

    flags->isBackAction = true;  // the leaving path stops the receiver itself
    EXPECT_TRUE(eventually([&] { return watch->finished(); }, 500ms));
    EXPECT_EQ(receiver.started.load(), 0);
    EXPECT_EQ(receiver.lost.load(), 0);
    EXPECT_EQ(receiver.stops.load(), 0);
}

TEST_F(Watch, ALossBeforeRecordingCountsOnlyOnceTheRecorderRecords) {
    start();
    receiver.mirroring = true;
    ASSERT_TRUE(eventually([&] { return receiver.started.load() == 1; }));

    // Lost and back during the start: nothing is reported.
    flags->recorderState = RVRecorderStateStarting;
    receiver.mirroring = false;
    std::this_thread::sleep_for(60ms);
    receiver.mirroring = true;
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(receiver.lost.load(), 0);

    // Lost again, and the recorder then records while the phone is still away.
    receiver.mirroring = false;
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(receiver.lost.load(), 0);
    flags->recorderState = RVRecorderStateRecording;
    EXPECT_TRUE(eventually([&] { return watch->finished(); }));
    EXPECT_EQ(receiver.lost.load(), 1);
    EXPECT_EQ(receiver.started.load(), 1);
}

TEST_F(Watch, ALossWhileRecordingIsReportedOnceAndEndsTheWatch) {
    flags->recorderState = RVRecorderStateRecording;
    receiver.mirroring = true;
    start();
    ASSERT_TRUE(eventually([&] { return receiver.started.load() == 1; }));
    std::this_thread::sleep_for(50ms);
    receiver.mirroring = false;
    EXPECT_TRUE(eventually([&] { return watch->finished(); }));
    receiver.mirroring = true;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(receiver.lost.load(), 1);
    EXPECT_EQ(receiver.started.load(), 1);
}

TEST_F(Watch, LeavingWhileTheReceiverStartsStopsWhatTheWatchStarted) {
    receiver.holdStart = true;
    receiver.mirroring = true;
    start();
    ASSERT_TRUE(eventually([&] { return receiver.starts.load() == 1; }));
    flags->isBackAction = true;  // the leaving path found no receiver to stop
    receiver.holdStart = false;
    EXPECT_TRUE(eventually([&] { return watch->finished(); }));
    EXPECT_EQ(receiver.stops.load(), 1);
    EXPECT_EQ(receiver.started.load(), 0);
}

TEST_F(Watch, CancellingWhileThePhoneMirrorsJoinsAtOnce) {
    receiver.mirroring = true;
    start();
    ASSERT_TRUE(eventually([&] { return receiver.started.load() == 1; }));
    const auto before = std::chrono::steady_clock::now();
    watch->cancel();
    EXPECT_TRUE(watch->finished());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);  // a guard against a hang, not a timing
    EXPECT_EQ(receiver.lost.load(), 0);
}

}  // namespace
