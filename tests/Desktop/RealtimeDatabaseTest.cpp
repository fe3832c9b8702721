// The realtime-database client against real peers: the npm "firebase-server" package under
// Node.js, and our own server for what that one lacks (last-N queries, on-disconnect operations,
// host changes, dropped connections, split frames). All over TLS with a test CA.
#include <gtest/gtest.h>

#include <QNetworkProxy>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "FakeHttpServer.h"
#include "FakeRealtimeServer.h"
#include "NodePeer.h"
#include "QtLogCapture.h"
#include "Platform/Desktop/RealtimeDatabase.h"
#include "QtTestWait.h"
#include "TunnelProxy.h"

namespace {

using namespace platform::realtime;
using lumacap_test::spinFor;
using lumacap_test::spinUntil;
using testing_support::FakeRealtimeServer;
using testing_support::makeRealtimeToken;

// Signs the tokens both servers accept; a token signed with any other secret is refused.
const std::string kSecret = "test-secret";

TEST(RealtimeTree, KeysSortAsTheDatabaseSortsThem)
{
    // Integer-looking keys come first in numeric order, then the rest as text: 007 has a leading
    // zero and 2147483648 exceeds a 32-bit int, so both sort as strings, ahead of a, b and ba.
    const std::vector<std::string> sorted = {"-5", "2", "10", "2147483647", "007", "2147483648", "a", "b", "ba"};
    // Each adjacent pair is checked both ways, so keyLess must be strict and agree with the list.
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
        EXPECT_TRUE(keyLess(sorted[i], sorted[i + 1])) << sorted[i] << " < " << sorted[i + 1];
        EXPECT_FALSE(keyLess(sorted[i + 1], sorted[i])) << sorted[i + 1] << " !< " << sorted[i];
    }
}

TEST(RealtimeTree, GeneratedKeysAreUniqueAndInTheOrderMade)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 2000; ++i)
        keys.push_back(generateKey(1700000000000 + i / 500));  // many keys per millisecond
    std::set<std::string> unique(keys.begin(), keys.end());
    EXPECT_EQ(unique.size(), keys.size());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys[0].size(), 20u);
    EXPECT_LT(generateKey(1700000000000), generateKey(1800000000000));
}

TEST(RealtimeTree, PathsWritesAndQueryWindows)
{
    Value tree;
    setAt(tree, Path("/a/b/c"), 1);
    // A slash in a merge key writes a deeper path: b/d lands beside the existing c instead of
    // replacing b.
    mergeAt(tree, Path("a"), Value{{"b/d", 2}, {"e", 3}});
    EXPECT_EQ(tree, (Value{{"a", {{"b", {{"c", 1}, {"d", 2}}}, {"e", 3}}}}));
    // Writing a null value deletes, and a parent left with no children goes too, so a/b vanishes
    // once c and d are gone.
    setAt(tree, Path("a/b/c"), Value());
    setAt(tree, Path("a/b/d"), Value());
    EXPECT_EQ(tree, (Value{{"a", {{"e", 3}}}})) << "emptied parents go";
    // An array becomes an object keyed by index with null entries dropped: [1, null, 3] gives keys
    // 0 and 2.
    EXPECT_EQ(normalized(Value::array({1, nullptr, 3})), (Value{{"0", 1}, {"2", 3}}));

    const Value msgs{{"k1", {{"created_at", 30}}},
                     {"k2", {{"created_at", 10}}},
                     {"k3", {{"created_at", 20}}},
                     {"k4", {{"text", "no time"}}}};
    // Worked case for the last two by created_at: k2 at 10, k3 at 20 and k1 at 30 give the window
    // k3, k1 in ascending order, and k4, which lacks created_at, falls outside it.
    QueryParams query{"created_at", 2};
    std::vector<std::string> keys;
    for (const auto& [key, child] : queryChildren(msgs, query))
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"k3", "k1"}));
    // The query's wire form must read back as the same query.
    EXPECT_EQ(QueryParams::fromWire(query.wireObject()), query);
    // The server timestamp placeholder is replaced by the given time, 42 here, and other values
    // are left alone.
    EXPECT_EQ(resolvedServerValues(Value{{"a", serverTimestamp()}, {"b", 1}}, 42), (Value{{"a", 42}, {"b", 1}}));
}

TEST(RealtimeEndpoint, OnlyHttpsExceptOnLoopback)
{
    struct Case {
        const char* url;
        bool usable;
        bool secure;
        const char* host;
        const char* ns;
    };
    // https is accepted for any host, http only for loopback; the namespace comes from ?ns= when
    // given and from the first host label otherwise, and host keeps the port.
    const Case cases[] = {
        {"https://chat-1.example.net", true, true, "chat-1.example.net", "chat-1"},
        {"https://db.example.net/?ns=other", true, true, "db.example.net", "other"},
        {"http://127.0.0.1:9000/?ns=local", true, false, "127.0.0.1:9000", "local"},
        {"http://localhost:9000", true, false, "localhost:9000", "localhost"},
        {"http://chat-1.example.net", false, false, "", ""},
        {"ftp://chat-1.example.net", false, false, "", ""},
        {"not a url", false, false, "", ""},
    };
    for (const auto& c : cases) {
        QString error;
        auto endpoint = Endpoint::fromDatabaseUrl(QUrl(QString::fromLatin1(c.url)), &error);
        ASSERT_EQ(endpoint.has_value(), c.usable) << c.url;
        if (!endpoint) {
            // A refused URL must also explain itself through error.
            EXPECT_FALSE(error.isEmpty()) << c.url;
            continue;
        }
        EXPECT_EQ(endpoint->secure, c.secure) << c.url;
        EXPECT_EQ(endpoint->host.toStdString(), c.host) << c.url;
        EXPECT_EQ(endpoint->ns.toStdString(), c.ns) << c.url;
    }
}

TEST(RealtimeEndpoint, FollowsAServerOnlyInsideTheConfiguredDomain)
{
    struct Case {
        const char* configured;
        const char* announced;
        bool followed;
    };
    // The announced host must fall inside the configured host's domain, compared without case and
    // with any port; a public or listed private suffix alone is no such domain. Anything carrying
    // user info, a path, a scheme, a query, or nothing at all, is refused outright.
    const Case cases[] = {
        {"chat.example.net", "s-usc1-7.example.net", true},
        {"chat.example.net", "example.net", true},
        {"chat.example.net", "a.b.example.net:8443", true},
        {"chat.example.net", "CHAT.example.net:443", true},
        {"chat.example.co.uk", "s1.example.co.uk", true},
        {"127.0.0.1:9000", "127.0.0.1:9001", true},
        {"localhost:9000", "127.0.0.1:9001", true},
        {"chat.example.net", "evil.net", false},
        {"chat.example.net", "example.net.evil.net", false},
        {"chat.example.net", "badexample.net", false},
        {"chat.example.co.uk", "other.co.uk", false},     // a public suffix is no domain of ours
        {"a.github.io", "b.github.io", false},            // nor a listed private one
        {"chat.lumacap.test", "s-2.lumacap.test", true},  // an unlisted top level: one label is a suffix
        {"chat.lumacap.test", "elsewhere.test", false},
        {"chat.example.net", "127.0.0.1:9000", false},  // loopback only from loopback
        {"chat.example.net", "localhost", false},
        {"10.0.0.1", "10.0.0.2", false},  // an address only to itself
        {"chat.example.net", "user@s1.example.net", false},
        {"chat.example.net", "s1.example.net/path", false},
        {"chat.example.net", "ws://s1.example.net", false},
        {"chat.example.net", "s1.example.net?x=1", false},
        {"chat.example.net", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mayMoveTo(QString::fromLatin1(c.configured), QString::fromLatin1(c.announced)), c.followed)
            << c.configured << " -> " << c.announced;
}

// Collects what observers report.
struct Recorder {
    std::vector<DataSnapshot> added;
    std::vector<Value> values;
    std::vector<std::string> order;  // "added:<key>" and "value"

    SnapshotHandler onAdded()
    {
        return [this](const DataSnapshot& s) {
            added.push_back(s);
            order.push_back("added:" + s.key);
        };
    }
    SnapshotHandler onValue()
    {
        return [this](const DataSnapshot& s) {
            values.push_back(s.value);
            order.push_back("value");
        };
    }
    std::vector<std::string> addedKeys() const
    {
        std::vector<std::string> keys;
        for (const auto& s : added)
            keys.push_back(s.key);
        return keys;
    }
};

class RealtimeClient : public testing::Test {
protected:
    // Every test ends all database connections, so none carries callbacks or state into the next
    // test.
    void TearDown() override { RealtimeDatabase::closeAll(); }

    DatabaseReference rootFor(const QString& url, QUrl identity = {}, ConnectionTiming timing = {})
    {
        DatabaseSettings settings;
        settings.url = QUrl(url);
        settings.identityEndpoint = std::move(identity);
        // Trusting the test CA is what lets the client accept the servers' certificates.
        settings.caFile = QString::fromStdString(certificates_.caFile());
        // Reconnects may start after 50 ms so tests that drop connections do not wait long; the
        // other timing fields passed in are kept.
        timing.reconnectMinMs = 50;
        settings.timing = timing;
        QString error;
        auto root = RealtimeDatabase::rootReference(settings, &error);
        EXPECT_TRUE(root) << error.toStdString();
        return *root;
    }

    // A connection starts with the first listen or write.
    bool waitConnected(const DatabaseReference& root, bool connected = true)
    {
        // Starts from the opposite state so an actual report of the wanted state is needed; the
        // observer is removed before returning so later steps see no extra handler.
        bool now = !connected;
        auto handle = root.child(".info/connected").observeValue([&](const DataSnapshot& s) { now = s.value == true; });
        const bool ok = spinUntil([&] { return now == connected; });
        root.removeObserver(handle);
        return ok;
    }

    // Host names for the tests that reach servers by name, through a tunnelling proxy.
    testing_support::TestCertificates certificates_{{"chat.lumacap.test", "s-2.lumacap.test", "sink.elsewhere.test"}};
};

// --- the outside server (npm "firebase-server") ---

class OutsideServer : public RealtimeClient {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(certificates_.ok());
        const auto identity = certificates_.serverIdentity();
        // Runs the outside server under Node.js with the test certificate, its key and the shared
        // secret; it listens over TLS on loopback.
        peer_ = std::make_unique<lumacap_test::NodePeer>(
            QStringLiteral("firebase-server"), QStringLiteral("firebase-server-peer.js"),
            QStringList{QString::fromStdString(identity.certificateFile), QString::fromStdString(identity.keyFile),
                        QString::fromStdString(kSecret)});
        ASSERT_TRUE(peer_->ok()) << peer_->error().toStdString();
        url_ = QStringLiteral("https://127.0.0.1:%1/?ns=lumacap").arg(peer_->port());
    }

    std::unique_ptr<lumacap_test::NodePeer> peer_;
    QString url_;
};

TEST_F(OutsideServer, ListensPutsMergesAndServerTimeStamps)
{
    DatabaseReference root = rootFor(url_);
    DatabaseReference msgs = root.child("rooms/r1/msgs");
    Recorder seen;
    msgs.observeChildAdded(seen.onAdded());
    msgs.observeValue(seen.onValue());
    // Observing is what opens the connection; the first value event reports the still empty room
    // as null.
    ASSERT_TRUE(waitConnected(root));
    ASSERT_TRUE(spinUntil([&] { return seen.values.size() == 1; }));
    EXPECT_TRUE(seen.values[0].is_null()) << "an empty room has no value";

    // The stamp comes from the server's clock, so it is checked against this client's with 5 s of
    // slack either way.
    const int64_t before = QDateTime::currentMSecsSinceEpoch();
    // Outer optional: the callback ran; inner: the error it reported, empty on success.
    std::optional<std::optional<DatabaseError>> putResult;
    DatabaseReference first = msgs.childByAutoId();
    first.setValue(Value{{"text", "hello"}, {"created_at", serverTimestamp()}},
                   [&](const std::optional<DatabaseError>& e, const DatabaseReference& ref) {
                       putResult = e;
                       EXPECT_EQ(ref.key(), first.key());
                   });
    ASSERT_TRUE(spinUntil([&] { return putResult.has_value() && seen.added.size() == 1; }));
    EXPECT_FALSE(putResult->has_value());
    EXPECT_EQ(seen.added[0].key, first.key());
    EXPECT_EQ(seen.added[0].value["text"], "hello");
    ASSERT_TRUE(seen.added[0].value["created_at"].is_number()) << seen.added[0].value.dump();
    const int64_t stamp = seen.added[0].value["created_at"].get<int64_t>();
    EXPECT_GE(stamp, before - 5000);
    EXPECT_LE(stamp, QDateTime::currentMSecsSinceEpoch() + 5000);

    bool merged = false;
    // extra/deep is written as a nested path, as the expected value shows.
    first.updateChildValues(Value{{"type", "msg"}, {"extra/deep", 1}},
                            [&](const std::optional<DatabaseError>& e, const DatabaseReference&) { merged = !e; });
    // Waits on both the completion and the value event, since either can come first.
    ASSERT_TRUE(spinUntil([&] { return merged && seen.values.back()[first.key()].contains("type"); }));
    EXPECT_EQ(seen.values.back()[first.key()],
              (Value{{"text", "hello"}, {"created_at", stamp}, {"type", "msg"}, {"extra", {{"deep", 1}}}}));
    EXPECT_EQ(seen.added.size(), 1u) << "a changed child is not added again";

    // Another client's write reaches this one.
    DatabaseReference second = msgs.childByAutoId();
    second.setValue(Value{{"text", "again"}});
    ASSERT_TRUE(spinUntil([&] { return seen.added.size() == 2; }));
    // Children are reported in the order their generated keys sort, which is the order they were
    // made.
    EXPECT_EQ(seen.addedKeys(), (std::vector<std::string>{first.key(), second.key()}));
}

TEST_F(OutsideServer, SignsInWithItsTokensAndRefusesOthers)
{
    DatabaseReference root = rootFor(url_);
    const Value claims{{"uid", "u1"}, {"username", "alice"}, {"avatar_url", "https://a.example/p.png"}};
    struct Case {
        std::string token;
        bool accepted;
    };
    const Case cases[] = {{makeRealtimeToken(kSecret, claims), true},
                          {makeRealtimeToken("another secret", claims), false},
                          {"not-a-token", false}};
    for (const auto& c : cases) {
        std::optional<std::pair<std::optional<DatabaseError>, std::optional<AuthData>>> result;
        // The callback gives the error and the signed-in data; the rows expect exactly one of the
        // two to be set.
        root.authWithCustomToken(c.token, [&](const auto& error, const auto& auth) { result.emplace(error, auth); });
        ASSERT_TRUE(spinUntil([&] { return result.has_value(); })) << c.token;
        EXPECT_EQ(!result->first.has_value(), c.accepted) << c.token;
        EXPECT_EQ(result->second.has_value(), c.accepted) << c.token;
        // A refused token also clears the sign-in an earlier accepted token made, since the
        // accepted row runs first.
        EXPECT_EQ(root.authData().has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(result->second->uid, "u1");
            EXPECT_EQ(result->second->payload, claims);
        } else {
            EXPECT_EQ(result->first->code, "invalid_token");
        }
    }
    root.authWithCustomToken(makeRealtimeToken(kSecret, claims), [](const auto&, const auto&) {});
    ASSERT_TRUE(spinUntil([&] { return root.authData().has_value(); }));
    // Signing out takes effect at once, with no round trip awaited.
    root.unauth();
    EXPECT_FALSE(root.authData().has_value());
}

// --- our own server ---

class OwnServer : public RealtimeClient {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(certificates_.ok());
        // The fake server runs on this thread's event loop, so it answers only while a test spins;
        // a positive port shows it is listening.
        server_ = std::make_unique<FakeRealtimeServer>(certificates_.serverIdentity(), kSecret);
        ASSERT_GT(server_->port(), 0);
    }

    std::unique_ptr<FakeRealtimeServer> server_;
};

// Our server speaks the protocol as the official JavaScript client expects.
TEST_F(OwnServer, TheOfficialClientWorksWithIt)
{
    QString error;
    ASSERT_TRUE(lumacap_test::NodePeer::install(QStringLiteral("firebase-js"), &error)) << error.toStdString();
    QProcess node;
    QProcessEnvironment env = lumacap_test::NodePeer::environment(QStringLiteral("firebase-js"));
    // NODE_EXTRA_CA_CERTS makes Node.js trust the test CA in addition to its built-in roots.
    env.insert(QStringLiteral("NODE_EXTRA_CA_CERTS"), QString::fromStdString(certificates_.caFile()));
    node.setProcessEnvironment(env);
    // Merged output so a failure message shows everything the script printed.
    node.setProcessChannelMode(QProcess::MergedChannels);
    node.start(QStringLiteral("node"), {lumacap_test::NodePeer::scriptPath(QStringLiteral("official-client-check.js")),
                                        server_->databaseUrl()});
    // The server answers on this thread's event loop while the client runs.
    ASSERT_TRUE(spinUntil([&] { return node.state() == QProcess::NotRunning; }, 30000));
    const QString output = QString::fromLocal8Bit(node.readAll());
    EXPECT_EQ(node.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("ok"))) << output.toStdString();
    // After the script exits, nothing of the check's presence entry may remain on the server.
    EXPECT_TRUE(server_->value("rooms/check/presence").is_null());
}

TEST_F(OwnServer, LastNOrderedByAChildThenNewOnes)
{
    // created_at = (i * 7) % 10 gives k0 0, k1 7, k2 4, k3 1, k4 8, k5 5, k6 2, k7 9, k8 6, k9 3,
    // so the three latest are k1, k4 and k7.
    for (int i = 0; i < 10; ++i)  // keys in one order, times in another
        server_->setValue("rooms/r/msgs/k" + std::to_string(i), Value{{"created_at", (i * 7) % 10}, {"n", i}});
    DatabaseReference msgs = rootFor(server_->databaseUrl()).child("rooms/r/msgs");
    Recorder seen;
    msgs.queryOrderedByChild("created_at").queryLimitedToLast(3).observeChildAdded(seen.onAdded());
    ASSERT_TRUE(spinUntil([&] { return seen.added.size() == 3; }));
    EXPECT_EQ(seen.addedKeys(), (std::vector<std::string>{"k1", "k4", "k7"}));  // times 7, 8, 9
    // The query travels with the single listen request, its limit of 3 included.
    const auto listens = server_->requests("q");
    ASSERT_EQ(listens.size(), 1u);
    EXPECT_EQ(listens[0].body["q"], (Value{{"i", "created_at"}, {"l", 3}, {"vf", "r"}}));

    // created_at 100 is now the latest, so the new child enters the window and is reported once.
    server_->setValue("rooms/r/msgs/new", Value{{"created_at", 100}});
    ASSERT_TRUE(spinUntil([&] { return seen.added.size() == 4; }));
    EXPECT_EQ(seen.added[3].key, "new");
    spinFor(100);
    EXPECT_EQ(seen.added.size(), 4u);

    msgs.removeAllObservers();
    // The removal sends the n request once; after it, writes reach no handler.
    ASSERT_TRUE(spinUntil([&] { return server_->requests("n").size() == 1; }))
        << "the reference's removal ends its queries";
    server_->setValue("rooms/r/msgs/later", Value{{"created_at", 200}});
    spinFor(100);
    EXPECT_EQ(seen.added.size(), 4u);
}

// A server that sends each new child of a limited query on its own, as a flood: the client
// keeps the window only, and reports each child that enters it.
TEST_F(OwnServer, ALimitedQueryHoldsItsWindowOnly)
{
    DatabaseReference msgs = rootFor(server_->databaseUrl()).child("rooms/r/msgs");
    const DatabaseQuery lastThree = msgs.queryOrderedByChild("created_at").queryLimitedToLast(3);
    Recorder seen;
    lastThree.observeChildAdded(seen.onAdded());
    // The listen is in place and the query's cache is still empty before the flood starts.
    ASSERT_TRUE(spinUntil([&] { return server_->requests("q").size() == 1 && lastThree.cachedChildCount() == 0; }));
    ASSERT_TRUE(spinUntil([&] { return server_->openConnections() == 1; }));
    // Every flooded update carries the listen's tag, so the client applies it to this query.
    const int64_t tag = server_->requests("q")[0].body["t"].get<int64_t>();
    std::vector<std::string> frames;
    // Each child has a later created_at than all before it, so each enters the window as the
    // newest and pushes the oldest out: 500 adds, 3 children kept.
    for (int i = 0; i < 500; ++i) {
        const Value body{{"p", "rooms/r/msgs/k" + std::to_string(1000 + i)},
                         {"d", {{"text", "m" + std::to_string(i)}, {"created_at", 1000 + i}}},
                         {"t", tag}};
        frames.push_back(Value{{"t", "d"}, {"d", {{"a", "d"}, {"b", body}}}}.dump());
    }
    server_->sendRaw(frames);
    ASSERT_TRUE(spinUntil([&] { return seen.added.size() == 500; }));
    EXPECT_EQ(seen.added.back().key, "k1499");
    EXPECT_EQ(lastThree.cachedChildCount(), 3u);
}

TEST_F(OwnServer, ChildrenPresentComeBeforeTheValueOfTheSameContent)
{
    server_->setValue("room/a", 1);
    server_->setValue("room/b", 2);
    DatabaseReference room = rootFor(server_->databaseUrl()).child("room");
    Recorder seen;
    room.observeChildAdded(seen.onAdded());
    // observeSingleValue fires once with the room's value, after the adds for a and b.
    room.observeSingleValue(seen.onValue());
    ASSERT_TRUE(spinUntil([&] { return seen.order.size() == 3; }));
    EXPECT_EQ(seen.order, (std::vector<std::string>{"added:a", "added:b", "value"}));

    // A late observer of content already here gets the same order at once.
    Recorder late;
    room.observeChildAdded(late.onAdded());
    room.observeSingleValue(late.onValue());
    ASSERT_TRUE(spinUntil([&] { return late.order.size() == 3; }));
    EXPECT_EQ(late.order, (std::vector<std::string>{"added:a", "added:b", "value"}));
    EXPECT_EQ(server_->requests("q").size(), 1u) << "one listen serves both";

    // A later child reaches the child observer but not the single value observer, which has
    // already fired.
    server_->setValue("room/c", 3);
    ASSERT_TRUE(spinUntil([&] { return seen.added.size() == 3; }));
    spinFor(100);
    EXPECT_EQ(seen.values.size(), 1u) << "a single value observer fires once";
}

TEST_F(OwnServer, DroppedConnectionRunsOnDisconnectAndTheClientRestoresItsState)
{
    DatabaseReference root = rootFor(server_->databaseUrl());
    std::vector<bool> connectedStates;
    root.child(".info/connected").observeValue([&](const DataSnapshot& s) {
        connectedStates.push_back(s.value == true);
    });
    DatabaseReference entry = root.child("rooms/r/presence").childByAutoId();
    bool written = false;
    entry.setValue(Value{{"user_id", "u1"}}, [&](const auto& e, const auto&) { written = !e; });
    bool registered = false;
    // The entry is to be removed by the server when this connection goes down.
    entry.onDisconnectRemoveValue([&](const auto& e, const auto&) { registered = !e; });
    DatabaseReference kept = root.child("rooms/r/kept");
    kept.onDisconnectSetValue("gone-at-drop");
    kept.cancelDisconnectOperations();
    bool signedIn = false;
    root.authWithCustomToken(makeRealtimeToken(kSecret, {{"uid", "u1"}}),
                             [&](const auto& e, const auto&) { signedIn = !e; });
    Recorder seen;
    root.child("rooms/r/msgs").observeChildAdded(seen.onAdded());
    ASSERT_TRUE(spinUntil([&] { return written && registered && signedIn; }));
    EXPECT_EQ(server_->value("rooms/r/presence/" + entry.key()), (Value{{"user_id", "u1"}}));

    // The server runs on-disconnect operations as part of the drop, so the checks just below need
    // no wait.
    server_->dropConnections();
    EXPECT_TRUE(server_->value("rooms/r/presence").is_null()) << "the server removed the entry";
    EXPECT_TRUE(server_->value("rooms/r/kept").is_null()) << "a cancelled operation did not run";
    ASSERT_TRUE(spinUntil([&] { return server_->connectionCount() == 2 && server_->openConnections() == 1; }));
    ASSERT_TRUE(spinUntil([&] { return server_->requests("auth").size() == 2 && server_->requests("q").size() == 2; }))
        << "the credential and the listen went out again";
    ASSERT_TRUE(spinUntil([&] { return connectedStates.size() == 4; }));
    // false before the first connection, true, false on the drop, then true again after the
    // reconnect.
    EXPECT_EQ(connectedStates, (std::vector<bool>{false, true, false, true}));
    // The client keeps its sign-in across the reconnect and sends it again.
    EXPECT_TRUE(root.authData().has_value());

    server_->setValue("rooms/r/msgs/m1", Value{{"text", "after"}});
    ASSERT_TRUE(spinUntil([&] { return seen.added.size() == 1; }));
}

TEST_F(OwnServer, UnansweredWritesAndOnDisconnectOperationsGoOutAfterAReconnect)
{
    DatabaseReference root = rootFor(server_->databaseUrl());
    root.child("start").setValue(0);
    ASSERT_TRUE(waitConnected(root));
    server_->dropConnections();
    ASSERT_TRUE(waitConnected(root, false));
    // Made while no connection is up: held until the next one.
    bool written = false;
    bool registered = false;
    root.child("a").setValue(1, [&](const auto& e, const auto&) { written = !e; });
    root.child("b").onDisconnectSetValue(2, [&](const auto& e, const auto&) { registered = !e; });
    // Their completions come only once the reconnect has carried them to the server.
    ASSERT_TRUE(spinUntil([&] { return written && registered; }));
    EXPECT_EQ(server_->value("a"), 1);
    // The next drop runs the on-disconnect set registered while offline.
    server_->dropConnections();
    EXPECT_EQ(server_->value("b"), 2);
}

TEST_F(OwnServer, MovesToTheHostTheServerNames)
{
    FakeRealtimeServer other(certificates_.serverIdentity(), kSecret);
    other.setValue("here", "other");
    // The next connection to the configured server is reset toward other; the data read must come
    // from other, and the configured server keeps no connection.
    server_->redirectNextConnectionTo(QStringLiteral("127.0.0.1:%1").arg(other.port()));
    DatabaseReference root = rootFor(server_->databaseUrl());
    Recorder seen;
    root.child("here").observeValue(seen.onValue());
    ASSERT_TRUE(spinUntil([&] { return !seen.values.empty(); }));
    EXPECT_EQ(seen.values[0], "other");
    EXPECT_EQ(other.requests("q").size(), 1u);
    EXPECT_EQ(server_->openConnections(), 0u);
}

// A hostile server names another host in its hello or in a reset. The database is reached by
// name through a tunnelling proxy, which tells where the client asked to go.
TEST_F(OwnServer, FollowsAHostChangeOnlyInsideTheDatabasesDomain)
{
    enum class Sink { byName, byAddress, none };
    struct Case {
        const char* name;
        bool reset;  // in a reset; in the hello otherwise
        const char* announced;
        Sink sink;
        bool followed;
    };
    // Per kind of announcement: a host inside the domain is followed, a name outside it is not,
    // and neither is the sink's loopback address, as the configured host is a name, not loopback.
    const Case cases[] = {
        {"hello inside the domain", false, "s-2.lumacap.test", Sink::none, true},
        {"hello outside it", false, "sink.elsewhere.test", Sink::byName, false},
        {"hello naming a loopback address", false, "", Sink::byAddress, false},
        {"reset inside the domain", true, "s-2.lumacap.test", Sink::none, true},
        {"reset outside it", true, "sink.elsewhere.test", Sink::byName, false},
        {"reset to a loopback address", true, "", Sink::byAddress, false},
    };
    testing_support::TunnelProxy proxy;
    // All client traffic goes through the proxy, which records each host and port it is asked to
    // reach.
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRealtimeServer configured(certificates_.serverIdentity(), kSecret);
        FakeRealtimeServer inside(certificates_.serverIdentity(), kSecret);
        FakeRealtimeServer sink(certificates_.serverIdentity(), kSecret);
        // Names resolve only through these routes; port 443 is what an https URL without a port
        // asks for.
        proxy.route(QStringLiteral("chat.lumacap.test:443"), configured.port());
        proxy.route(QStringLiteral("s-2.lumacap.test:443"), inside.port());
        proxy.route(QStringLiteral("sink.elsewhere.test:443"), sink.port());
        // Loopback rows announce the sink's real address and port, so a followed announcement
        // would reach the sink directly, bypassing the proxy.
        const QString announced = c.sink == Sink::byAddress ? QStringLiteral("127.0.0.1:%1").arg(sink.port())
                                                            : QString::fromLatin1(c.announced);
        if (c.reset)
            configured.redirectNextConnectionTo(announced);
        else
            configured.setAnnouncedHost(announced);
        DatabaseReference root = rootFor(QStringLiteral("https://chat.lumacap.test/?ns=lumacap"));
        bool signedIn = false;
        root.authWithCustomToken(makeRealtimeToken(kSecret, {{"uid", "u1"}}),
                                 [&](const auto& e, const auto&) { signedIn = !e; });
        ASSERT_TRUE(spinUntil([&] { return signedIn; }));
        if (!c.reset) {
            configured.dropConnections();  // the next connection goes where the hello said
            // Two sign-ins in all, the first and the one sent again on the next connection,
            // whichever server received it.
            ASSERT_TRUE(spinUntil([&] {
                return inside.requests("auth").size() + configured.requests("auth").size()
                           + sink.requests("auth").size()
                       == 2;
            }));
        }
        EXPECT_EQ(inside.requests("auth").size(), c.followed ? 1u : 0u);
        // The sink must see no connection at all, not even one without a sign-in.
        EXPECT_EQ(sink.connectionCount(), 0u) << "the credential went to the sink";
        EXPECT_FALSE(proxy.requested().contains(QStringLiteral("sink.elsewhere.test:443")));
        // Ends this row's connections before its servers go out of scope.
        RealtimeDatabase::closeAll();
    }
    // Restores direct connections for the tests that follow.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

TEST_F(OwnServer, AResetToItselfBacksOffAsADropDoes)
{
    // Every connection is reset toward the server's own address, which the client must treat like
    // a dropped connection.
    server_->redirectEveryConnectionTo(QStringLiteral("127.0.0.1:%1").arg(server_->port()));
    DatabaseSettings settings;
    settings.url = QUrl(server_->databaseUrl());
    settings.caFile = QString::fromStdString(certificates_.caFile());
    // Built without rootFor, which would lower the back-off to 50 ms; a minute-long back-off means
    // no second connection within the test.
    settings.timing.reconnectMinMs = 60000;
    auto root = RealtimeDatabase::rootReference(settings);
    ASSERT_TRUE(root);
    root->child("x").setValue(1);
    ASSERT_TRUE(spinUntil([&] { return server_->connectionCount() == 1 && server_->openConnections() == 0; }))
        << "the client left on the reset";
    spinFor(1000);
    EXPECT_EQ(server_->connectionCount(), 1u) << "no new connection before the back-off";
}

TEST_F(OwnServer, LongMessagesTravelInFramesBothWays)
{
    // With frames of at most 1000 bytes, a 40000-character value needs at least 40 frames each
    // way.
    server_->setMaxFrameSize(1000);
    const std::string big(40000, 'x');
    DatabaseReference root = rootFor(server_->databaseUrl());
    Recorder seen;
    root.child("big").observeValue(seen.onValue());
    bool written = false;
    root.child("big").setValue(Value{{"text", big}}, [&](const auto& e, const auto&) { written = !e; });
    ASSERT_TRUE(spinUntil([&] { return written && !seen.values.empty() && !seen.values.back().is_null(); }));
    EXPECT_EQ(server_->value("big/text"), big);
    EXPECT_EQ(seen.values.back()["text"], big);
}

TEST_F(OwnServer, MalformedServerMessagesAreIgnored)
{
    DatabaseReference root = rootFor(server_->databaseUrl());
    Recorder seen;
    root.child("room").observeChildAdded(seen.onAdded());
    ASSERT_TRUE(waitConnected(root));
    // Each frame is wrong in its own way: not JSON, the wrong shape or field types, an answer to a
    // request never made, an unknown kind, or a bare number read as a count of parts that never
    // arrive; the client drops each and keeps its observers.
    server_->sendRaw({"not json",
                      "{}",
                      "[1,2]",
                      R"({"t":"d"})",
                      R"({"t":"d","d":5})",
                      R"({"t":"x","d":{}})",
                      R"({"t":"d","d":{"r":"x","b":{}}})",
                      R"({"t":"d","d":{"r":99999,"b":{"s":"ok"}}})",
                      R"({"t":"d","d":{"a":"d","b":5}})",
                      R"({"t":"d","d":{"a":7,"b":{}}})",
                      R"({"t":"d","d":{"a":"m","b":{"p":"room","d":[1,{"x":null}]}}})",
                      R"({"t":"d","d":{"a":"d","b":{"p":["room"],"d":{"k":1},"t":"tag"}}})",
                      R"({"t":"c","d":{"t":"h","d":"x"}})",
                      R"({"t":"c","d":{"t":"e"}})",
                      R"({"t":"c","d":7})",
                      "2",
                      "{\"t\":",
                      "\"c\"}",
                      "000000",
                      "999999",
                      "{broken"});
    spinFor(200);
    server_->dropConnections();  // a clean start after the frame count left hanging above
    bool written = false;
    root.child("room/after").setValue(Value{{"text", "still here"}}, [&](const auto& e, const auto&) { written = !e; });
    // After the reconnect the same observer still sees new children.
    ASSERT_TRUE(spinUntil([&] { return written && !seen.added.empty() && seen.added.back().key == "after"; }));
}

// A server message in the data's own frame: {"t":"d","d":{"a":action,"b":{"p":path,"d":data}}}.
std::string serverUpdate(const std::string& action, const std::string& path, const std::string& data)
{
    return R"({"t":"d","d":{"a":")" + action + R"(","b":{"p":")" + path + R"(","d":)" + data + "}}}";
}

TEST_F(OwnServer, DeepNestingAndLongPathsAreRefusedAndTheClientGoesOn)
{
    DatabaseReference root = rootFor(server_->databaseUrl());
    Recorder seen;
    root.child("room").observeValue(seen.onValue());
    ASSERT_TRUE(spinUntil([&] { return seen.values.size() == 1; }));
    // 40000 nested arrays around a 1.
    const std::string deep = std::string(40000, '[') + "1" + std::string(40000, ']');
    std::string segments;
    // A path of 100000 segments, used both as a path and as a single merge key.
    for (int i = 0; i < 100000; ++i)
        segments += "/a";
    server_->sendRaw({serverUpdate("d", "room", deep), serverUpdate("d", "room" + segments, "1"),
                      serverUpdate("m", "room", R"({")" + segments.substr(1) + R"(":1})"),
                      serverUpdate("d", "room/kept", R"("in bounds")")});
    server_->setValue("room/after", "still here");
    ASSERT_TRUE(spinUntil([&] { return seen.values.back().contains("after"); }));
    // Only the in-bounds update and the later write made it in; the refused ones changed nothing.
    EXPECT_EQ(seen.values.back(), (Value{{"kept", "in bounds"}, {"after", "still here"}}));
    EXPECT_EQ(server_->connectionCount(), 1u) << "the refused messages left the connection up";
}

// What one message may cost: each value becomes a node of the cache and each child an event, so
// a message of more values than a room's history needs is dropped unparsed, with the reason.
TEST_F(OwnServer, MessagesOfMoreValuesThanAllowedAreDroppedWithTheReason)
{
    DatabaseReference root = rootFor(server_->databaseUrl());
    Recorder seen;
    root.child("room").observeChildAdded(seen.onAdded());
    root.child("room").observeValue(seen.onValue());
    ASSERT_TRUE(spinUntil([&] { return seen.values.size() == 1; }));
    // 900 objects of nine strings each, 8100 leaf values, a message that is still applied.
    Value history = Value::object();  // 900 chat messages of nine fields
    for (int i = 0; i < 900; ++i) {
        Value& m = history["m" + std::to_string(1000 + i)];
        for (const char* field : {"text", "platform", "user_id", "user_name", "user_display_name", "user_avatar_url",
                                  "user_web_url", "type", "created_at"})
            m[field] = std::string(field) + std::to_string(i);
    }
    std::string tooMany = "{";
    // kMaxMessageValues leaf strings inside one object, which the client counts as over its limit.
    for (size_t i = 0; i < kMaxMessageValues; ++i)
        tooMany += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
    tooMany += "}";
    // Capture begins before the frames are sent so the warning is recorded.
    testing_support::QtLogCapture log;
    server_->sendRaw({serverUpdate("d", "room", history.dump()), serverUpdate("d", "room", tooMany),
                      serverUpdate("d", "room/kept", R"("in bounds")")});
    server_->setValue("room/after", "still here");
    ASSERT_TRUE(spinUntil([&] { return seen.values.back().contains("after"); }));
    Value expected = history;
    expected["kept"] = "in bounds";
    expected["after"] = "still here";
    EXPECT_TRUE(seen.values.back() == expected) << seen.values.back().size() << " children";
    // 900 history children plus kept and after; the oversized message added none.
    EXPECT_EQ(seen.added.size(), 902u);
    EXPECT_EQ(server_->connectionCount(), 1u) << "the dropped message left the connection up";
    const auto messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const auto& m) {
        return m.type == QtWarningMsg && m.category == QLatin1String("lumacap.platform")
               && m.text.contains(QStringLiteral("dropped: it holds more than %1 values").arg(kMaxMessageValues));
    }));
}

TEST_F(OwnServer, MessagesLongerThanAllowedEndTheConnection)
{
    struct Case {
        const char* name;
        std::vector<std::string> frames;
    };
    // A 9 MiB part; two of them make 18 MiB, and the single frame below is 17 MiB, both over what
    // a message may take.
    const std::string part(9 * 1024 * 1024, 'x');
    const Case cases[] = {
        {"a count of parts no message needs", {"999999"}},
        {"parts adding up to more than a message may take", {"2", part, part}},
        {"one frame above it", {std::string(17 * 1024 * 1024, 'x')}},
    };
    DatabaseReference root = rootFor(server_->databaseUrl());
    root.child("start").setValue(0);
    ASSERT_TRUE(waitConnected(root));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = server_->connectionCount();
        server_->sendRaw(c.frames);
        // Each row closes the connection: the client reconnects, so the count rises by one with
        // one connection open; 20 s allows for the large transfers.
        ASSERT_TRUE(spinUntil(
            [&] { return server_->connectionCount() == before + 1 && server_->openConnections() == 1; }, 20000));
        bool written = false;
        // A write after each row shows the client recovered.
        root.child("after").setValue(c.name, [&](const auto& e, const auto&) { written = !e; });
        ASSERT_TRUE(spinUntil([&] { return written; }));
    }
}

TEST_F(OwnServer, IdleConnectionsSendKeepAlives)
{
    ConnectionTiming timing;
    // Keep-alives every 50 ms on an idle connection; two of them on the same single connection
    // show they cause no reconnect.
    timing.keepAliveMs = 50;
    DatabaseReference root = rootFor(server_->databaseUrl(), {}, timing);
    root.child("start").setValue(0);
    ASSERT_TRUE(waitConnected(root));
    ASSERT_TRUE(spinUntil([&] { return server_->keepAliveCount() >= 2; }));
    EXPECT_EQ(server_->connectionCount(), 1u);
}

TEST_F(OwnServer, UntrustedCertificatesNeverConnect)
{
    DatabaseSettings settings;
    settings.url = QUrl(server_->databaseUrl());  // no test CA given
    settings.timing.reconnectMinMs = 50;
    auto root = RealtimeDatabase::rootReference(settings);
    ASSERT_TRUE(root);
    Recorder seen;
    root->child("x").observeValue(seen.onValue());
    // Nothing reaches the server: no request is recorded, the write never lands and the observer
    // hears nothing in half a second.
    root->child("x").setValue(1);
    spinFor(500);
    EXPECT_TRUE(seen.values.empty());
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_TRUE(server_->value("x").is_null());
}

TEST_F(OwnServer, CustomTokenExchangedAtTheIdentityEndpoint)
{
    const Value claims{{"uid", "u9"}, {"username", "bob"}};
    const std::string idToken = makeRealtimeToken(kSecret, claims);
    testing_support::FakeHttpServer identity(certificates_.serverIdentity());
    // Answers like an identity service: an idToken only for custom-token with returnSecureToken
    // true, a 300 KiB reply for long-reply, and a 400 error for anything else.
    identity.setHandler([&](const testing_support::RecordedRequest& r) {
        const Value body = Value::parse(r.body, nullptr, false);
        if (body.value("token", "") == "custom-token" && body.value("returnSecureToken", false) == true)
            return testing_support::FakeReply::json(200, Value{{"idToken", idToken}}.dump());
        if (body.value("token", "") == "long-reply")  // a valid token after 300 KiB the service never sends
            return testing_support::FakeReply::json(
                200, Value{{"padding", std::string(300 * 1024, 'x')}, {"idToken", idToken}}.dump());
        return testing_support::FakeReply::json(400, R"({"error":{"message":"INVALID_CUSTOM_TOKEN"}})");
    });
    DatabaseReference root =
        rootFor(server_->databaseUrl(), QUrl(QString::fromStdString(identity.origin() + "/signIn?key=k")));
    struct Case {
        const char* token;
        std::optional<std::string> refusal;  // the error's message
    };
    const Case cases[] = {
        {"wrong", "the identity service refused the token"},
        {"long-reply", "the identity service's reply is longer than allowed"},
        {"custom-token", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        std::optional<std::optional<AuthData>> result;
        std::optional<DatabaseError> error;
        root.authWithCustomToken(c.token, [&](const auto& e, const auto& auth) {
            error = e;
            result = auth;
        });
        ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
        EXPECT_EQ(result->has_value(), !c.refusal);
        // Refusals surface as the error's message; the accepted token yields the claims its
        // idToken carries.
        EXPECT_EQ(error ? std::optional(error->message) : std::nullopt, c.refusal);
        if (!c.refusal) {
            EXPECT_EQ((*result)->payload, claims);
        }
    }
    const auto auths = server_->requests("auth");
    ASSERT_EQ(auths.size(), 1u) << "a refused exchange reaches no database";
    // cred is the exchanged idToken, not the custom token the caller gave.
    EXPECT_EQ(auths[0].body["cred"], idToken);
}

// An identity service that takes the connection and then never finishes its answer: silent, or
// sending a header line now and then so that the connection never looks idle.
class HostileIdentityService : public QObject {
public:
    explicit HostileIdentityService(int trickleEveryMs) : trickleEveryMs_(trickleEveryMs)
    {
        // Listens on a loopback port chosen by the system, which endpoint() reports.
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                // Each accepted socket is owned by the service and deleted with it.
                socket->setParent(this);
                if (trickleEveryMs_ <= 0)
                    continue;
                // A status line, then header lines forever and never the blank line that ends the
                // headers, so no answer is ever complete.
                socket->write("HTTP/1.1 200 OK\r\n");
                auto* timer = new QTimer(socket);
                // n counts per socket, as each timer's lambda holds its own copy.
                connect(timer, &QTimer::timeout, socket, [socket, n = 0]() mutable {
                    socket->write(QByteArray("X-Wait: ") + QByteArray::number(++n) + "\r\n");
                });
                timer->start(trickleEveryMs_);
            }
        });
    }
    [[nodiscard]] QUrl endpoint() const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/signIn").arg(server_.serverPort()));
    }

private:
    QTcpServer server_;
    int trickleEveryMs_;
};

TEST_F(OwnServer, ASignInEndsWithItsReasonWhenTheIdentityServiceNeverAnswers)
{
    struct Case {
        const char* name;
        int trickleEveryMs;  // 0: silent
    };
    const Case cases[] = {{"silent", 0}, {"trickling header lines", 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostileIdentityService identity(c.trickleEveryMs);
        ConnectionTiming timing;
        // 600 ms is reported in seconds, as 0.6 s, in the error message.
        timing.identityTimeoutMs = 600;
        DatabaseReference root = rootFor(server_->databaseUrl(), identity.endpoint(), timing);
        std::optional<std::optional<DatabaseError>> result;
        root.authWithCustomToken("custom-token", [&](const auto& e, const auto&) { result = e; });
        ASSERT_TRUE(spinUntil([&] { return result.has_value(); }, 30000));
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->code, "identity_timeout");
        EXPECT_EQ((*result)->message, "the identity service did not answer within 0.6 s");
        EXPECT_FALSE(root.authData().has_value());
        // Closing before identity goes out of scope ends the connection to it.
        RealtimeDatabase::closeAll();
    }
    // No sign-in reached the database in either row.
    EXPECT_TRUE(server_->requests("auth").empty());
}

}  // namespace
