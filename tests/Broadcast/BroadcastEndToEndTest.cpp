// A broadcast end to end: the session screen with the real receiver, recorder and live upload,
// the test peer mirroring, the service client asking the tests' HTTP server for the closest
// server (the fake ingest over TLS with a test CA), the app's delegate and desktop notifications
// on a notification server of the private bus, and the chat on the tests' realtime database.
#include <gtest/gtest.h>

#include <QPointer>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <cstdlib>
#include <thread>

#include "Lumacap/App/AppDelegate.h"
#include "FakeHttpServer.h"
#include "FakeNotificationServer.h"
#include "FakeRealtimeServer.h"
#include "Lumacap/Foundation/AccountStore.h"
#include "LumacapKit/Muxer/rlsp_internal.h"
#include "Platform/Core/AudioQueue.h"
#include "Platform/Desktop/RealtimeDatabase.h"
#include "Platform/Desktop/UserDefaults.h"
#include "QtTestWait.h"
#include "RavoAPI/RavoAPIClient.h"
#include "SessionEndToEnd.h"
#include "rlsp_test_server.h"

namespace {

using lumacap::AirManager;
using lumacap::BroadcastViewController;
using lumacap::ParameterType;
using lumacap_test::spinFor;
using lumacap_test::spinUntil;

constexpr int kFrames = 300;  // 10 s at 30 fps
const std::string kSecret = "realtime-secret";
const std::string kKey = "0123456789abcdef01234567";
const std::string kApiSecret = "0123456789abcdef0123456789abcdef";
const std::string kAccept = "application/vnd.ravo+json; version=2";

class BroadcastEndToEnd : public lumacap_test::SessionEndToEndFixture {
protected:
    BroadcastEndToEnd() : SessionEndToEndFixture(kFrames) {}

    static void TearDownTestSuite() { delegate.reset(); }

    static void SetUpTestSuite() {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        platform::setAudioInputSource(platform::AudioInputSource::testTone(440, 0.3));
    }

    void SetUp() override {
        ASSERT_TRUE(notifications.ok());
        ASSERT_TRUE(certificates.ok());
        rlsp::set_test_config({ingest.port(), ingestCerts.ca_file, std::chrono::milliseconds(10)});
        api().setHandler([](const testing_support::RecordedRequest& request) {
            if (request.target == "/servers/select/closest")
                return testing_support::FakeReply::json(
                    200, R"({"id":"s1","label":"Test","address":"rlsp://localhost/live?region=test"})");
            return testing_support::FakeReply::json(200, R"({"id":"b-7","username":"streamer"})");
        });
        ravo::RavoAPIClient::setupAPIKey(kKey, kApiSecret, api().origin(), kAccept, "Ravonet/Lumacap/");

        auto account = std::make_shared<ravo::Account>();
        account->id = "b-7";
        account->username = "streamer";
        account->authentication_token = "user-token";
        account->firebase_jwt = testing_support::makeRealtimeToken(kSecret, {{"uid", "b-7"}, {"username", "streamer"}});
        lumacap::AccountStore::saveAccount(account);
        platform::UserDefaults::standardUserDefaults().setObject(true, BroadcastViewController::MESSAGE_KEY);

        // One launch for the program, as in the app: a new delegate's network source would start
        // by not knowing whether the service is reachable.
        if (!delegate) {
            delegate = std::make_unique<lumacap::AppDelegate>();
            ASSERT_TRUE(delegate->didFinishLaunchingWithOptions());
        }
    }

    void TearDown() override {
        SessionEndToEndFixture::TearDown();
        platform::realtime::RealtimeDatabase::closeAll();
        lumacap::AccountStore::clearAccount();
        rlsp::set_test_config({});
    }

    // The app's services, the chat's database being the tests' one.
    lumacap::SessionServices services() {
        lumacap::SessionServices s = lumacap::SessionServices::standard();
        s.apiKey = [] { return kKey; };
        s.apiSecret = [] { return kApiSecret; };
        s.apiAccept = [] { return kAccept; };
        platform::realtime::DatabaseSettings database;
        database.url = QUrl(realtime.databaseUrl());
        database.caFile = QString::fromStdString(certificates.caFile());
        database.timing.reconnectMinMs = 50;
        s.broadcast.chat.makeRoom = [database] { return lumacap::makeRealtimeRoom(database); };
        return s;
    }

    void openBroadcast() {
        auto param = std::make_shared<lumacap::BroadcastParams>();
        param->title = "Friday chess";
        param->gameLabel = "Chess";
        param->gamePackageName = "org.example.chess";
        param->qualityValue = 480;
        auto made = std::make_unique<BroadcastViewController>(services());
        made->type = ParameterType::broadcast;
        made->param = param;
        open(std::move(made));
    }

    std::vector<lumacap_test::PostedNotification> posted(const QString& body) const {
        std::vector<lumacap_test::PostedNotification> found;
        for (const auto& p : notifications.posted())
            if (p.body == body) found.push_back(p);
        return found;
    }

    // The requests of this test to `target`.
    std::vector<testing_support::RecordedRequest> requests(const std::string& target) const {
        std::vector<testing_support::RecordedRequest> found;
        const auto all = api().requests();
        for (size_t i = requestsBefore; i < all.size(); ++i)
            if (all[i].target == target) found.push_back(all[i]);
        return found;
    }

    std::vector<std::string> roomTexts() const {
        std::vector<std::string> texts;
        const auto msgs = realtime.value("rooms/b-7/msgs");
        if (msgs.is_object())
            for (const auto& [key, m] : msgs.items())
                if (m.contains("text")) texts.push_back(m["text"].get<std::string>());
        return texts;
    }

    lumacap_test::FakeNotificationServer notifications{QStringLiteral("broadcast-e2e-notifications"),
                                                       {"body", "actions", "inline-reply"}};
    testing_support::TestCertificates certificates;
    testing_support::FakeRealtimeServer realtime{certificates.serverIdentity(), kSecret};
    // The service client's shared objects keep the address they were made with: one server for
    // the program.
    static testing_support::FakeHttpServer& api() {
        static testing_support::FakeHttpServer server{std::nullopt};
        return server;
    }
    rlsp_test::TestCerts ingestCerts;
    rlsp_test::TestServer ingest{ingestCerts.localhost_cert, ingestCerts.localhost_key};
    static inline std::unique_ptr<lumacap::AppDelegate> delegate;
    size_t requestsBefore = api().requests().size();
};

TEST_F(BroadcastEndToEnd, TheIngestGetsTheStreamAndTheChatGoesBothWays) {
    ingest.set_scripts({}, rlsp_test::Script{101, "0123456789abcdef01234567"});
    openBroadcast();
    e2e::Phone phone;
    ASSERT_NO_FATAL_FAILURE(mirrorUntilRecording(phone));
    ASSERT_EQ(requests("/servers/select/closest").size(), 1u);

    // The upgrade request carries the header block and the token.
    ASSERT_TRUE(spinUntil([&] { return !ingest.connections().empty() && ingest.connections()[0].frames.size() > 20; },
                          kPatienceMs));
    const rlsp_test::Connection first = ingest.connections()[0];
    EXPECT_EQ(first.sni, "localhost");
    EXPECT_EQ(first.header("X-Ravo-API-Key"), kKey);
    EXPECT_EQ(first.header("X-Ravo-API-Secret"), kApiSecret);
    EXPECT_EQ(first.header("X-Ravo-User-ID"), "b-7");
    EXPECT_EQ(first.header("X-Ravo-User-Token"), "user-token");
    const std::string line = first.request_line();
    const size_t token = line.find("&token=");
    ASSERT_NE(token, std::string::npos) << line;
    EXPECT_TRUE(line.starts_with("GET /live?region=test&token=")) << line;
    const std::string tokenText = line.substr(token + 7, line.find(' ', token) - token - 7);
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(tokenText), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(decoded);
    const auto metadata = nlohmann::json::parse(decoded.decoded.toStdString());
    EXPECT_EQ(metadata["title"], "Friday chess");
    EXPECT_EQ(metadata["app"]["label"], "Chess");

    // The share button once the live output has reported its session.
    ASSERT_TRUE(spinUntil([&] { return screen->rightBarItem() != nullptr; }, kPatienceMs));

    // A viewer writes in the room: one notification; the reply goes back to the room, the mute
    // to the service.
    ASSERT_TRUE(spinUntil([&] { return !realtime.value("rooms/b-7/presence").is_null(); }, kPatienceMs));
    spinFor(300);
    realtime.setValue("rooms/b-7/msgs/m1", {{"text", "hello"},
                                            {"type", "msg"},
                                            {"user_id", "u-42"},
                                            {"user_name", "viewer1"},
                                            {"created_at", 1700000000000}});
    ASSERT_TRUE(spinUntil([&] { return posted("viewer1 : hello").size() == 1; }, kPatienceMs));
    const auto chatNotification = posted("viewer1 : hello")[0];
    EXPECT_TRUE(chatNotification.actions.contains("MUTE_ACTION"));
    EXPECT_EQ(chatNotification.hints.value("suppress-sound"), true);
    notifications.emitNotificationReplied(chatNotification.id, "well done");
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto texts = roomTexts();
            return std::find(texts.begin(), texts.end(), "@viewer1 well done") != texts.end();
        },
        kPatienceMs));
    notifications.emitActionInvoked(chatNotification.id, "MUTE_ACTION");
    ASSERT_TRUE(spinUntil([&] { return requests("/users/b-7/roles").size() == 1; }, kPatienceMs));
    const auto mute = requests("/users/b-7/roles")[0];
    EXPECT_EQ(mute.method, "POST");
    EXPECT_EQ(nlohmann::json::parse(mute.body), (nlohmann::json{{"id", "u-42"}, {"role", "hater"}}));
    spinFor(300);
    EXPECT_EQ(posted("viewer1 : hello").size(), 1u);

    // The stop: the upload ends, the chat is left, the screen leaves.
    screen->findChild<QPushButton*>("stopButton")->click();
    ASSERT_TRUE(spinUntil([&] { return atRoot(); }, kPatienceMs));
    EXPECT_TRUE(spinUntil([&] { return realtime.value("rooms/b-7/presence").is_null(); }, kPatienceMs));
    EXPECT_FALSE(delegate->messageDelegate);
    phone.join();

    // What the ingest received is MPEG-TS that decodes.
    ASSERT_TRUE(spinUntil([&] { return ingest.connections()[0].closed; }, kPatienceMs));
    EXPECT_EQ(live_upload_fault(ingest.connections()[0].joined_payload(), 10), "");
}

// The ingest drops the upload once and takes the reconnect: the running view says the upload is
// down and then that it is back, and the broadcast goes on.
TEST_F(BroadcastEndToEnd, AnUploadDroppedOnceIsToldDownThenBack) {
    ingest.set_scripts({rlsp_test::Script{101, "0123456789abcdef01234567", {}, 40}},
                       rlsp_test::Script{101, "0123456789abcdef01234567"});
    openBroadcast();
    std::vector<std::pair<bool, QString>> changes;
    ASSERT_NE(screen->controller(), nullptr);
    QObject::connect(screen->controller(), &lumacap::SessionController::uploadConnectionChanged, screen,
                     [&changes](bool connected, const QString& reason) { changes.emplace_back(connected, reason); });
    e2e::Phone phone;
    ASSERT_NO_FATAL_FAILURE(mirrorUntilRecording(phone));
    ASSERT_TRUE(spinUntil([&] { return !changes.empty() && changes.back().first; }, kPatienceMs));
    ASSERT_GE(changes.size(), 2u);
    EXPECT_FALSE(changes[0].first);
    EXPECT_FALSE(changes[0].second.isEmpty());
    auto* note = screen->findChild<QLabel*>("uploadLabel");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), "The live upload is back.");
    EXPECT_TRUE(note->isVisibleTo(screen));
    EXPECT_EQ(screen->controller()->state(), lumacap::SessionController::State::recording);

    screen->findChild<QPushButton*>("stopButton")->click();
    ASSERT_TRUE(spinUntil([&] { return atRoot(); }, kPatienceMs));
    phone.join();
    EXPECT_TRUE(posted("Network connect error, please try again").empty());
    EXPECT_GE(ingest.connections().size(), 2u);
}

TEST_F(BroadcastEndToEnd, TheIngestDroppingTheUploadAndRefusingTheReconnectEndsCleanly) {
    ingest.set_scripts({rlsp_test::Script{101, "0123456789abcdef01234567", {}, 40}}, rlsp_test::Script{403});
    openBroadcast();
    QApplication::setActiveWindow(stack.get());  // the window in front: the notice shows in it too
    e2e::Phone phone;
    ASSERT_NO_FATAL_FAILURE(startMirroring(phone));
    ASSERT_TRUE(spinUntil([&] { return atRoot(); }, kPatienceMs));
    EXPECT_EQ(AirManager::sharedInstance().getAir(), nullptr);
    phone.join();
    spinFor(500);
    EXPECT_EQ(posted("Network connect error, please try again").size(), 1u);
    // The upload's end could not be written either: that failed stop is told too.
    EXPECT_EQ(posted("Record interrupt").size(), 1u);
    EXPECT_GE(ingest.connections().size(), 2u);
    EXPECT_FALSE(delegate->messageDelegate);
    // In the window, under the notice, the recorder's reason.
    QMessageBox* box = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (box = stack->findChild<QMessageBox*>("sessionNotice")) != nullptr; }));
    EXPECT_EQ(box->text(), "Network connect error, please try again");
    EXPECT_TRUE(box->informativeText().startsWith("The upload server refused the broadcast"))
        << box->informativeText().toStdString();
    EXPECT_TRUE(box->informativeText().endsWith("\n\nRecord interrupt\nThe live upload could not be ended properly."))
        << box->informativeText().toStdString();
}

}  // namespace
