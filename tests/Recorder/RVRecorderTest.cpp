// The recorder's own logic: cutting sound into the muxer's frames, the sound clock, and the
// state machine with its reports (no phone mirrors here, so a start waits for one until stopped).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <thread>
#include <vector>

#include "LumacapKit/RVRecorder.h"
#include "Platform/Core/AudioQueue.h"
#include "Platform/Core/Dispatch.h"
#include "TempDir.h"
#include "tests/Recorder/AudioTestSupport.h"
#include "tests/Recorder/ReceiverTestSupport.h"
#include "tools/mirror-sender/MirrorSenderVideo.h"

extern "C" {
#include <libavformat/avformat.h>
}

using namespace std::chrono_literals;
using audiotest::CapturedLog;

namespace {

struct ChunkCase {
    const char* name;
    int32_t chunkBytes;
    std::vector<size_t> pieces;
    std::vector<size_t> chunksAfterEach;  // whole chunks handed on by each push
    std::vector<size_t> leftoverAfterEach;
};

TEST(SoundChunker, CutsWholeChunksAndKeepsTheRest)
{
    const ChunkCase cases[] = {
        {"150+150 by 100", 100, {150, 150}, {1, 2}, {50, 0}},
        {"short pieces add up", 4096, {2048, 2048, 2048}, {0, 1, 0}, {2048, 0, 2048}},
        {"one piece of many chunks", 100, {1050}, {10}, {50}},
        {"empty piece", 100, {30, 0, 70}, {0, 0, 1}, {30, 30, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SoundChunker chunker;
        std::vector<uint8_t> fed, out;
        uint8_t next = 0;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            std::vector<uint8_t> piece(c.pieces[i]);
            for (auto& b : piece)
                b = next++;
            fed.insert(fed.end(), piece.begin(), piece.end());
            size_t chunks = 0;
            EXPECT_TRUE(chunker.push(piece, c.chunkBytes, [&](std::span<const uint8_t> chunk) {
                EXPECT_EQ(chunk.size(), size_t(c.chunkBytes));
                out.insert(out.end(), chunk.begin(), chunk.end());
                ++chunks;
            }));
            EXPECT_EQ(chunks, c.chunksAfterEach[i]) << "push " << i;
            EXPECT_EQ(chunker.leftover(), c.leftoverAfterEach[i]) << "push " << i;
        }
        // Every byte comes out once, in order.
        fed.resize(out.size());
        EXPECT_EQ(out, fed);
    }
}

TEST(SoundChunker, SizeOfZeroOrLessDropsTheBytes)
{
    for (int32_t size : {0, -4}) {
        SoundChunker chunker;
        int chunks = 0;
        EXPECT_FALSE(chunker.push(std::vector<uint8_t>(150), size, [&](auto) { ++chunks; }));
        EXPECT_FALSE(chunker.push(std::vector<uint8_t>(150), size, [&](auto) { ++chunks; }));
        EXPECT_EQ(chunks, 0);
        EXPECT_EQ(chunker.leftover(), 0u);  // nothing piles up
    }
}

TEST(SoundTimestamp, FollowsTheVideoPathAndTheOutput)
{
    struct Case {
        int32_t format;
        bool reencoded;
        double now;
        int64_t firstPicturePts;
        double firstPictureAt;
        int64_t expected;
    } const cases[] = {
        {RVMuxerFormatMP4, false, 1002.0, 500000, 1000.0, 2500000},       // on the phone's clock
        {RVMuxerFormatLiveTS, false, 1002.0, 500000, 1000.0, 3800000},    // live, passed through: 1.3 s ahead
        {RVMuxerFormatLiveTS, true, 1002.5, 500000, 1000.0, 1002500000},  // re-encoded: the media clock
        {RVMuxerFormatMP4, true, 1002.5, 500000, 1000.0, 1002500000},     // same clock as the video
        {RVMuxerFormatMP4, false, 1000.0000019, 0, 1000.0, 1},            // truncated toward zero
    };
    for (const auto& c : cases)
        EXPECT_EQ(soundTimestamp(c.format, c.reencoded, c.now, c.firstPicturePts, c.firstPictureAt), c.expected)
            << c.format << " " << c.reencoded << " " << c.now;
}

// Sound that comes in bursts, or late, keeps the spacing of its samples: only the first chunk
// asks the clock.
TEST(SampleClock, StampsByTheSamplesAfterTheFirstChunk)
{
    struct Case {
        const char* name;
        uint32_t channels;
        double rate;
        std::vector<size_t> chunks;     // bytes
        std::vector<int64_t> expected;  // µs
    } const cases[] = {
        {"stereo frames of 1024", 2, 44100, {4096, 4096, 4096}, {7000000, 7023219, 7046439}},
        {"mono, uneven pieces", 1, 44100, {2048, 882, 2}, {7000000, 7023219, 7033219}},
        {"48 kHz stereo", 2, 48000, {4096, 4096}, {7000000, 7021333}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SampleClock clock;
        clock.setFormat(c.channels, c.rate);
        int64_t now = 7000000;
        int asked = 0;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_EQ(clock.stamp(c.chunks[i], [&] { return ++asked, now; }), c.expected[i]) << "chunk " << i;
            now += 1;  // the clock hardly moves: the chunks come in one burst
        }
        EXPECT_EQ(asked, 1);
        clock.setFormat(c.channels, c.rate);  // a new run asks the clock again
        EXPECT_EQ(clock.stamp(c.chunks[0], [] { return int64_t{42}; }), 42);
    }
}

// The settings records' numbers and the driver's degrees become the options' names: 1 is the
// mirrored sound and re-encoding, any other number the microphone and passing through; only a
// quarter turn from 0 to 270 is a rotation.
TEST(RecorderOptions, NumbersBecomeNames)
{
    for (int64_t number : {int64_t{0}, int64_t{2}, int64_t{-1}, int64_t{1} << 33}) {
        EXPECT_EQ(audioSourceFromNumber(number), RVAudioSource::microphone) << number;
        EXPECT_EQ(videoSourceFromNumber(number), RVVideoSource::passThrough) << number;
    }
    EXPECT_EQ(audioSourceFromNumber(1), RVAudioSource::mirrored);
    EXPECT_EQ(videoSourceFromNumber(1), RVVideoSource::reencoded);
    const std::pair<int64_t, std::optional<RVRotation>> rotations[] = {
        {0, RVRotation::none},   {90, RVRotation::quarter},
        {180, RVRotation::half}, {270, RVRotation::threeQuarters},
        {45, std::nullopt},      {360, std::nullopt},
        {-90, std::nullopt},     {(int64_t{1} << 32) + 90, std::nullopt},
    };
    for (const auto& [degrees, rotation] : rotations)
        EXPECT_EQ(rotationFromDegrees(degrees), rotation) << degrees;
}

// One options value sets what the recorder's properties say, in the numbers its parts read; a
// new recorder has the options' defaults.
TEST(RecorderOptions, OneValueSetsEveryProperty)
{
    auto recorder = RVRecorder::recorderWithOutURL("unused.mp4");
    const RVRecorderOptions defaults;
    EXPECT_EQ(recorder->muxerFormat(), defaults.muxerFormat);
    EXPECT_EQ(recorder->rotation(), static_cast<int32_t>(defaults.rotation));
    EXPECT_EQ(recorder->audioSource(), static_cast<int32_t>(defaults.audioSource));

    Air* const air = reinterpret_cast<Air*>(uintptr_t{0x1000});  // lent, never touched without a start
    recorder->setOptions({.headers = "Accept: x\r\n",
                          .air = air,
                          .rotation = RVRotation::quarter,
                          .averageBitRate = 600000,
                          .muxerFormat = RVMuxerFormatLiveTS,
                          .audioSource = RVAudioSource::mirrored,
                          .videoSource = RVVideoSource::reencoded,
                          .width = 640,
                          .height = 360});
    EXPECT_EQ(recorder->headers(), "Accept: x\r\n");
    EXPECT_EQ(recorder->air(), air);
    EXPECT_EQ(recorder->rotation(), 90);
    EXPECT_EQ(recorder->averageBitRate(), 600000);
    EXPECT_EQ(recorder->muxerFormat(), 10);
    EXPECT_EQ(recorder->audioSource(), 1);
    EXPECT_EQ(recorder->videoSource(), 1);
    EXPECT_EQ(recorder->width(), 640);
    EXPECT_EQ(recorder->height(), 360);
}

class StateLog : public RVRecorderDelegate {
public:
    void recorderStateChanged(RVRecorder&, RVRecorderState state) override
    {
        EXPECT_TRUE(platform::MainQueue::isMainThread());
        std::lock_guard lock(mutex_);
        states_.push_back(state);
    }
    std::vector<uint32_t> states() const
    {
        std::lock_guard lock(mutex_);
        return states_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<uint32_t> states_;
};

class RecorderStates : public testing::Test {
protected:
    void SetUp() override
    {
        platform::MainQueue::adoptCurrentThread();
        // The microphone records silence: no sound device is needed.
        platform::setAudioInputSource({platform::AudioInputSource::Kind::Silence});
    }
    void TearDown() override { platform::setAudioInputSource({}); }

    std::shared_ptr<RVRecorder> make(const std::filesystem::path& out, Air* air = nullptr)
    {
        auto recorder = RVRecorder::recorderWithOutURL(out.string());
        recorder->setDelegate(states_);
        recorder->setOptions({.air = air, .rotation = RVRotation::threeQuarters, .muxerFormat = RVMuxerFormatMP4});
        return recorder;
    }
    // Pumps the main queue until the last report is `state`.
    bool waitFor(uint32_t state, std::chrono::milliseconds limit = 10s)
    {
        return platform::MainQueue::runUntil(
            [&] {
                auto s = states_->states();
                return !s.empty() && s.back() == state;
            },
            limit);
    }
    // Pumps for a while, so that a report that should not come would have come.
    static void settle()
    {
        (void)platform::MainQueue::runUntil([] { return false; }, 300ms);
    }
    // The workers of a run hold the recorder; once they have all ended only the test does.
    static bool onlyTestHolds(const std::shared_ptr<RVRecorder>& recorder)
    {
        return platform::MainQueue::runUntil([&] { return recorder.use_count() == 1; }, 10s);
    }

    lumacap_test::TempDir tempDir_;
    const std::filesystem::path& dir_ = tempDir_.path();
    std::shared_ptr<StateLog> states_ = std::make_shared<StateLog>();
    CapturedLog log_;
};

using S = std::vector<uint32_t>;

TEST_F(RecorderStates, StopOnANewRecorderDoesNothing)
{
    auto recorder = make(dir_ / "out.mp4");
    recorder->stopRecording();
    settle();
    EXPECT_EQ(states_->states(), S{});
    EXPECT_EQ(recorder->state(), RVRecorderStateIdle);
    EXPECT_EQ(recorder->duration(), 0);
    EXPECT_FALSE(log_.has("RV RECORDER stop begin."));
}

TEST_F(RecorderStates, OutputInAMissingFolderFailsAndCanStartAgain)
{
    const auto out = dir_ / "missing" / "out.mp4";
    auto recorder = make(out);
    recorder->startRecording();
    ASSERT_TRUE(waitFor(RVRecorderStateFailed));
    // A run ended by failure can be started again on the same recorder.
    recorder->startRecording();
    settle();
    EXPECT_EQ(states_->states(),
              (S{RVRecorderStateStarting, RVRecorderStateFailed, RVRecorderStateStarting, RVRecorderStateFailed}));
    EXPECT_FALSE(std::filesystem::exists(out.parent_path()));
    EXPECT_EQ(recorder->startTimestamp(), 0);
    EXPECT_TRUE(onlyTestHolds(recorder));
}

TEST_F(RecorderStates, StopWhileStartingCancelsTheStart)
{
    auto recorder = make(dir_ / "out.mp4");  // no receiver: the start waits for a phone
    recorder->startRecording();
    ASSERT_TRUE(waitFor(RVRecorderStateStarting));
    // The start body has begun (its clock is set) and waits for a phone.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return recorder->startTimestamp() > 0; }, 10s));
    EXPECT_GT(recorder->duration(), 0);
    recorder->startRecording();  // refused while Starting
    EXPECT_TRUE(log_.has("Called in invalid state!! state=0x2"));

    recorder->stopRecording();
    ASSERT_TRUE(waitFor(RVRecorderStateStopped));
    EXPECT_TRUE(onlyTestHolds(recorder));  // the start worker has ended too
    settle();
    EXPECT_EQ(states_->states(), (S{RVRecorderStateStarting, RVRecorderStateStopping, RVRecorderStateStopped}));
    EXPECT_EQ(recorder->startTimestamp(), 0);
    EXPECT_TRUE(log_.has("RV RECORDER do stop."));
    EXPECT_TRUE(log_.has("RV RECORDER stop end."));
}

TEST_F(RecorderStates, ASecondStopWaitsForTheFirstAndStoppedEndsTheRun)
{
    auto recorder = make(dir_ / "out.mp4");
    recorder->startRecording();
    recorder->stopRecording();
    recorder->stopRecording();  // accepted while Stopping
    ASSERT_TRUE(onlyTestHolds(recorder));
    settle();
    EXPECT_EQ(recorder->startTimestamp(), 0);  // also when the stop ran before the start body
    // On a loaded machine the first stop can be over before the second call, which is then
    // refused as on a stopped recorder; the log says which happened.
    if (log_.count("RV RECORDER stop begin.") == 2)
        EXPECT_EQ(states_->states(), (S{RVRecorderStateStarting, RVRecorderStateStopping, RVRecorderStateStopping,
                                        RVRecorderStateStopped, RVRecorderStateStopped}));
    else
        EXPECT_EQ(states_->states(), (S{RVRecorderStateStarting, RVRecorderStateStopping, RVRecorderStateStopped}));
    // Stopped allows a new run.
    recorder->startRecording();
    recorder->stopRecording();
    ASSERT_TRUE(onlyTestHolds(recorder));
    settle();
    EXPECT_EQ(states_->states().back(), RVRecorderStateStopped);
}

TEST_F(RecorderStates, AnInterruptionEndsTheRunAndNothingResumes)
{
    auto recorder = make(dir_ / "out.mp4");
    recorder->startRecording();
    recorder->beginInterruption(nullptr);
    ASSERT_TRUE(onlyTestHolds(recorder));  // the run was torn down and the start gave up
    recorder->endInterruption(nullptr);    // nothing left to resume
    recorder->startRecording();            // refused: Interrupted is ended by a stop
    recorder->stopRecording();
    ASSERT_TRUE(waitFor(RVRecorderStateStopped));
    settle();
    EXPECT_EQ(states_->states(), (S{RVRecorderStateStarting, RVRecorderStateInterrupted, RVRecorderStateStopping,
                                    RVRecorderStateStopped}));
    EXPECT_TRUE(log_.has("Called in invalid state!! state=0x40"));
}

TEST_F(RecorderStates, ADelegateThatIsGoneIsNotCalled)
{
    auto recorder = make(dir_ / "missing" / "out.mp4");
    states_.reset();
    recorder->startRecording();
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return recorder->state() == RVRecorderStateFailed; }, 10s));
    settle();
    EXPECT_EQ(recorder->delegate(), nullptr);
}

// Video packets of a finished file, read back by libavformat; -1 when it does not open.
int videoPacketsIn(const std::filesystem::path& file)
{
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0)
        return -1;
    platform::AVInputContextPtr input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0)
        return -1;
    const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    int packets = 0;
    platform::AVPacketPtr packet(av_packet_alloc());
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        packets += packet->stream_index == video;
        av_packet_unref(packet.get());
    }
    return packets;
}

// A phone mirroring three seconds of pictures to a real receiver.
class MirroringPhone {
public:
    // Fails the test when the phone cannot mirror.
    void start()
    {
        receiver_.start(0, 0);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        std::string error;
        session_ = mirror_sender::openMirrorSession({"127.0.0.1", receiver_.port(), {}}, "Lumacap,1", 77, &error);
        ASSERT_TRUE(session_) << error;
        sender_ = mirror_sender::VideoStreamSender::connect("127.0.0.1", uint16_t(session_->mirror.dataPort),
                                                            session_->keys());
        ASSERT_TRUE(sender_);
        clip_ = mirror_sender::makeH264Clip({.width = 320, .height = 240, .frames = 90, .fps = 30}, &error);
        ASSERT_TRUE(clip_) << error;
        thread_ = std::thread([this] { (void)sender_->streamClip(*clip_, 1000000, true); });
    }
    Air* air() { return receiver_.air(); }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    ~MirroringPhone() { join(); }

private:
    receivertest::Receiver receiver_;
    decltype(mirror_sender::openMirrorSession({}, "", 0, nullptr)) session_;
    decltype(mirror_sender::VideoStreamSender::connect("", 0, {})) sender_;
    std::optional<mirror_sender::H264Clip> clip_;
    std::thread thread_;
};

// A recorder recording a phone's mirroring to out.mp4.
class RecordingAPhone : public RecorderStates {
protected:
    // Fails the test when the run does not get to record for a while.
    void recordAWhile()
    {
        ASSERT_NO_FATAL_FAILURE(phone.start());
        recorder = make(out, phone.air());
        recorder->startRecording();
        ASSERT_TRUE(waitFor(RVRecorderStateRecording));
        (void)platform::MainQueue::runUntil([] { return false; }, 1s);
    }

    MirroringPhone phone;
    const std::filesystem::path out = dir_ / "out.mp4";
    std::shared_ptr<RVRecorder> recorder;
};

TEST_F(RecordingAPhone, ReleasingARecordingRecorderFinishesTheFileWithoutReports)
{
    ASSERT_NO_FATAL_FAILURE(recordAWhile());
    recorder.reset();  // the last reference: the run is stopped here

    EXPECT_TRUE(log_.has("RV RECORDER do stop."));
    EXPECT_TRUE(log_.has("RV RECORDER DEALLOC!"));
    settle();
    EXPECT_EQ(states_->states(), (S{RVRecorderStateStarting, RVRecorderStateRecording}));
    EXPECT_GT(videoPacketsIn(out), 10);  // the trailer was written: the file reads back
    phone.join();
}

// At Interrupted the output is still being finished: the count is not yet known, never a 0 that
// would have a reader drop a movie that holds pictures; once the teardown has ended it is the
// file's, and the stop that follows keeps it.
TEST_F(RecordingAPhone, AnInterruptedRunCountsItsPicturesOnceItsOutputIsFinished)
{
    ASSERT_NO_FATAL_FAILURE(recordAWhile());
    EXPECT_EQ(recorder->picturesWritten(), RVRecorder::kPicturesNotKnown);
    recorder->beginInterruption(nullptr);
    EXPECT_NE(recorder->picturesWritten(), 0);
    ASSERT_TRUE(waitFor(RVRecorderStateInterrupted));
    EXPECT_NE(recorder->picturesWritten(), 0);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return recorder->picturesWritten() > 0; }, 10s));
    const int written = videoPacketsIn(out);
    EXPECT_GT(written, 10);
    EXPECT_EQ(recorder->picturesWritten(), written);
    recorder->stopRecording();
    ASSERT_TRUE(waitFor(RVRecorderStateStopped));
    EXPECT_EQ(recorder->picturesWritten(), written);
    phone.join();
}

}  // namespace
