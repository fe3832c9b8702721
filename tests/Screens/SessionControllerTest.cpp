// The session controller without any widget, on the app's real receiver, recorder and service
// client: the test peer mirrors on 127.0.0.1, the closest server is asked of the tests' HTTP
// server, the live upload goes to the fake ingest. What is checked is the session's one state,
// each change with its reason, and what is left behind: the receiver stopped, a movie that plays
// or none at all.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>

#include "FakeHttpServer.h"
#include "Lumacap/Foundation/AirManager.h"
#include "Lumacap/Screens/Session/SessionController.h"
#include "LumacapKit/Muxer/rlsp_internal.h"
#include "LumacapKit/RVRecorder.h"
#include "Platform/Core/AudioQueue.h"
#include "Platform/Desktop/AppFolders.h"
#include "Platform/Desktop/UserDefaults.h"
#include "RavoAPI/RavoAPIClient.h"
#include "SessionEndToEnd.h"
#include "rlsp_test_server.h"
#include "tests/Recorder/ProbedPackets.h"
#include "tools/mirror-sender/MirrorSenderVideo.h"

namespace {

using lumacap::AirManager;
using lumacap::BroadcastParams;
using lumacap::ParameterType;
using lumacap::SessionController;
using lumacap_test::spinFor;
using lumacap_test::spinUntil;
using State = SessionController::State;
using Changes = std::vector<std::pair<State, QString>>;

constexpr int kFrames = 300;  // 10 s at 30 fps
const std::string kKey = "0123456789abcdef01234567";
const std::string kApiSecret = "0123456789abcdef0123456789abcdef";
const std::string kAccept = "application/vnd.ravo+json; version=2";
const QString kLookupFailed = "The service failed (HTTP 500). Please try again.";
const QString kNotLive = "The service named no live-upload server.";

// The changes as expected, in order; an expected reason of "*" stands for any that is not empty.
void expectChanges(const Changes& actual, const Changes& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].first, expected[i].first);
        if (expected[i].second == "*") {
            EXPECT_FALSE(actual[i].second.isEmpty());
        } else {
            EXPECT_EQ(actual[i].second.toStdString(), expected[i].second.toStdString());
        }
    }
}

// The end-to-end fixture's receiver and phone, without its screen.
class SessionControllerEndToEnd : public lumacap_test::SessionEndToEndFixture {
protected:
    SessionControllerEndToEnd() : SessionEndToEndFixture(kFrames) {}

    static void SetUpTestSuite() {
        // No advertising leaves the machine: the system bus is out of reach.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        platform::setAudioInputSource(platform::AudioInputSource::testTone(440, 0.3));
        ravo::RavoAPIClient::setupAPIKey(kKey, kApiSecret, api().origin(), kAccept, "Ravonet/Lumacap/");
    }

    void SetUp() override {
        rlsp::set_test_config({ingest.port(), ingestCerts.ca_file, std::chrono::milliseconds(10)});
        ingest.set_scripts({}, rlsp_test::Script{101, kKey});
        closest("rlsp://localhost/live?region=test");
    }

    void TearDown() override {
        session.reset();
        SessionEndToEndFixture::TearDown();
        rlsp::set_test_config({});
        if (phone) phone->join();
        phone.reset();
        if (QFileInfo(keyFile()).size() != 32) QFile::remove(keyFile());  // the receiver makes a new one
    }

    // The next row of a table: no session, nothing heard yet.
    void afresh() {
        TearDown();
        SetUp();
        changes.clear();
        notices.clear();
        lookupFailures.clear();
        receiverFailures.clear();
    }

    // The lookup of the closest server answers with this address; none: it fails.
    void closest(std::optional<std::string> address) {
        api().setHandler([address](const testing_support::RecordedRequest& request) {
            if (request.target != "/servers/select/closest") return testing_support::FakeReply::json(404, "{}");
            if (!address) return testing_support::FakeReply::json(500, R"({"error":"down"})");
            return testing_support::FakeReply::json(200, R"({"id":"s1","address":")" + *address + R"("})");
        });
    }

    lumacap::SessionServices services() {
        lumacap::SessionServices s = lumacap::SessionServices::standard();
        s.postNotice = [this](const QString& text) { notices.push_back(text); };
        s.analyticsTrack = {};
        s.playStartSound = {};
        s.account = [] {
            auto account = std::make_shared<ravo::Account>();
            account->id = "b-7";
            account->username = "streamer";
            account->authentication_token = "user-token";
            return account;
        };
        s.apiKey = [] { return kKey; };
        s.apiSecret = [] { return kApiSecret; };
        s.apiAccept = [] { return kAccept; };
        return s;
    }

    // A session of `type` waiting for the phone, every change of its state kept.
    void start(ParameterType type, const QString& title) { start(type, title, services()); }
    void start(ParameterType type, const QString& title, lumacap::SessionServices with) {
        QFile::remove(moviePath(title));  // a run before this one
        param->title = title;
        param->resolutionValue = 720;
        param->qualityValue = 480;
        session = std::make_unique<SessionController>(std::move(with), type, param);
        QObject::connect(session.get(), &SessionController::stateChanged, session.get(),
                         [this](State state, const QString& reason) { changes.emplace_back(state, reason); });
        QObject::connect(session.get(), &SessionController::serverLookupFailed, session.get(),
                         [this](const QString& text) { lookupFailures.push_back(text); });
        QObject::connect(session.get(), &SessionController::receiverFailed, session.get(),
                         [this](const QString& reason) { receiverFailures.push_back(reason); });
        session->startAirPlayService();
    }

    // The phone mirrors the clip in real time and stays.
    void mirror() {
        phone.emplace();
        ASSERT_NO_FATAL_FAILURE(startMirroring(*phone));
    }

    bool ended() {
        return spinUntil([&] { return session->state() == State::ended; }, kPatienceMs);
    }

    // The movie reads to its end: every picture decoded, at least one.
    static void expectPlays(const QString& title, double minimumSeconds) {
        const Probe probe = probe_media(moviePath(title).toStdString());
        ASSERT_TRUE(probe.opened);
        const ProbedStream* video = probe.find("video");
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video->decode_errors, 0);
        EXPECT_GT(video->packets, 0);
        EXPECT_EQ(video->decoded_frames, video->packets) << title.toStdString();
        EXPECT_GE(video->duration(), minimumSeconds);
    }

    static QString moviePath(const QString& title) { return platform::documentsFolder() + "/" + title + ".MP4"; }
    static QString keyFile() { return platform::UserDefaults::folder() + "/receiver.key"; }
    static testing_support::FakeHttpServer& api() {
        static testing_support::FakeHttpServer server{std::nullopt};
        return server;
    }

    std::shared_ptr<BroadcastParams> param = std::make_shared<BroadcastParams>();
    std::unique_ptr<SessionController> session;
    std::optional<e2e::Phone> phone;
    Changes changes;
    std::vector<QString> notices, lookupFailures, receiverFailures;
    rlsp_test::TestCerts ingestCerts;
    rlsp_test::TestServer ingest{ingestCerts.localhost_cert, ingestCerts.localhost_key};
};

TEST_F(SessionControllerEndToEnd, ARecordingGoesThroughEachStateOnceAndItsMoviePlays) {
    start(ParameterType::record, "controller-states");
    EXPECT_EQ(session->state(), State::waitingForPhone);
    ASSERT_NO_FATAL_FAILURE(mirror());
    ASSERT_TRUE(spinUntil([&] { return session->state() == State::recording; }, kPatienceMs));
    spinFor(1500);
    session->stop();
    EXPECT_EQ(session->state(), State::stopping);
    ASSERT_TRUE(ended());
    phone->join();

    expectChanges(changes, {{State::starting, ""}, {State::recording, ""}, {State::stopping, ""}, {State::ended, ""}});
    EXPECT_TRUE(session->isBackAction());
    EXPECT_EQ(AirManager::sharedInstance().getAir(), nullptr);
    EXPECT_TRUE(notices.empty());
    expectPlays("controller-states", 1.0);
}

// The movie's file is written through the descriptor that made it: a link put at its name after
// the file was made and before the recorder opened it leads nowhere, and the movie is in the file
// that was made, wherever it went.
TEST_F(SessionControllerEndToEnd, TheRecordingIsWrittenIntoTheFileItMadeNeverThroughALinkAtItsName) {
    const QString title = "controller-link";
    const QString moved = platform::documentsFolder() + "/controller-link-moved.MP4";
    const QString theirs = platform::documentsFolder() + "/someone-elses.MP4";
    QFile::remove(moved);
    QFile::remove(theirs);
    {
        QFile file(theirs);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("someone else's movie");
    }
    lumacap::SessionServices with = services();
    with.makeRecorder = [standard = with.makeRecorder, title, moved, theirs](
                            const std::string& url, lumacap::SessionRecorder::Listener listener) {
        // The file is made: it goes elsewhere, and a link to another file takes its name.
        EXPECT_EQ(::rename(qPrintable(moviePath(title)), qPrintable(moved)), 0);
        EXPECT_EQ(::symlink(qPrintable(theirs), qPrintable(moviePath(title))), 0);
        return standard(url, std::move(listener));
    };
    start(ParameterType::record, title, with);
    ASSERT_NO_FATAL_FAILURE(mirror());
    ASSERT_TRUE(spinUntil([&] { return session->state() == State::recording; }, kPatienceMs));
    spinFor(1500);
    session->stop();
    ASSERT_TRUE(ended());
    phone->join();

    QFile file(theirs);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "someone else's movie");
    const Probe probe = probe_media(moved.toStdString());
    ASSERT_TRUE(probe.opened);
    const ProbedStream* video = probe.find("video");
    ASSERT_NE(video, nullptr);
    EXPECT_GT(video->packets, 0);
    EXPECT_EQ(video->decode_errors, 0);
    QFile::remove(moviePath(title));
    QFile::remove(moved);
    QFile::remove(theirs);
}

// Each start that cannot go on ends the session with its reason, stops the receiver and leaves
// neither a recorder's upload nor a movie behind.
TEST_F(SessionControllerEndToEnd, AStartThatCannotGoOnEndsWithItsReason) {
    enum class Road { receiverCannotStart, lookupFails, addressOfAnotherKind, ingestRefuses, titleNoFileName };
    struct Row {
        const char* name;
        Road road;
        ParameterType type;
        Changes changes;  // a reason of "*": any, not empty
        std::vector<QString> notices;
    };
    const Row rows[] = {
        {"the receiver cannot start", Road::receiverCannotStart, ParameterType::record, {{State::ended, "*"}}, {}},
        {"the server lookup fails",
         Road::lookupFails,
         ParameterType::broadcast,
         {{State::starting, ""}, {State::ended, kLookupFailed}},
         {}},
        {"the closest server is no live-upload address",
         Road::addressOfAnotherKind,
         ParameterType::broadcast,
         {{State::starting, ""}, {State::ended, kNotLive}},
         {}},
        {"the ingest refuses the upload",
         Road::ingestRefuses,
         ParameterType::broadcast,
         {{State::starting, ""}, {State::ended, "*"}},
         {"Record interrupt"}},
        {"the title is no file name",
         Road::titleNoFileName,
         ParameterType::record,
         {{State::starting, ""}, {State::ended, "The recording's title cannot be a file name."}},
         {"Record interrupt"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(afresh());
        const size_t uploadsBefore = ingest.connections().size();
        switch (row.road) {
        case Road::receiverCannotStart: {
            QSaveFile key(keyFile());  // a key of the wrong size
            ASSERT_TRUE(key.open(QIODevice::WriteOnly));
            key.write("short");
            ASSERT_TRUE(key.commit());
            break;
        }
        case Road::lookupFails: closest(std::nullopt); break;
        case Road::addressOfAnotherKind: closest("file:///tmp/stolen.ts"); break;
        case Road::ingestRefuses: ingest.set_scripts({}, rlsp_test::Script{403}); break;
        case Road::titleNoFileName: break;
        }
        start(row.type, row.road == Road::titleNoFileName ? "a/b" : "controller-failed-start");
        if (row.road != Road::receiverCannotStart) {
            ASSERT_NO_FATAL_FAILURE(mirror());
        }
        ASSERT_TRUE(ended());
        if (phone) phone->join();

        expectChanges(changes, row.changes);
        EXPECT_EQ(notices, row.notices);
        EXPECT_EQ(AirManager::sharedInstance().getAir(), nullptr);
        EXPECT_FALSE(QFile::exists(moviePath("controller-failed-start")));
        if (row.road == Road::receiverCannotStart) {
            EXPECT_EQ(receiverFailures, std::vector<QString>{changes.back().second});
            EXPECT_TRUE(changes.back().second.contains(keyFile())) << changes.back().second.toStdString();
        }
        if (row.road == Road::lookupFails || row.road == Road::addressOfAnotherKind) {
            EXPECT_EQ(lookupFailures, std::vector<QString>{changes.back().second});
            EXPECT_EQ(ingest.connections().size(), uploadsBefore);
        }
        if (row.road == Road::ingestRefuses) {
            // The recorder's own sentence, as the person reads it under the notice.
            EXPECT_TRUE(changes.back().second.contains("refused")) << changes.back().second.toStdString();
            ASSERT_EQ(session->notices().size(), 1u);
            EXPECT_EQ(session->notices()[0].reason, changes.back().second);
        }
    }
}

// A stop while the closest server is looked up: nothing runs yet, so the session ends at once, as
// asked, and the answer that comes after it starts nothing.
TEST_F(SessionControllerEndToEnd, AStopWhileTheServerIsLookedUpEndsAtOnceAndStartsNothing) {
    const QString title = "controller-stop-while-looking-up";
    std::promise<void> answer;
    const std::shared_future<void> answerLate = answer.get_future().share();
    api().setHandler([answerLate](const testing_support::RecordedRequest& request) {
        if (request.target != "/servers/select/closest") return testing_support::FakeReply::json(404, "{}");
        auto reply =
            testing_support::FakeReply::json(200, R"({"id":"s1","address":"rlsp://localhost/live?region=test"})");
        reply.heldUntil = answerLate;
        return reply;
    });
    const size_t lookupsBefore = api().requests().size();
    const size_t uploadsBefore = ingest.connections().size();
    // Counted once the session has taken the answer, and every recorder it asks for.
    auto answered = std::make_shared<std::atomic<int>>(0);
    auto recordersMade = std::make_shared<std::atomic<int>>(0);
    lumacap::SessionServices with = services();
    with.serverAddress = [standard = with.serverAddress, answered](const std::string& name,
                                                                   lumacap::SessionServices::ServerSuccess success,
                                                                   lumacap::SessionServices::ServerFailure failure) {
        standard(
            name,
            [success, answered](const ravo::Server& server) {
                success(server);
                ++*answered;
            },
            [failure, answered](const QString& reason) {
                failure(reason);
                ++*answered;
            });
    };
    with.makeRecorder = [standard = with.makeRecorder, recordersMade](const std::string& url,
                                                                      lumacap::SessionRecorder::Listener listener) {
        ++*recordersMade;
        return standard(url, std::move(listener));
    };
    start(ParameterType::broadcast, title, std::move(with));
    int recorderStates = 0;
    QObject::connect(session.get(), &SessionController::recorderStateChanged, session.get(),
                     [&recorderStates](RVRecorderState) { ++recorderStates; });
    QObject::connect(session.get(), &SessionController::stateChanged, session.get(), [this](State state) {
        if (state == State::starting) session->stop();
    });
    ASSERT_NO_FATAL_FAILURE(mirror());
    ASSERT_TRUE(ended());
    const Changes atTheEnd = changes;
    // The lookup was asked and has not been answered: it answers now, after the stop.
    ASSERT_TRUE(spinUntil([&] { return api().requests().size() > lookupsBefore; }, kPatienceMs));
    EXPECT_EQ(answered->load(), 0);
    answer.set_value();
    ASSERT_TRUE(spinUntil([&] { return answered->load() > 0; }, kPatienceMs));
    phone->join();

    expectChanges(atTheEnd, {{State::starting, ""}, {State::ended, ""}});
    expectChanges(changes, atTheEnd);
    EXPECT_EQ(session->state(), State::ended);
    EXPECT_EQ(recordersMade->load(), 0);
    EXPECT_EQ(recorderStates, 0);
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(lookupFailures.empty());
    EXPECT_EQ(AirManager::sharedInstance().getAir(), nullptr);
    EXPECT_EQ(ingest.connections().size(), uploadsBefore);
    EXPECT_FALSE(QFile::exists(moviePath(title)));
}

// A stop once the recorder is starting ends the session on the recorder's report, after the
// stopping state, never through recording, and tells nobody of a failure. How far the recorder
// got before the stop reached it is the kit's: a movie that plays, or the recorder's sentence.
TEST_F(SessionControllerEndToEnd, AStopWhileTheRecorderStartsEndsOnItsReport) {
    start(ParameterType::record, "controller-stop-while-starting");
    QObject::connect(session.get(), &SessionController::recorderStateChanged, session.get(),
                     [this](RVRecorderState state) {
                         if (state == RVRecorderStateStarting) session->stop();
                     });
    ASSERT_NO_FATAL_FAILURE(mirror());
    ASSERT_TRUE(ended());
    phone->join();

    ASSERT_EQ(changes.size(), 3u);
    expectChanges({changes[0], changes[1]}, {{State::starting, ""}, {State::stopping, ""}});
    EXPECT_EQ(changes[2].first, State::ended);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(AirManager::sharedInstance().getAir(), nullptr);
    if (changes[2].second.isEmpty()) {
        const Probe movie = probe_media(moviePath("controller-stop-while-starting").toStdString());
        const ProbedStream* video = movie.find("video");
        ASSERT_NE(video, nullptr);
        EXPECT_GT(video->packets, 0);
        EXPECT_EQ(video->decode_errors, 0);
        EXPECT_EQ(video->discarded_packets, 0);
        EXPECT_EQ(video->decoded_frames, video->packets) << "every picture in the movie is shown";
    } else {
        EXPECT_EQ(changes[2].second.toStdString(), "Nothing was recorded, as no picture came from the phone.");
        EXPECT_FALSE(QFile::exists(moviePath("controller-stop-while-starting"))) << "a movie with nothing to show";
    }
}

// The app's receiver, counting the mirror streams its watch tells the session of (on the watch's
// thread, before the session hears of them on the GUI thread).
class CountingReceiver final : public lumacap::SessionReceiver {
public:
    explicit CountingReceiver(std::shared_ptr<lumacap::SessionReceiver> receiver) : receiver_(std::move(receiver)) {}
    void startAirPlay(int32_t width, int32_t height, int32_t maxFPS, int32_t audio, int32_t video) override {
        receiver_->startAirPlay(width, height, maxFPS, audio, video);
    }
    bool isMirroring() const override { return receiver_->isMirroring(); }
    Air* getAir() const override { return receiver_->getAir(); }
    void stopAirPlay() override { receiver_->stopAirPlay(); }
    void watchMirroring(lumacap::ReceiverEvents events) override {
        events.mirroringStarted = [this, tell = events.mirroringStarted](const lumacap::MirrorStream& stream) {
            tell(stream);
            started++;
        };
        receiver_->watchMirroring(std::move(events));
    }
    std::atomic<int> started{0};

private:
    std::shared_ptr<lumacap::SessionReceiver> receiver_;
};

// A phone on one control connection that sets up mirror streams one after another, each sending
// the pictures of a clip, stamped as the clip runs.
class StreamingPhone {
public:
    ::testing::AssertionResult open(uint16_t port) {
        std::string error;
        control_ = mirror_sender::openMirrorSession({"127.0.0.1", port, {}}, "Lumacap,1", nextId_++, &error);
        if (!control_) return ::testing::AssertionFailure() << error;
        return ::testing::AssertionSuccess();
    }
    // A new stream of `clip` (after the first, set up anew), its codec data sent.
    ::testing::AssertionResult mirror(const mirror_sender::H264Clip& clip) {
        std::string error;
        if (sender_ && !control_->setupMirror(nextId_++, &error)) return ::testing::AssertionFailure() << error;
        sender_ = mirror_sender::VideoStreamSender::connect("127.0.0.1", uint16_t(control_->mirror.dataPort),
                                                            control_->keys());
        if (!sender_) return ::testing::AssertionFailure() << "no data connection";
        clip_ = &clip;
        if (!sender_->sendCodecData(clip.avcC, e2e::kStartUs)) return ::testing::AssertionFailure() << "codec data";
        return ::testing::AssertionSuccess();
    }
    // The clip's pictures [from, to) on the stream.
    ::testing::AssertionResult send(size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (!sender_->sendVideo(clip_->frames.at(i).units, e2e::kStartUs + i * 1000000 / 30))
                return ::testing::AssertionFailure() << "picture " << i;
        return ::testing::AssertionSuccess();
    }
    // The stream torn down, the control connection kept.
    ::testing::AssertionResult leave() {
        sender_->close();
        if (!control_->teardown()) return ::testing::AssertionFailure() << "teardown";
        return ::testing::AssertionSuccess();
    }

private:
    std::optional<mirror_sender::MirrorSession> control_;
    std::optional<mirror_sender::VideoStreamSender> sender_;
    const mirror_sender::H264Clip* clip_ = nullptr;
    uint64_t nextId_ = 77;
};

// The movie holds exactly `count` pictures of `clip`, from its first, as sent, and plays.
void expectPicturesOf(const QString& path, const mirror_sender::H264Clip& clip, int width, size_t count) {
    const Probe probe = probe_media(path.toStdString());
    ASSERT_TRUE(probe.opened);
    const ProbedStream* video = probe.find("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->width, width);
    const std::vector<const ProbedPacket*> pictures = e2e::packetsOf(probe, "video");
    ASSERT_EQ(pictures.size(), count);
    for (size_t i = 0; i < pictures.size(); ++i)
        EXPECT_EQ(pictures[i]->data, clip.frames[i].units) << "picture " << i << " differs from what was sent";
    EXPECT_EQ(video->decode_errors, 0);
    EXPECT_EQ(video->decoded_frames, video->packets);
}

// A recording that ended on the loss of the phone's stream: one notice, the stop asked for, and
// the recorder's end with what it said.
void expectEndedOnTheLoss(const Changes& changes, const std::vector<QString>& notices) {
    ASSERT_EQ(changes.size(), 4u);
    expectChanges({changes[0], changes[1], changes[2]},
                  {{State::starting, ""}, {State::recording, ""}, {State::stopping, ""}});
    EXPECT_EQ(changes[3].first, State::ended);
    EXPECT_EQ(notices, std::vector<QString>{"AirPlay interrupt"});
}

// A phone that mirrors a short stream, leaves and mirrors again before the recorder is set up
// (both told before the session runs): the session records the stream the phone mirrors, whole
// and as sent, and goes on while the phone mirrors; the loss of that stream ends it.
TEST_F(SessionControllerEndToEnd, APhoneThatMirrorsAgainBeforeTheRecorderIsSetUpIsRecordedFromItsNewStream) {
    const mirror_sender::H264Clip& first = receivertest::clip(320, 240, 30);
    const mirror_sender::H264Clip& second = receivertest::clip(640, 360, 30);
    lumacap::SessionServices with = services();
    auto receiver = std::make_shared<CountingReceiver>(with.receiver);
    with.receiver = receiver;
    start(ParameterType::record, "controller-mirrors-again", std::move(with));
    const uint16_t port = lumacap_test::receiverPort();
    ASSERT_NE(port, 0);

    // The GUI thread does not run until both streams are told.
    StreamingPhone phone;
    ASSERT_TRUE(phone.open(port));
    ASSERT_TRUE(phone.mirror(first));
    ASSERT_TRUE(phone.send(0, 12));
    ASSERT_TRUE(phone.leave());
    ASSERT_TRUE(phone.mirror(second));
    ASSERT_TRUE(phone.send(0, 10));
    ASSERT_TRUE(receivertest::eventually([&] { return receiver->started.load() == 2; }));
    EXPECT_EQ(session->state(), State::waitingForPhone);

    ASSERT_TRUE(
        spinUntil([&] { return session->state() != State::waitingForPhone && session->state() != State::starting; },
                  kPatienceMs));
    ASSERT_EQ(session->state(), State::recording);
    ASSERT_TRUE(phone.send(10, 20));
    spinFor(300);
    EXPECT_EQ(session->state(), State::recording) << "the phone mirrors";
    EXPECT_TRUE(notices.empty());

    ASSERT_TRUE(phone.leave());
    ASSERT_TRUE(ended());
    ASSERT_NO_FATAL_FAILURE(expectEndedOnTheLoss(changes, notices));
    expectPicturesOf(moviePath("controller-mirrors-again"), second, 640, 20);
}

// The recorder's stream, already gone when the recorder is set up (a short burst) or lost while
// it starts as the phone mirrors again: what it sent is recorded, as sent, a later stream is
// not, and its loss ends the run once the recorder records.
TEST_F(SessionControllerEndToEnd, TheRecordersStreamIsRecordedAndItsLossEndsTheRun) {
    enum class Road { goneBeforeTheSetUp, mirrorsAgainWhileTheRecorderStarts };
    const std::pair<const char*, Road> rows[] = {
        {"a burst gone before the recorder is set up", Road::goneBeforeTheSetUp},
        {"a phone that mirrors again while the recorder starts", Road::mirrorsAgainWhileTheRecorderStarts},
    };
    const mirror_sender::H264Clip& first = receivertest::clip(320, 240, 30);
    const mirror_sender::H264Clip& second = receivertest::clip(640, 360, 30);
    constexpr size_t kFirstPictures = 12;
    for (const auto& [name, road] : rows) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(afresh());
        start(ParameterType::record, "controller-recorders-stream");
        const uint16_t port = lumacap_test::receiverPort();
        ASSERT_NE(port, 0);

        StreamingPhone phone;
        ASSERT_TRUE(phone.open(port));
        ASSERT_TRUE(phone.mirror(first));
        ASSERT_TRUE(phone.send(0, kFirstPictures));
        bool mirroredAgain = false;
        if (road == Road::goneBeforeTheSetUp) {
            ASSERT_TRUE(phone.leave());
            ASSERT_TRUE(receivertest::eventually([] { return !AirManager::sharedInstance().isMirroring(); }));
        } else {
            QObject::connect(session.get(), &SessionController::recorderStateChanged, session.get(),
                             [&](RVRecorderState state) {
                                 if (state != RVRecorderStateStarting) return;
                                 mirroredAgain = phone.leave() && phone.mirror(second) && phone.send(0, 10);
                             });
        }
        ASSERT_TRUE(ended());
        if (road == Road::mirrorsAgainWhileTheRecorderStarts) {
            EXPECT_TRUE(mirroredAgain);
        }

        ASSERT_NO_FATAL_FAILURE(expectEndedOnTheLoss(changes, notices));
        expectPicturesOf(moviePath("controller-recorders-stream"), first, 320, kFirstPictures);
    }
}

}  // namespace
