// The chat service on our own realtime-database server over TLS: what a room reports, presence,
// sign-in and sending, leaving.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <variant>

#include "FakeRealtimeServer.h"
#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/RealtimeService.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "QtTestWait.h"

namespace {

using lumacap::AccountStore;
using lumacap::RealtimeService;
using lumacap_test::spinFor;
using lumacap_test::spinUntil;
using platform::realtime::Value;
using testing_support::FakeRealtimeServer;
using testing_support::makeRealtimeToken;
using Type = RealtimeService::CallbackType;

// The fake server and the token maker share this secret; a token signed with any other secret is
// refused. The room name is also the account id.
const std::string kSecret = "chat-secret";
const std::string kRoom = "5a1f00c0ffee";

// One recorded callback invocation: its kind, the room it named and the object passed.
struct Event {
    Type type;
    std::string room;
    RealtimeService::Object object;

    // Gives an empty string when the object is not a message or the message has no text.
    std::string text() const {
        const auto* msg = std::get_if<ravo::Msg>(&object);
        return msg && msg->text ? *msg->text : std::string();
    }
};

// Each test gets a fresh fake TLS server, a saved account whose token carries the claims below,
// and settings aimed at that server. The service is built lazily on first use, so a test can set
// the server clock first.
class Chat : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(certificates_.ok());
        server_ = std::make_unique<FakeRealtimeServer>(certificates_.serverIdentity(), kSecret);
        // Clears any account left by an earlier test before this one is saved.
        AccountStore::clearAccount();
        account_ = std::make_shared<ravo::Account>();
        account_->id = kRoom;
        account_->username = "caster";
        account_->display_name = "The Caster";
        account_->authentication_token = "api-token";
        // The web_url claim is not a URL; FirstMessageSignsInOnceLaterOnesWriteAtOnce expects it
        // to be left out of written messages.
        account_->firebase_jwt = makeRealtimeToken(kSecret, {{"uid", kRoom},
                                                             {"username", "caster"},
                                                             {"avatar_url", "https://cdn.example/a.png"},
                                                             {"web_url", "not a url"}});
        AccountStore::saveAccount(account_);
        settings_.url = QUrl(server_->databaseUrl());
        settings_.caFile = QString::fromStdString(certificates_.caFile());
        // A short reconnect delay lets the drop tests see the client return within their spin
        // limits.
        settings_.timing.reconnectMinMs = 50;
    }

    // The service is destroyed before the shared database connections are closed, and only then is
    // the account cleared.
    void TearDown() override {
        service_.reset();
        platform::realtime::RealtimeDatabase::closeAll();
        AccountStore::clearAccount();
    }

    RealtimeService& service() {
        if (!service_) service_ = std::make_unique<RealtimeService>(settings_);
        return *service_;
    }

    // The service never cancels a scheduled "connected": the callback holds what it writes to.
    RealtimeService::Callback recorder() {
        // Copying the shared_ptr keeps the vector alive after the fixture is gone. Every recorder
        // appends to the same vector.
        return [events = events_](Type type, const std::string& room, const RealtimeService::Object& object) {
            events->push_back({type, room, object});
        };
    }

    // Keeps only msgChanged events, in arrival order; other event kinds are skipped.
    std::vector<std::string> messageTexts() const {
        std::vector<std::string> texts;
        for (const auto& e : *events_)
            if (e.type == Type::msgChanged) texts.push_back(e.text());
        return texts;
    }

    // Joins and waits until the room's content is loaded and the presence entry written.
    void joinAndSettle(unsigned limit, const std::string& room = kRoom) {
        service().join(room, limit, recorder());
        ASSERT_TRUE(spinUntil([&] { return !server_->value("rooms/" + room + "/presence").is_null(); }));
        // The extra 100 ms lets pending events be delivered before the caller writes more.
        spinFor(100);
    }

    Value viewerMessage(const std::string& text, int64_t createdAt) const {
        return {
            {"text", text}, {"type", "msg"}, {"user_id", "v1"}, {"user_name", "viewer1"}, {"created_at", createdAt}};
    }

    testing_support::TestCertificates certificates_;
    std::unique_ptr<FakeRealtimeServer> server_;
    std::shared_ptr<ravo::Account> account_;
    platform::realtime::DatabaseSettings settings_;
    std::unique_ptr<RealtimeService> service_;
    std::shared_ptr<std::vector<Event>> events_ = std::make_shared<std::vector<Event>>();
};

// The room's messages before the join, the join limit, the messages added afterwards, and the
// texts expected in report order.
struct RoomScenario {
    const char* name;
    std::vector<std::pair<std::string, Value>> before;  // in the room before the join
    unsigned limit;
    std::vector<std::pair<std::string, Value>> after;  // added once joined
    std::vector<std::string> reported;
};

// A bare message with no user fields.
Value msg(const std::string& text, int64_t createdAt) {
    return {{"text", text}, {"created_at", createdAt}, {"type", "msg"}};
}

std::vector<std::pair<std::string, Value>> tenMessages() {
    std::vector<std::pair<std::string, Value>> out;
    // Worked example: i=1 gives key k1, text m7 and time 1007; i=3 gives k3, m1 and 1001. In key
    // order the texts run m0 m7 m4 m1 m8 m5 m2 m9 m6 m3, while in time order they run m0 to m9.
    for (int i = 0; i < 10; ++i)  // key order differs from time order
        out.emplace_back("k" + std::to_string(i), msg("m" + std::to_string((i * 7) % 10), 1000 + (i * 7) % 10));
    return out;
}

// Names each parameter by its scenario in gtest output.
void PrintTo(const RoomScenario& scenario, std::ostream* out) { *out << scenario.name; }

class ChatRooms : public Chat, public testing::WithParamInterface<RoomScenario> {};

TEST_P(ChatRooms, ReportWhatTheRoomShows) {
    const RoomScenario& scenario = GetParam();
    for (const auto& [key, value] : scenario.before) server_->setValue("rooms/" + kRoom + "/msgs/" + key, value);
    joinAndSettle(scenario.limit);
    for (const auto& [key, value] : scenario.after) server_->setValue("rooms/" + kRoom + "/msgs/" + key, value);
    // The test waits for at least the expected count, then spins 150 ms more so extra reports show
    // up before the exact comparison.
    ASSERT_TRUE(spinUntil([&] { return messageTexts().size() >= scenario.reported.size(); }));
    spinFor(150);
    EXPECT_EQ(messageTexts(), scenario.reported);
    for (const auto& e : *events_) EXPECT_EQ(e.room, kRoom);
}

// Limit 0 reports only messages written after the join. Limit 3 of ten reports the three latest by
// created_at, in time order (m7 m8 m9), not in key order. In the last scenario, of five entries
// only the one with non-empty string text is reported, even though it has no type.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, ChatRooms,
    testing::Values(RoomScenario{"LimitZeroOnAFullRoomReportsOnlyNewMessages",
                                 {{"a", msg("old1", 1)}, {"b", msg("old2", 2)}},
                                 0,
                                 {{"c", msg("new", 3)}},
                                 {"new"}},
                    RoomScenario{
                        "LimitZeroOnAnEmptyRoomReportsTheFirstMessage", {}, 0, {{"a", msg("first", 1)}}, {"first"}},
                    RoomScenario{"LimitThreeOfTenReportsTheLatestThreeThenNewOnes",
                                 tenMessages(),
                                 3,
                                 {{"z", msg("later", 5000)}},
                                 {"m7", "m8", "m9", "later"}},
                    RoomScenario{"EmptyTextIsNotReportedMissingTypeIs",
                                 {},
                                 0,
                                 {{"a", {{"text", ""}, {"type", "msg"}}},
                                  {"b", {{"text", "no type"}}},
                                  {"c", 5},
                                  {"d", {{"text", {{"not", "text"}}}}},
                                  {"e", {{"type", "gems"}}}},
                                 {"no type"}}),
    [](const testing::TestParamInfo<RoomScenario>& scenario) { return std::string(scenario.param.name); });

// The log shows each connection state. A single connected event with an empty string arrives no
// sooner than 2000 ms after the join and within 3500 ms of the presence entry appearing.
TEST_F(Chat, ConnectedFalseThenTrueGivesOneConnectedTwoSecondsLater) {
    testing::internal::CaptureStdout();
    QElapsedTimer clock;
    clock.start();
    service().join(kRoom, 0, recorder());
    qint64 connectedAt = -1;
    ASSERT_TRUE(spinUntil(
        [&] {
            if (connectedAt < 0 && !server_->value("rooms/" + kRoom + "/presence").is_null())
                connectedAt = clock.elapsed();  // the connection is up by now
            return !events_->empty();
        },
        4000));
    const qint64 firedAt = clock.elapsed();
    // The further 300 ms confirm that no second event follows.
    spinFor(300);
    const std::string out = testing::internal::GetCapturedStdout();
    const auto& events = *events_;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, Type::connected);
    EXPECT_EQ(events[0].room, kRoom);
    ASSERT_TRUE(std::holds_alternative<std::string>(events[0].object));
    EXPECT_EQ(std::get<std::string>(events[0].object), "");
    EXPECT_GE(firedAt, 2000);
    EXPECT_LE(firedAt - connectedAt, 3500);
    EXPECT_EQ(out, "Not connected\nConnected\n");
}

TEST_F(Chat, FirstMessageSignsInOnceLaterOnesWriteAtOnce) {
    // A fixed server clock makes created_at predictable in the written message.
    server_->setClock(1700000000123);
    joinAndSettle(0);
    std::vector<std::optional<platform::realtime::DatabaseError>> completions;
    auto completion = [&](const auto& error) { completions.push_back(error); };
    service().sendMessage("one", *account_, completion);
    service().sendMessage("two", *account_, completion);  // while the sign-in is under way
    ASSERT_TRUE(spinUntil([&] { return completions.size() == 2; }));
    EXPECT_TRUE(service().hasAuth);
    service().sendMessage("three", *account_, completion);
    ASSERT_TRUE(spinUntil([&] { return completions.size() == 3 && messageTexts().size() == 3; }));
    for (const auto& c : completions) EXPECT_FALSE(c.has_value());
    // Both early messages were carried by a single sign-in request.
    EXPECT_EQ(server_->requests("auth").size(), 1u);
    EXPECT_EQ(messageTexts(), (std::vector<std::string>{"one", "two", "three"})) << "own messages come back";

    const Value msgs = server_->value("rooms/" + kRoom + "/msgs");
    ASSERT_EQ(msgs.size(), 3u);
    // The test takes the first child in key order to be the message "one".
    const Value written = msgs.begin().value();
    // created_at is the server's clock, not the client's. The name, display name and avatar come
    // from the account and token claims, and a web URL key is absent.
    EXPECT_EQ(written, (Value{{"text", "one"},
                              {"platform", "iOS"},
                              {"user_id", kRoom},
                              {"user_name", "caster"},
                              {"user_display_name", "The Caster"},
                              {"user_avatar_url", "https://cdn.example/a.png"},
                              {"type", "msg"},
                              {"created_at", 1700000000123}}))
        << "the server's time; no web URL from a claim that is none";
}

// Both messages waiting on the one refused sign-in fail with invalid_token. The next message makes
// a second auth request, hasAuth stays false, nothing lands under msgs, and the only "p" request
// is the presence write.
TEST_F(Chat, RejectedTokenWritesNothingAndTellsEachWaitingMessage) {
    joinAndSettle(0);
    ravo::Account stranger = *account_;
    stranger.firebase_jwt = makeRealtimeToken("not the server's secret", {{"uid", kRoom}});
    std::vector<std::string> failures;
    auto completion = [&](const std::optional<platform::realtime::DatabaseError>& error) {
        failures.push_back(error ? error->code : "no error");
    };
    service().sendMessage("hello", stranger, completion);
    service().sendMessage("waits for the same sign-in", stranger, completion);
    ASSERT_TRUE(spinUntil([&] { return failures.size() == 2; }));
    service().sendMessage("again", stranger, completion);
    ASSERT_TRUE(spinUntil([&] { return failures.size() == 3; }));
    EXPECT_EQ(server_->requests("auth").size(), 2u) << "the next message tries again";
    EXPECT_EQ(failures, (std::vector<std::string>{"invalid_token", "invalid_token", "invalid_token"}));
    EXPECT_FALSE(service().hasAuth);
    EXPECT_TRUE(server_->value("rooms/" + kRoom + "/msgs").is_null());
    EXPECT_TRUE(server_->requests("p").size() == 1) << "only the presence entry was written";
}

// The first message's completion must never fire, not even when the later sign-in succeeds. Only
// the second message completes and is reported.
TEST_F(Chat, ASignInEndedByLeaveDoesNotAnswerTheNextOne) {
    joinAndSettle(0);
    int completions = 0;
    service().sendMessage("dropped", *account_, [&](const auto&) { ++completions; });
    service().leave();  // before the server answers
    service().join(kRoom, 0, recorder());
    service().sendMessage("sent", *account_, [&](const auto&) { ++completions; });
    ASSERT_TRUE(spinUntil([&] { return completions == 1; }));
    spinFor(150);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(messageTexts(), (std::vector<std::string>{"sent"}));
}

// The presence entry is a single child holding the room, the user id and the names. Leaving logs a
// line, clears the auth flag and all three references, and removes the entry on the server.
TEST_F(Chat, PresenceEntryLivesFromJoinToLeave) {
    joinAndSettle(0);
    const Value presence = server_->value("rooms/" + kRoom + "/presence");
    ASSERT_EQ(presence.size(), 1u);
    EXPECT_EQ(
        presence.begin().value(),
        (Value{{"room", kRoom}, {"user_id", kRoom}, {"user_name", "caster"}, {"user_display_name", "The Caster"}}));
    service().sendMessage("hi", *account_);
    ASSERT_TRUE(spinUntil([&] { return messageTexts().size() == 1; }));

    testing::internal::CaptureStdout();
    service().leave();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "leave....\n");
    EXPECT_FALSE(service().hasAuth);
    EXPECT_FALSE(service().msgRef || service().presenceListRef || service().presenceRef);
    ASSERT_TRUE(spinUntil([&] { return server_->value("rooms/" + kRoom + "/presence").is_null(); }));
    server_->setValue("rooms/" + kRoom + "/msgs/after", msg("after leave", 9));
    const size_t authBefore = server_->requests("auth").size();
    service().sendMessage("not sent", *account_);
    spinFor(300);
    EXPECT_EQ(messageTexts().size(), 1u);
    EXPECT_EQ(server_->requests("auth").size(), authBefore);
    // Worked count: "hi" plus the test's own "after" write make 2, so "not sent" was never
    // written.
    EXPECT_EQ(server_->value("rooms/" + kRoom + "/msgs").size(), 2u);
}

TEST_F(Chat, TheServerRemovesThePresenceEntryWhenTheConnectionDrops) {
    joinAndSettle(0);
    // The fake removes the presence entry at once, so it can be checked without waiting.
    server_->dropConnections();
    EXPECT_TRUE(server_->value("rooms/" + kRoom + "/presence").is_null());
    // The room keeps reporting once the client is back.
    ASSERT_TRUE(spinUntil([&] { return server_->openConnections() == 1 && server_->requests("q").size() >= 2; }));
    spinFor(100);
    server_->setValue("rooms/" + kRoom + "/msgs/x", msg("back", 5));
    ASSERT_TRUE(spinUntil([&] { return messageTexts().size() == 1; }));
}

// The server removes the entry with the connection, as when it restarts: the client writes it
// again once back, with its removal on disconnect.
TEST_F(Chat, PresenceIsWrittenAgainWhenTheConnectionIsBack) {
    joinAndSettle(0);
    const Value entry = server_->value("rooms/" + kRoom + "/presence");
    // Two drops in a row, each followed by a reconnection.
    for (int drop = 0; drop < 2; ++drop) {
        server_->dropConnections();
        EXPECT_TRUE(server_->value("rooms/" + kRoom + "/presence").is_null());
        ASSERT_TRUE(spinUntil([&] { return !server_->value("rooms/" + kRoom + "/presence").is_null(); }));
        // The entry written again equals the original.
        EXPECT_EQ(server_->value("rooms/" + kRoom + "/presence"), entry);
        // The disconnect count returns to one each time, so removals are re-registered, not piled
        // up.
        ASSERT_TRUE(spinUntil([&] { return server_->onDisconnectCount() == 1; }));
    }
}

// Each broadcast joins its room on the same connection: a room left holds no removal there.
TEST_F(Chat, LeavingARoomCancelsItsRemovalOnDisconnect) {
    // Three joins make three "o" requests, yet only one removal stays registered. Leaving cancels
    // it while the single connection stays open.
    for (const std::string room : {"room-a", "room-b", "room-c"})
        joinAndSettle(0, room);  // each join leaves the room before
    ASSERT_TRUE(spinUntil([&] { return server_->requests("o").size() == 3; }));
    EXPECT_EQ(server_->onDisconnectCount(), 1u);
    service().leave();
    ASSERT_TRUE(spinUntil([&] { return server_->onDisconnectCount() == 0; }));
    EXPECT_EQ(server_->openConnections(), 1u);
}

TEST_F(Chat, JoiningAgainLeavesTheEarlierRoom) {
    joinAndSettle(0);
    joinAndSettle(0, "other-room");
    // Joining the second room has removed the presence entry from the first.
    EXPECT_TRUE(server_->value("rooms/" + kRoom + "/presence").is_null());
    server_->setValue("rooms/" + kRoom + "/msgs/x", msg("earlier room", 1));
    server_->setValue("rooms/other-room/msgs/y", msg("this room", 2));
    ASSERT_TRUE(spinUntil([&] { return messageTexts().size() == 1; }));
    spinFor(150);
    // A message in the room left earlier is never reported.
    EXPECT_EQ(messageTexts(), (std::vector<std::string>{"this room"}));
}

// Without a join, neither send call completes nor reaches the server, and leave changes nothing. A
// room name containing a slash leaves no message reference.
TEST_F(Chat, NothingIsSentOutsideARoom) {
    int completions = 0;
    service().sendMessage("hello", *account_, [&](const auto&) { ++completions; });
    service().send("hello", *account_, [&](const auto&) { ++completions; });
    service().leave();  // never joined: changes nothing
    service().join("bad/room", 0, recorder());
    EXPECT_FALSE(service().msgRef.has_value());
    spinFor(200);
    EXPECT_EQ(completions, 0);
    EXPECT_TRUE(server_->requests().empty());
}

// The configuration is global: it is set just before construction and cleared at once afterwards.
// The URL check after clearing shows the service kept the value it read when built.
TEST(ChatService, TakesTheDatabaseFromTheServiceConfiguration) {
    lumacap::ServiceConfiguration configuration;
    configuration.databaseURL = "https://chat.r.example";
    configuration.identityEndpoint = "https://id.r.example/signIn?key=k";
    lumacap::setServiceConfiguration(configuration);
    RealtimeService service;
    lumacap::setServiceConfiguration(std::nullopt);
    EXPECT_EQ(service.DATABASE_URL, QStringLiteral("https://chat.r.example"));
    EXPECT_EQ(service.DATABASE_ROOMS, "rooms");
    EXPECT_EQ(service.DATABASE_CHILD_MSGS, "msgs");
    EXPECT_EQ(service.DATABASE_CHILD_PRESENCE, "presence");
    EXPECT_EQ(service.DATABASE_CHILD_LIVE_STATUS, "live/status");
    EXPECT_FALSE(service.hasAuth || service.msgRef || service.presenceRef || service.presenceListRef);
}

// The display name is unset, so its key is absent rather than empty or null.
TEST(ChatService, PresenceOfAnAccountLeavesAbsentValuesOut) {
    ravo::Account account;
    account.id = "id1";
    account.username = "ann";
    EXPECT_EQ(lumacap::presenceWithAccount(account).toDictionary(),
              (Value{{"room", "id1"}, {"user_id", "id1"}, {"user_name", "ann"}}));
}

}  // namespace
