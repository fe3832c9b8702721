// RVRecorder end to end: the real receiver on 127.0.0.1 fed in real time by the test peer, the
// recorder over it with its delegate's reports pumped from the main queue here, and every output
// judged by FFmpeg's own demuxers and decoders.
#include "EndToEndSupport.h"
#include "MediaFixture.h"
#include "ProbedPackets.h"
#include "SoundServerSupport.h"
#include "rlsp_test_server.h"

#include "LumacapKit/Common/h264_units.h"
#include "LumacapKit/Muxer/rlsp_internal.h"

#include "Platform/Core/AudioQueue.h"
#include "LumacapKit/RVMuxerFFmpeg.h"
#include "Platform/Core/MediaClock.h"
#include "Platform/Core/NotificationCenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace e2e;

namespace {

constexpr int kToneHz = 1000;
// At the level a microphone's sound has once amplified: a generated tone gets no gain.
constexpr double kToneVolume = 0.2;
// Durations of one stream against the other and against the time fed.
constexpr double kDurationTolerance = 0.3;
// How far from a mid-run switch the tests look for its effect: the file's clock and the test's
// differ by the pipeline's latency.
constexpr double kSwitchMargin = 0.5;

const std::vector<RVRecorderState> kWholeRun = {RVRecorderStateStarting, RVRecorderStateRecording,
                                                RVRecorderStateStopping, RVRecorderStateStopped};

bool exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The avcC record's profile byte.
int clipProfile(const mirror_sender::H264Clip& c)
{
    return c.avcC.size() > 1 ? c.avcC[1] : -1;
}

struct Settings {
    RVMuxerFormat format = RVMuxerFormatMP4;
    bool reencode = false;       // the receiver's decode flag and the re-encoded video source
    bool mirroredSound = false;  // the receiver's sound mode 1 and the mirrored sound source
    int32_t bitRate = 2000000;
    RVRotation rotation = RVRotation::threeQuarters;
};

std::shared_ptr<RVRecorder> makeRecorder(const std::string& output, const Settings& s, Air* air,
                                         const std::shared_ptr<StateLog>& log)
{
    auto recorder = RVRecorder::recorderWithOutURL(output);
    recorder->setDelegate(log);
    recorder->setOptions({
        .air = air,
        .rotation = s.rotation,
        .averageBitRate = s.bitRate,
        .muxerFormat = s.format,
        .audioSource = s.mirroredSound ? RVAudioSource::mirrored : RVAudioSource::microphone,
        .videoSource = s.reencode ? RVVideoSource::reencoded : RVVideoSource::passThrough,
    });
    return recorder;
}

// What a run left for its checks.
struct Outcome {
    Probe probe;
    std::vector<RVRecorderState> states;
    RVRecorderError error;  // the recorder's reason for the end
    const mirror_sender::H264Clip* clip = nullptr;
    double switchedAt = -1;  // seconds after Recording when mute and privacy went on
};

struct RecordingCase {
    const char* name;
    Settings settings;
    const char* file;
    int width, height, frames;
    bool phoneLeaves;     // the phone stops mirroring before the recorder is stopped
    bool muteAndPrivacy;  // both switched on halfway through
    double soundSeconds;  // mirrored sound frames sent for this long, then none
    std::function<void(const Outcome&)> check;
    int soundBurst = 1;  // mirrored sound frames sent at once
};

// Test names and failure messages show a row by its name.
void PrintTo(const RecordingCase& row, std::ostream* out)
{
    *out << row.name;
}

// ---- checks shared by rows

void expectStreams(const Probe& p, const mirror_sender::H264Clip& c)
{
    ASSERT_TRUE(p.opened) << "no readable output (no trailer?)";
    ASSERT_EQ(p.streams.size(), 2u);
    const ProbedStream* video = p.find("video");
    const ProbedStream* audio = p.find("audio");
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(video->codec, "h264");
    EXPECT_EQ(video->width, c.width);
    EXPECT_EQ(video->height, c.height);
    EXPECT_EQ(audio->codec, "aac");
    EXPECT_EQ(audio->sample_rate, 44100);
    EXPECT_EQ(audio->channels, 2);
}

// Every packet decodes, with no error, to its end.
void expectCleanDecode(const Probe& p)
{
    for (const ProbedStream& s : p.streams) {
        EXPECT_EQ(s.decode_errors, 0) << s.type;
        EXPECT_GT(s.decoded_frames, 0) << s.type;
    }
    if (const ProbedStream* video = p.find("video")) {
        // Every picture is shown: the edit list reaches past the last one.
        EXPECT_EQ(video->discarded_packets, 0);
        EXPECT_EQ(video->decoded_frames, video->packets);
    }
}

void expectDurations(const Probe& p, double fed)
{
    const ProbedStream* video = p.find("video");
    const ProbedStream* audio = p.find("audio");
    ASSERT_TRUE(video && audio);
    if (!kKeepsRealTime)
        return;
    EXPECT_NEAR(video->duration(), fed, kDurationTolerance);
    EXPECT_NEAR(audio->duration(), fed, kDurationTolerance);
    EXPECT_NEAR(audio->duration(), video->duration(), kDurationTolerance);
}

// Decoded frames of a stream between two times counted from the stream's first frame.
std::vector<DecodedFrame> framesBetween(const ProbedStream& s, double from, double to)
{
    std::vector<DecodedFrame> out;
    if (s.frames.empty())
        return out;
    const double origin = s.frames.front().time;
    for (const DecodedFrame& f : s.frames)
        if (f.time - origin >= from && f.time - origin <= to)
            out.push_back(f);
    return out;
}

double rmsOf(const std::vector<DecodedFrame>& frames)
{
    double sum = 0;
    for (const DecodedFrame& f : frames)
        sum += f.rms * f.rms;
    return frames.empty() ? 0 : std::sqrt(sum / static_cast<double>(frames.size()));
}

// ---- the rows

void checkRecording(const Outcome& o)
{
    const Probe& p = o.probe;
    ASSERT_NO_FATAL_FAILURE(expectStreams(p, *o.clip));
    const ProbedStream& video = *p.find("video");
    EXPECT_EQ(video.profile, clipProfile(*o.clip));
    const auto packets = packetsOf(p, "video");
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front()->key);
    for (size_t i = 1; i < packets.size(); ++i)
        EXPECT_GT(packets[i]->pts, packets[i - 1]->pts) << "video packet " << i;
    expectDurations(p, seconds(*o.clip));
    // The generated tone comes at its final level (only a device's sound is amplified tenfold),
    // then the upmix to two channels at -3 dB: about 0.7 times the tone's own level (near 7
    // would mean the microphone's gain on it, near 1 no upmix loss).
    const double toneRms = platform::kTestTonePeak * kToneVolume / std::sqrt(2.0) / 32768.0;
    const ProbedStream& audio = *p.find("audio");
    const double middleRms = rmsOf(framesBetween(audio, 0.3, audio.duration() - 0.3));
    EXPECT_GT(middleRms / toneRms, 0.5);
    EXPECT_LT(middleRms / toneRms, 0.9);
    EXPECT_TRUE(video.has_display_matrix);
    EXPECT_NEAR(video.rotation, -90.0, 0.01);
    expectCleanDecode(p);
    EXPECT_EQ(o.states, kWholeRun);
    EXPECT_EQ(o.error.code, RVRecorderErrorCode::none) << o.error.message;
}

void checkBroadcastPath(const Outcome& o, int32_t bitRate)
{
    const Probe& p = o.probe;
    ASSERT_NO_FATAL_FAILURE(expectStreams(p, *o.clip));
    EXPECT_EQ(p.format, "mpegts");
    const ProbedStream& video = *p.find("video");
    EXPECT_EQ(video.profile, FF_PROFILE_H264_HIGH);
    EXPECT_EQ(video.has_b_frames, 0);
    const auto packets = packetsOf(p, "video");
    ASSERT_GT(packets.size(), 10u);
    EXPECT_TRUE(packets.front()->key);
    // A key frame at least every 30 pictures, which is every second of the phone's 30.
    double lastKey = packets.front()->time;
    size_t sinceKey = 0;
    for (const ProbedPacket* packet : packets) {
        EXPECT_EQ(packet->pts, packet->dts) << "a reordered picture";
        if (packet->key) {
            EXPECT_LE(sinceKey, size_t(kFps));
            if (kKeepsRealTime) {
                EXPECT_LE(packet->time - lastKey, 1.0 + 1.0 / kFps);
            }
            lastKey = packet->time;
            sinceKey = 0;
        }
        ++sinceKey;
    }
    EXPECT_LE(sinceKey, size_t(kFps));
    if (kKeepsRealTime) {
        EXPECT_LE(packets.back()->time - lastKey, 1.0 + 1.0 / kFps);
    }

    // The bit rate while the picture is the mirrored one (black compresses to nearly nothing).
    ASSERT_GT(o.switchedAt, 2 * kSwitchMargin);
    const double origin = packets.front()->time;
    const double span = o.switchedAt - kSwitchMargin;
    size_t bytes = 0;
    for (const ProbedPacket* packet : packets)
        if (packet->time - origin < span)
            bytes += packet->data.size();
    const double rate = static_cast<double>(bytes) * 8 / span;
    if (kKeepsRealTime) {  // fewer pictures a second come through a slowed pipeline
        EXPECT_GE(rate, bitRate * 0.5);
        EXPECT_LE(rate, bitRate * 2.0);
    }

    // Before the switch: the moving pattern and the tone; after it: black and silence.
    const auto before = framesBetween(video, 0, o.switchedAt - kSwitchMargin);
    const auto after = framesBetween(video, o.switchedAt + kSwitchMargin, 1e9);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    for (const DecodedFrame& f : before)
        EXPECT_GT(f.luma_max - f.luma_min, 50) << "a flat picture at " << f.time;
    for (const DecodedFrame& f : after)
        EXPECT_LE(f.luma_max, 32) << "a picture shows at " << f.time;
    const ProbedStream& audio = *p.find("audio");
    const double loud = rmsOf(framesBetween(audio, 0.3, o.switchedAt - kSwitchMargin));
    const double quiet = rmsOf(framesBetween(audio, o.switchedAt + kSwitchMargin, 1e9));
    EXPECT_GT(loud, 0.01);
    EXPECT_LT(quiet, loud / 100);
    expectCleanDecode(p);
    EXPECT_EQ(o.states, kWholeRun);
}

void checkPhoneLeft(const Outcome& o)
{
    ASSERT_NO_FATAL_FAILURE(expectStreams(o.probe, *o.clip));
    expectCleanDecode(o.probe);
    // Ends where the phone stopped: the pictures it sent (one in flight at most is lost).
    if (kKeepsRealTime) {
        EXPECT_NEAR(o.probe.find("video")->duration(), seconds(*o.clip), kDurationTolerance);
    }
    EXPECT_EQ(o.states, kWholeRun);
    // A whole file, and the reason the run ended told.
    EXPECT_EQ(o.error.code, RVRecorderErrorCode::mirroringEnded);
    EXPECT_EQ(o.error.message, "The phone stopped mirroring.");
}

void checkMirroredSound(const Outcome& o)
{
    const Probe& p = o.probe;
    ASSERT_NO_FATAL_FAILURE(expectStreams(p, *o.clip));
    expectDurations(p, seconds(*o.clip));
    EXPECT_LT(p.find("audio")->rms, 1e-3) << "the mirrored sound is silence, never amplified";
    expectCleanDecode(p);
    EXPECT_EQ(o.states, kWholeRun);
}

// Sound that came in bursts: every AAC packet is in the file, each 1,024 samples after the one
// before, and the track is as long as the video.
void checkSoundBursts(const Outcome& o)
{
    checkMirroredSound(o);
    const ProbedStream& audio = *o.probe.find("audio");
    const auto packets = packetsOf(o.probe, "audio");
    ASSERT_GT(packets.size(), 100u);
    ASSERT_EQ(audio.sample_rate, 44100);
    int gaps = 0;
    for (size_t i = 1; i < packets.size(); ++i)
        if (packets[i]->pts - packets[i - 1]->pts != 1024 && ++gaps <= 5)
            ADD_FAILURE() << "audio packet " << i << " follows " << packets[i]->pts - packets[i - 1]->pts
                          << " ticks after the one before";
    EXPECT_EQ(gaps, 0);
}

const std::vector<RecordingCase>& recordingCases()
{
    static const std::vector<RecordingCase> cases = {
        // Portrait, so that the rotation given reaches the file unchanged.
        {"PassThroughMp4WithTheTone", {}, "out.mp4", 360, 640, 90, false, false, 0, checkRecording},
        {"BroadcastPathToMpegTsMutedAndPrivateHalfway",
         {.format = RVMuxerFormatLiveTS, .reencode = true, .bitRate = 600000},
         "out.ts",
         640,
         360,
         120,
         false,
         true,
         0,
         [](const Outcome& o) { checkBroadcastPath(o, 600000); }},
        {"PhoneStopsMidRecording", {}, "left.mp4", 640, 360, 60, true, false, 0, checkPhoneLeft},
        {"MirroredSoundGoesOnAsSilence",
         {.mirroredSound = true},
         "sound.mp4",
         640,
         360,
         90,
         false,
         false,
         1.5,
         checkMirroredSound},
        // 40 frames (0.44 s of sound) at a time.
        {"MirroredSoundInBursts",
         {.mirroredSound = true},
         "bursts.mp4",
         640,
         360,
         90,
         false,
         false,
         3.0,
         checkSoundBursts,
         40},
    };
    return cases;
}

class Recording : public ::testing::TestWithParam<RecordingCase> {
protected:
    void SetUp() override { platform::setAudioInputSource(platform::AudioInputSource::testTone(kToneHz, kToneVolume)); }
    void TearDown() override { platform::setAudioInputSource({}); }
    TempDir dir;
};

TEST_P(Recording, ThroughTheRealReceiver)
{
    const RecordingCase& row = GetParam();
    const Settings& s = row.settings;
    const mirror_sender::H264Clip& c = clip(row.width, row.height, row.frames);
    ASSERT_FALSE(c.frames.empty());
    Outcome outcome;
    outcome.clip = &c;
    const std::string output = dir.path(row.file);
    {
        Receiver receiver(s.reencode ? 1 : 0, s.mirroredSound ? 1 : 0);
        Phone phone;
        ASSERT_TRUE(phone.connect(receiver.port(), s.mirroredSound));
        ASSERT_TRUE(phone.sendFirstPicture(c));
        ASSERT_TRUE(pumpUntil([&] { return receiver.hasCodecData(); }));

        // The run counts as recording once the first picture has gone through; the rest then
        // comes in real time, so that sound (which exists only from then on) covers it all.
        auto log = std::make_shared<StateLog>();
        auto recorder = makeRecorder(output, s, receiver.air(), log);
        recorder->startRecording();
        ASSERT_TRUE(pumpUntil([&] { return log->saw(RVRecorderStateRecording) || log->saw(RVRecorderStateFailed); }));
        ASSERT_TRUE(log->endedWith(RVRecorderStateRecording));
        const double recordingAt = platform::currentMediaTime();
        phone.mirror(c, row.phoneLeaves, 1);
        if (row.soundSeconds > 0)
            phone.sendSilence(row.soundSeconds, row.soundBurst);

        if (row.muteAndPrivacy) {
            ASSERT_TRUE(pumpUntil([&] { return platform::currentMediaTime() >= recordingAt + seconds(c) / 2; }));
            recorder->setMuted(true);
            recorder->setPrivacy(true);
            outcome.switchedAt = platform::currentMediaTime() - recordingAt;
        }
        ASSERT_TRUE(pumpUntil([&] { return phone.videoDone(); }));
        EXPECT_TRUE(phone.videoSent());
        if (row.phoneLeaves)
            ASSERT_TRUE(pumpUntil([&] { return !air_has_mirror(receiver.air()); }));
        else
            ASSERT_TRUE(pumpUntil([&] { return receiver.drained(); }));

        recorder->stopRecording();
        ASSERT_TRUE(
            pumpUntil([&] { return log->endedWith(RVRecorderStateStopped) || log->endedWith(RVRecorderStateFailed); }));
        outcome.states = log->states;
        outcome.error = recorder->lastError();
        recorder.reset();
        phone.join();
    }
    outcome.probe = probe_media(output);
    row.check(outcome);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Recording, ::testing::ValuesIn(recordingCases()),
                         [](const ::testing::TestParamInfo<RecordingCase>& row) { return row.param.name; });

// ---- Failures and a stop before the start has finished

class RecorderFailures : public ::testing::Test {
protected:
    void SetUp() override { platform::setAudioInputSource(platform::AudioInputSource::testTone(kToneHz, kToneVolume)); }
    void TearDown() override { platform::setAudioInputSource({}); }
    TempDir dir;
};

// An output in a missing folder: the start fails, and leaves no file behind.
TEST_F(RecorderFailures, AnOutputInAMissingFolderReportsStartingThenFailed)
{
    const mirror_sender::H264Clip& c = clip(640, 360, 30);
    Receiver receiver(0, 0);
    Phone phone;
    ASSERT_TRUE(phone.connect(receiver.port(), false));
    ASSERT_TRUE(phone.sendCodecData(c));
    ASSERT_TRUE(pumpUntil([&] { return receiver.hasCodecData(); }));

    auto log = std::make_shared<StateLog>();
    auto recorder = makeRecorder(dir.path("missing/out.mp4"), {}, receiver.air(), log);
    recorder->startRecording();
    ASSERT_TRUE(pumpUntil([&] { return log->saw(RVRecorderStateFailed); }));
    (void)platform::MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(300));  // nothing follows
    EXPECT_EQ(log->states, (std::vector<RVRecorderState>{RVRecorderStateStarting, RVRecorderStateFailed}));
    recorder.reset();
    EXPECT_FALSE(exists(dir.path("missing")));
}

// Each way a run cannot go on ends with the recorder's reason: its code, and a sentence that
// names the cause. The receiver and phone are real, and so is the ingest server, which refuses.
TEST_F(RecorderFailures, EachFailureCarriesItsReason)
{
    rlsp_test::TestCerts certs;
    // Root may write anywhere a mode allows nothing: the kernel's own folder refuses everyone.
    const std::string closed = dir.path("closed");
    ASSERT_EQ(mkdir(closed.c_str(), 0500), 0);
    const std::string unwritable = geteuid() == 0 ? "/sys" : closed;

    struct Row {
        const char* name;
        std::string output;
        RVMuxerFormat format;
        std::vector<rlsp_test::Script> scripts;  // the ingest's answers, one a connection, then 403
        bool recordsFirst;                       // the run records before it fails
        RVRecorderState end;
        RVRecorderErrorCode code;
        std::vector<const char*> says;
    };
    const Row rows[] = {
        {"a folder nobody may write to",
         unwritable + "/out.mp4",
         RVMuxerFormatMP4,
         {},
         false,
         RVRecorderStateFailed,
         RVRecorderErrorCode::outputNotWritable,
         {"cannot be written", "Permission denied"}},
        {"an upload the ingest refuses",
         "rlsp://localhost/live/e2e?token=t",
         RVMuxerFormatLiveTS,
         {{.status = 403}},
         false,
         RVRecorderStateFailed,
         RVRecorderErrorCode::uploadRefused,
         {"refused", "403"}},
        {"an upload dropped with no session to resume",
         "rlsp://localhost/live/e2e?token=t",
         RVMuxerFormatLiveTS,
         {{.close_after_frames = 3}},
         true,
         RVRecorderStateFailed,
         RVRecorderErrorCode::uploadLost,
         {"lost"}},
        {"an upload dropped and its resumption refused",
         "rlsp://localhost/live/e2e?token=t",
         RVMuxerFormatLiveTS,
         {{.session = "0123456789abcdef01234567", .close_after_frames = 3}, {.status = 403}},
         true,
         RVRecorderStateFailed,
         RVRecorderErrorCode::uploadRefused,
         {"refused", "403"}},
    };
    const mirror_sender::H264Clip& c = clip(640, 360, 90);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rlsp_test::TestServer server(certs.localhost_cert, certs.localhost_key);
        server.set_scripts(row.scripts, {.status = 403});
        rlsp::set_test_config({server.port(), certs.ca_file, std::chrono::milliseconds(10)});
        Receiver receiver(0, 0);
        Phone phone;
        ASSERT_TRUE(phone.connect(receiver.port(), false));
        ASSERT_TRUE(phone.sendFirstPicture(c));
        ASSERT_TRUE(pumpUntil([&] { return receiver.hasCodecData(); }));

        auto log = std::make_shared<StateLog>();
        Settings settings;
        settings.format = row.format;
        auto recorder = makeRecorder(row.output, settings, receiver.air(), log);
        // As the app and the driver do: a write that fails stops the run.
        auto writeFailed = std::make_shared<std::atomic<bool>>(false);  // a late delivery may outlive the row
        auto& center = platform::NotificationCenter::defaultCenter();
        const auto token = center.addObserver(kBroadcastErrorNotification,
                                              [writeFailed](const platform::Notification&) { *writeFailed = true; });
        recorder->startRecording();
        ASSERT_TRUE(pumpUntil([&] { return log->saw(RVRecorderStateRecording) || log->saw(RVRecorderStateFailed); }));
        if (row.recordsFirst) {
            ASSERT_TRUE(log->endedWith(RVRecorderStateRecording));
            phone.mirror(c, false, 1);
            ASSERT_TRUE(pumpUntil([&] { return writeFailed->load(); }));
            recorder->stopRecording();
        }
        ASSERT_TRUE(pumpUntil([&] { return log->endedWith(RVRecorderStateStopped) || log->endedWith(row.end); }));
        EXPECT_EQ(log->states.back(), row.end);
        const RVRecorderError error = recorder->lastError();
        EXPECT_EQ(error.code, row.code) << error.message;
        for (const char* text : row.says)
            EXPECT_NE(error.message.find(text), std::string::npos) << error.message;
        EXPECT_EQ(error.message.find("token"), std::string::npos) << "no URL is shown";
        center.removeObserver(token);
        recorder.reset();
        phone.join();
    }
    rlsp::set_test_config({});
}

// A recorder into `output` over a phone that has sent its first picture to `receiver`, started
// and recording.
std::shared_ptr<RVRecorder> recordingAfterTheFirstPicture(Receiver& receiver, Phone& phone,
                                                          const mirror_sender::H264Clip& c, const std::string& output,
                                                          const std::shared_ptr<StateLog>& log, const Settings& s = {})
{
    if (!phone.connect(receiver.port(), false) || !phone.sendFirstPicture(c)
        || !pumpUntil([&] { return receiver.hasCodecData(); })) {
        ADD_FAILURE() << "the phone did not begin";
        return nullptr;
    }
    auto recorder = makeRecorder(output, s, receiver.air(), log);
    recorder->startRecording();
    if (!pumpUntil([&] { return log->saw(RVRecorderStateRecording) || log->saw(RVRecorderStateFailed); })
        || !log->endedWith(RVRecorderStateRecording)) {
        ADD_FAILURE() << "the recorder did not record";
        return nullptr;
    }
    return recorder;
}

// No microphone anywhere: the run records the picture with silent sound and tells the delegate
// once why.
TEST_F(RecorderFailures, WithoutAMicrophoneTheRunRecordsSilenceAndSaysSoOnce)
{
    soundtest::NoSoundDevices none;
    platform::setAudioInputSource({});  // the microphone
    const mirror_sender::H264Clip& c = clip(640, 360, 60);
    const std::string output = dir.path("silent.mp4");
    {
        Receiver receiver(0, 0);
        Phone phone;
        auto log = std::make_shared<StateLog>();
        auto recorder = recordingAfterTheFirstPicture(receiver, phone, c, output, log);
        ASSERT_TRUE(recorder);
        phone.mirror(c, false, 1);
        ASSERT_TRUE(pumpUntil([&] { return phone.videoDone() && receiver.drained(); }));
        recorder->stopRecording();
        ASSERT_TRUE(
            pumpUntil([&] { return log->endedWith(RVRecorderStateStopped) || log->endedWith(RVRecorderStateFailed); }));
        EXPECT_EQ(log->states, kWholeRun);
        ASSERT_EQ(log->microphoneNotes.size(), 1u);
        EXPECT_NE(log->microphoneNotes[0].find("No microphone"), std::string::npos) << log->microphoneNotes[0];
        EXPECT_NE(log->microphoneNotes[0].find("silent"), std::string::npos) << log->microphoneNotes[0];
        EXPECT_EQ(recorder->lastError().code, RVRecorderErrorCode::none) << recorder->lastError().message;
        recorder.reset();
        phone.join();
    }
    const Probe p = probe_media(output);
    ASSERT_NO_FATAL_FAILURE(expectStreams(p, c));
    expectDurations(p, seconds(c));
    EXPECT_LT(p.find("audio")->rms, 1e-4) << "the sound is silence";
    expectCleanDecode(p);
}

// A phone whose clock jumps (an hour ahead, or back) after ten pictures gets neither an hour of video nor of sound
// (the sound is made to cover the video), whether its pictures are passed through or
// re-encoded, and the file is finished with every picture.
TEST_F(RecorderFailures, APhoneClockThatJumpsMakesNoHourLongFile)
{
    struct Row {
        const char* name;
        bool reencode;
        int64_t jumpUs;
    };
    constexpr int64_t kHour = 3600LL * 1000000;
    const Row rows[] = {
        {"passed through, an hour ahead", false, kHour},
        {"re-encoded, an hour ahead", true, kHour},
        {"re-encoded, two seconds back", true, -2000000},
    };
    const mirror_sender::H264Clip& c = clip(640, 360, 30);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string output = dir.path(std::string(row.reencode ? "reencoded" : "passed")
                                            + (row.jumpUs > 0 ? "-ahead.mp4" : "-back.mp4"));
        {
            Receiver receiver(row.reencode ? 1 : 0, 0);
            Phone phone;
            auto log = std::make_shared<StateLog>();
            auto recorder = recordingAfterTheFirstPicture(receiver, phone, c, output, log, {.reencode = row.reencode});
            ASSERT_TRUE(recorder);
            const uint64_t jumpedStart = static_cast<uint64_t>(static_cast<int64_t>(kStartUs) + row.jumpUs);
            // At the phone's pace, so that re-encoding keeps up (what it has not taken at the stop
            // is not recorded).
            for (size_t i = 1; i < c.frames.size(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
                ASSERT_TRUE(phone.sendPicture(c, i, (i < 10 ? kStartUs : jumpedStart) + i * 1000000 / 30));
            }
            ASSERT_TRUE(pumpUntil([&] { return receiver.drained(); }));
            // Gone once the receiver has taken in everything the phone sent.
            ASSERT_TRUE(phone.leave());
            ASSERT_TRUE(pumpUntil([&] { return !air_has_mirror(receiver.air()); }));
            recorder->stopRecording();
            ASSERT_TRUE(pumpUntil(
                [&] { return log->endedWith(RVRecorderStateStopped) || log->endedWith(RVRecorderStateFailed); }));
            EXPECT_EQ(log->states.back(), RVRecorderStateStopped);
            recorder.reset();
        }
        const Probe p = probe_media(output);
        ASSERT_TRUE(p.opened);
        const ProbedStream* video = p.find("video");
        const ProbedStream* audio = p.find("audio");
        ASSERT_TRUE(video && audio);
        EXPECT_GE(video->packets, 20) << "the pictures after the jump are kept";
        EXPECT_LT(video->duration(), 60.0) << "the pictures go on after the one before";
        EXPECT_LT(audio->duration(), 60.0) << "the sound follows the run, not the phone's word";
        const auto pictures = packetsOf(p, "video");
        for (size_t i = 1; i < pictures.size(); ++i)
            EXPECT_GT(pictures[i]->time - pictures[i - 1]->time, 0.01) << "picture " << i << " crowds the one before";
        expectCleanDecode(p);
    }
}

// No picture ever comes (the phone set the mirror stream up and sends nothing, or there is no
// mirror stream at all): the start waits, and a stop ends the run with Stopped as its last
// report; the waiting worker does not stay behind.
TEST_F(RecorderFailures, StopWhileStartingEndsWithStoppedAndLeavesNoThread)
{
    struct Row {
        const char* what;
        bool mirrorStream;
    };
    const Row rows[] = {
        {"a mirror stream that never sends a picture", true},
        {"a receiver with no mirror stream", false},
    };
    std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
    const int threadsBefore = threadCount();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Receiver receiver(0, 0);
        Phone phone;
        if (row.mirrorStream) {
            ASSERT_TRUE(phone.connect(receiver.port(), false));
        }

        auto log = std::make_shared<StateLog>();
        auto recorder = makeRecorder(dir.path("never.mp4"), {}, receiver.air(), log);
        std::weak_ptr<RVRecorder> watch = recorder;
        recorder->startRecording();
        ASSERT_TRUE(pumpUntil([&] { return log->saw(RVRecorderStateStarting); }));
        (void)platform::MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_EQ(recorder->state(), RVRecorderStateStarting);

        recorder->stopRecording();
        ASSERT_TRUE(pumpUntil([&] { return log->endedWith(RVRecorderStateStopped); }));
        // The start's late result is never reported after Stopped.
        (void)platform::MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(500));
        EXPECT_EQ(log->states, (std::vector<RVRecorderState>{RVRecorderStateStarting, RVRecorderStateStopping,
                                                             RVRecorderStateStopped}));
        recorder.reset();
        EXPECT_TRUE(pumpUntil([&] { return watch.expired(); })) << "something still holds the recorder";
    }
    // Idle workers of the global queues retire after a while; a blocked one never would.
    EXPECT_TRUE(pumpUntil([&] { return threadCount() <= threadsBefore; }))
        << threadCount() << " threads, " << threadsBefore << " before the starts";
}

// A stop asked as soon as the recorder reports Starting, while the phone mirrors in real time,
// over and over, so that the stop meets the start at every step of its way: a clean stop leaves
// a movie that shows every picture in it (one alone too), and a run that left no picture says so.
TEST_F(RecorderFailures, AStopAtStartingLeavesAMovieThatPlaysOrSaysNothingWasRecorded)
{
    constexpr int kRuns = 50;
    const mirror_sender::H264Clip& c = clip(320, 240, 30);
    int movies = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string output = dir.path("stopped-" + std::to_string(run) + ".mp4");
        auto log = std::make_shared<StateLog>();
        RVRecorderError error;
        {
            Phone phone;  // outlives the receiver: the rest of its clip then goes nowhere at once
            Receiver receiver(0, 0);
            ASSERT_TRUE(phone.connect(receiver.port(), false));
            phone.mirror(c, false);
            ASSERT_TRUE(pumpUntil([&] { return receiver.hasCodecData(); }));
            auto recorder = makeRecorder(output, {}, receiver.air(), log);
            recorder->startRecording();
            ASSERT_TRUE(pumpUntil([&] { return log->saw(RVRecorderStateStarting); }));
            recorder->stopRecording();
            ASSERT_TRUE(pumpUntil(
                [&] { return log->endedWith(RVRecorderStateStopped) || log->endedWith(RVRecorderStateFailed); }));
            error = recorder->lastError();
        }
        EXPECT_EQ(log->states.front(), RVRecorderStateStarting);
        EXPECT_EQ(log->states.back(), RVRecorderStateStopped) << "a stop asked for is no failure";
        const Probe p = probe_media(output);
        const ProbedStream* video = p.find("video");
        if (error.code == RVRecorderErrorCode::none) {
            movies += 1;
            ASSERT_TRUE(p.opened);
            ASSERT_NE(video, nullptr);
            EXPECT_GT(video->packets, 0);
            EXPECT_EQ(video->decode_errors, 0);
            EXPECT_EQ(video->discarded_packets, 0) << "a picture the movie does not show";
            EXPECT_EQ(video->decoded_frames, video->packets);
        } else {
            EXPECT_EQ(error.code, RVRecorderErrorCode::nothingRecorded) << error.message;
            EXPECT_EQ(error.message, "Nothing was recorded, as no picture came from the phone.");
            EXPECT_TRUE(!video || video->packets == 0) << video->packets << " video packets";
        }
    }
    RecordProperty("movies", movies);
}

// A phone that sends units without a picture (its parameter sets alone) as a picture of its
// own: they never become a sample that shows nothing. Sent before the first picture they go in
// front of it; sent alone before the phone leaves, nothing was recorded, and the run says so.
TEST_F(RecorderFailures, UnitsWithoutAPictureAreNeverWrittenAsOne)
{
    const mirror_sender::H264Clip& c = clip(320, 240, 30);
    const std::vector<uint8_t> setsAlone = h264_length_prefixed_parameter_sets(c.avcC);
    ASSERT_FALSE(setsAlone.empty());
    // A packet that does not parse (a unit's length runs past its end, or the length itself is
    // cut off) is dropped: held in front of the next picture, it would swallow it.
    const std::vector<uint8_t> pastTheEnd{0, 0, 0x03, 0xE8, H264NalSei, 0x05, 0x01, 0x80};
    const std::vector<uint8_t> cutOff{0, 0};
    struct Row {
        const char* name;
        RVMuxerFormat format;  // MP4 takes the phone's units behind lengths, MPEG-TS behind start codes
        const std::vector<uint8_t>& first;
        bool picturesFollow;
        bool held;  // `first` goes in front of the first picture
        const char* file;
    };
    const Row rows[] = {
        {"sets, then the pictures", RVMuxerFormatMP4, setsAlone, true, true, "sets-first.mp4"},
        {"sets, then the phone leaves", RVMuxerFormatMP4, setsAlone, false, false, "sets-alone.mp4"},
        {"sets, then the phone leaves, to MPEG-TS", RVMuxerFormatTS, setsAlone, false, false, "sets-alone.ts"},
        {"a length past the end, then the pictures", RVMuxerFormatMP4, pastTheEnd, true, false, "past-end.mp4"},
        {"a length cut off, then the pictures", RVMuxerFormatMP4, cutOff, true, false, "cut-off.mp4"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string output = dir.path(row.file);
        auto log = std::make_shared<StateLog>();
        RVRecorderError error;
        {
            Receiver receiver(0, 0);
            Phone phone;
            ASSERT_TRUE(phone.connect(receiver.port(), false));
            ASSERT_TRUE(phone.sendCodecData(c));
            ASSERT_TRUE(phone.sendVideo(row.first, kStartUs));
            if (row.picturesFollow) {
                ASSERT_TRUE(phone.sendPicture(c, 0, kStartUs + 1));
            }
            ASSERT_TRUE(pumpUntil([&] { return receiver.hasCodecData(); }));
            auto recorder = makeRecorder(output, {.format = row.format}, receiver.air(), log);
            if (!row.picturesFollow) {
                // The stream is handed over, as the mirroring watch does, so that it is recorded
                // to its end although the receiver lets it go.
                recorder->setMirrorStream(air_mirror_stream(receiver.air()));
                ASSERT_TRUE(phone.leave());
            }
            recorder->startRecording();
            ASSERT_TRUE(
                pumpUntil([&] { return log->saw(RVRecorderStateRecording) || log->saw(RVRecorderStateFailed); }));
            if (row.picturesFollow) {
                phone.mirror(c, false, 1);
                ASSERT_TRUE(pumpUntil([&] { return phone.videoDone() && receiver.drained(); }));
            }
            if (log->endedWith(RVRecorderStateRecording))
                recorder->stopRecording();
            ASSERT_TRUE(pumpUntil(
                [&] { return log->endedWith(RVRecorderStateStopped) || log->endedWith(RVRecorderStateFailed); }));
            error = recorder->lastError();
            recorder.reset();
            phone.join();
        }
        const Probe p = probe_media(output);
        const ProbedStream* video = p.find("video");
        if (row.picturesFollow) {
            EXPECT_EQ(log->states, kWholeRun);
            EXPECT_EQ(error.code, RVRecorderErrorCode::none) << error.message;
            ASSERT_NO_FATAL_FAILURE(expectStreams(p, c));
            EXPECT_EQ(video->packets, static_cast<int>(c.frames.size()));
            // Every picture is in the file as the phone sent it.
            const auto pictures = packetsOf(p, "video");
            for (size_t i = 0; i < pictures.size() && i < c.frames.size(); ++i) {
                std::vector<uint8_t> sent = i == 0 && row.held ? row.first : std::vector<uint8_t>{};
                sent.insert(sent.end(), c.frames[i].units.begin(), c.frames[i].units.end());
                EXPECT_TRUE(pictures[i]->data == sent) << "picture " << i << " is not as the phone sent it";
            }
            expectCleanDecode(p);
        } else {
            EXPECT_EQ(log->states, (std::vector<RVRecorderState>{RVRecorderStateStarting, RVRecorderStateFailed}));
            EXPECT_EQ(error.code, RVRecorderErrorCode::nothingRecorded) << error.message;
            EXPECT_TRUE(!video || video->packets == 0) << video->packets << " video packets";
        }
    }
}

}  // namespace
