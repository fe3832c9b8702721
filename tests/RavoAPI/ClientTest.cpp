/*
 * Tests the service client's shared request machinery against a fake HTTP server: the headers each
 * request carries, how verbs, paths and JSON bodies go out, how replies are sorted into success,
 * failure without error, or error for the record and the list forms, the limits on reply size and
 * JSON shape, transport failures and timeouts, redirects, and TLS verification. Each test drives a
 * ProbeClient, waits for the callback by pumping the main queue through Outcome, then inspects
 * what the server recorded. Tests that need other settings call configure again; later clients in
 * that test pick up the new settings, and ServerFixture configures afresh for each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "ApiTestSupport.h"
#include "RavoAPI/AccountAPI.h"
#include "RavoAPI/Models.h"
#include "RavoAPI/SystemInfo.h"

using namespace apitest;
using ravo::Property;
using ravo::RavoAPIClient;
using ravo::RavoError;
using testing_support::FakeHttpServer;
using testing_support::FakeReply;
using testing_support::RecordedRequest;

namespace {

// Exposes the reply forms that the API classes use.
class ProbeClient : public RavoAPIClient {
public:
    using RavoAPIClient::list;
    using RavoAPIClient::record;

    // Issues a GET through the record form with default extra arguments and no body. It blocks
    // until one callback has run, flagging a failure after 20 s, and returns the collected outcome
    // so callers can read its result or error.
    Outcome<Property> getRecord(const std::string& path = "/probe")
    {
        Outcome<Property> outcome;
        record<Property>("GET", path, {}, std::nullopt, outcome.success(), outcome.failure());
        EXPECT_TRUE(outcome.wait());
        return outcome;
    }
    // Does the same as getRecord, but through the list form, so the reply must decode as an array
    // of Property.
    Outcome<std::vector<Property>> getList(const std::string& path = "/probe")
    {
        Outcome<std::vector<Property>> outcome;
        list<Property>("GET", path, {}, std::nullopt, outcome.success(), outcome.failure());
        EXPECT_TRUE(outcome.wait());
        return outcome;
    }
};

// Adds only a header helper; the server and the client configuration come from ServerFixture.
class ClientTest : public ServerFixture {
protected:
    // Keeps only the names, so a test can compare the exact set of headers sent regardless of
    // order. Duplicates collapse here, which is why the header test also checks headerCount.
    std::set<std::string> headerNames(const RecordedRequest& request)
    {
        std::set<std::string> names;
        for (const auto& [name, value] : request.headers)
            names.insert(name);
        return names;
    }
};

// Binds a loopback TCP socket to port 0 so the kernel picks a free port, reads that port back with
// getsockname, and closes the socket. Nothing listens there afterwards, so a connection to it is
// expected to be refused.
uint16_t closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

// ---- headers --------------------------------------------------------------------------------

TEST_F(ClientTest, SendsExactlyTheServiceHeadersAndTheCurrentUserToEveryClient)
{
    // Because this client is built before any setupUser call, each step checks that an existing
    // client follows later user changes just as a client built after the change does.
    ProbeClient before;  // made before any user was set
    const std::set<std::string> base{
        "Host", "Accept", "User-Agent", "X-Ravo-API-Key", "X-Ravo-API-Secret", "Accept-Encoding", "Content-Type"};
    // The base set plus the two user headers; it is expected only when the step has an id.
    std::set<std::string> withUser = base;
    withUser.insert({"X-Ravo-User-ID", "X-Ravo-User-Token"});

    struct Step {
        const char* name;
        std::function<void()> change;
        std::optional<std::string> id, token;
    };
    // Each step changes the shared account's user and then gives the id and token the user headers
    // must carry. "signed out" must drop both headers again.
    auto& account = ravo::AccountAPI::sharedInstance();
    const std::vector<Step> steps{
        {"no user", [] {}, std::nullopt, std::nullopt},
        {"signed in", [&] { account.setupUser("42", "tok-A"); }, "42", "tok-A"},
        {"another account", [&] { account.setupUser("43", "tok-B"); }, "43", "tok-B"},
        {"signed out", [&] { account.setupUser(std::nullopt, std::nullopt); }, std::nullopt, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        ProbeClient after;
        for (ProbeClient* client : {&before, &after}) {
            // The next request lands at index seen in the server's log, so this reads exactly this
            // client's request even though earlier ones accumulate.
            const size_t seen = server.requests().size();
            ASSERT_TRUE(client->getRecord().result);
            const RecordedRequest request = server.requests().at(seen);
            EXPECT_EQ(headerNames(request), step.id ? withUser : base);
            EXPECT_EQ(request.header("Accept"), kAccept);
            EXPECT_EQ(request.header("User-Agent"), client->getUserAgent());
            EXPECT_EQ(request.header("X-Ravo-API-Key"), kKey);
            EXPECT_EQ(request.header("X-Ravo-API-Secret"), kSecret);
            EXPECT_EQ(request.header("Accept-Encoding"), "gzip, deflate");
            EXPECT_EQ(request.header("Content-Type"), "application/json");
            EXPECT_EQ(request.header("X-Ravo-User-ID"), step.id);
            EXPECT_EQ(request.header("X-Ravo-User-Token"), step.token);
            // Each header that was sent must appear once, because the set comparison above cannot
            // detect a header sent twice.
            for (const auto& [name, value] : request.headers)
                EXPECT_EQ(request.headerCount(name), 1u) << name;
        }
    }
}

TEST_F(ClientTest, RefusesHeaderValuesWithControlCharactersWithoutSending)
{
    ProbeClient client;
    // The ids carry a CR LF followed by an extra header line, a bare LF, an embedded NUL (the
    // length-3 constructor keeps the byte where a C string would end), and a tab. Each one must
    // fail in the invalid-argument domain and must not be reported as a connection problem.
    for (const std::string& id :
         {std::string("42\r\nX-Injected: 1"), std::string("42\n"), std::string("4\0002", 3), std::string("42\t")}) {
        client.setupUser(id, "token");
        const auto outcome = client.getRecord();
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, ravo::kInvalidArgumentDomain);
        EXPECT_FALSE(outcome.error->isNoInternetConnectionError());
    }
    // A control character in the token is refused as well. A connectionCount of zero shows that
    // none of the refused calls opened a connection.
    client.setupUser("42", "to\rken");
    EXPECT_TRUE(client.getRecord().error);
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(ClientTest, UserAgentNamesTheAppTheSystemTheMachineAndTheLocale)
{
    struct Case {
        const char* lang;
        const char* locale;
    };
    // LANG is saved, and LC_ALL and LC_MESSAGES are cleared, so LANG alone decides the locale
    // part. The original LANG is restored after the loop.
    const char* saved = std::getenv("LANG");
    const std::string savedLang = saved ? saved : "";
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    // These cases trace how the locale is derived. "de_AT.UTF-8" drops the encoding and joins
    // language and region with a hyphen into "de-AT". "pt_BR" gives "pt-BR". "fr" has no region
    // and gives "fr-(null)". "C" and "POSIX" both fall back to "en-US".
    for (const Case& c : {Case{"de_AT.UTF-8", "de-AT"}, Case{"pt_BR", "pt-BR"}, Case{"fr", "fr-(null)"},
                          Case{"C", "en-US"}, Case{"POSIX", "en-US"}}) {
        setenv("LANG", c.lang, 1);
        // A fresh client is built for each LANG value. The expected agent is the prefix and app
        // version, then system, machine and locale inside parentheses, separated by "; ".
        ProbeClient client;
        EXPECT_EQ(client.getUserAgent(), std::string(kPrefix) + ravo::appShortVersion() + " (iOS "
                                             + ravo::operatingSystemVersion() + "; " + ravo::hardwareMachineName()
                                             + "; " + c.locale + ")");
    }
    if (saved)
        setenv("LANG", savedLang.c_str(), 1);
    else
        unsetenv("LANG");
    // With LANG restored, the agent for the real environment only has to match the general shape:
    // version digits, a system, a machine, and a lowercase language followed by a hyphen.
    EXPECT_THAT(ProbeClient().getUserAgent(),
                testing::MatchesRegex(R"(Ravonet/Lumacap/[0-9.]+ \(iOS [^;]+; [^;]+; [a-z]+-.+\))"));
}

// ---- verbs and paths ------------------------------------------------------------------------

TEST_F(ClientTest, SendsEachVerbWithItsJsonBodyToThePathUnderTheBase)
{
    // The base gets a trailing slash here, and the cases show that a path with or without a
    // leading slash still reaches a single-slash target; for example, "payments" becomes
    // "/payments".
    configure(server.origin() + "/");
    ProbeClient client;
    const ravo::json body{{"identity", "ann"}, {"count", 2}};
    struct Case {
        const char* method;
        const char* path;
        std::optional<ravo::json> body;
        const char* target;
        std::string sentBody;
    };
    // GET, DELETE, and POST or PUT without a body must send an empty body. POST and PATCH with a
    // body must send exactly body.dump().
    const std::vector<Case> cases{
        {"GET", "/account", std::nullopt, "/account", ""},
        {"GET", "payments", std::nullopt, "/payments", ""},
        {"POST", "/sessions", body, "/sessions", body.dump()},
        {"POST", "/sessions", std::nullopt, "/sessions", ""},
        {"PUT", "/casts/1/like", std::nullopt, "/casts/1/like", ""},
        {"PATCH", "/account", body, "/account", body.dump()},
        {"DELETE", "/users/1/follow", std::nullopt, "/users/1/follow", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Outcome<Property> outcome;
        client.record<Property>(c.method, c.path, {}, c.body, outcome.success(), outcome.failure());
        ASSERT_TRUE(outcome.wait());
        // back() is this call's request, because each iteration waits for its callback before the
        // next request starts.
        const RecordedRequest request = server.requests().back();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.body, c.sentBody);
        if (!c.sentBody.empty()) {
            // Beyond matching the exact text, the sent body is parsed to confirm it is the same
            // JSON value.
            EXPECT_EQ(ravo::json::parse(request.body), *c.body);
        }
        // No Expect header may be sent, even when there is a body.
        EXPECT_FALSE(request.header("Expect"));
    }
}

// ---- replies --------------------------------------------------------------------------------

TEST_F(ClientTest, ClassifiesRepliesForTheRecordAndTheListForm)
{
    // Success means the success callback got a value. NoError means the failure callback ran with
    // no error. Error means the failure callback ran with an error.
    enum class Result { Success, NoError, Error };
    struct Case {
        const char* name;
        FakeReply reply;
        Result record;
        Result list;
        long status;  // the error's status, when there is an error
    };
    auto reply = [](int status, std::string body, std::string type = "application/json") {
        return FakeReply::json(status, std::move(body), std::move(type));
    };
    // The same kind of JSON reply, sent gzip-encoded, so the client must decompress it before
    // parsing.
    FakeReply gzipped = reply(200, R"({"value":"zipped"})");
    gzipped.gzip = true;
    // How to read the table: objects succeed only in the record form and arrays only in the list
    // form. Empty, single-blank, scalar and mistyped-field replies give NoError in both forms.
    // Content types are matched ignoring case and parameters, and application/json, text/json and
    // text/javascript are accepted. HTML and a vendor +json type are errors carrying status 200.
    // Each non-2xx status listed, including 302, is an error with that status.
    const std::vector<Case> cases{
        {"object", reply(200, R"({"value":"1.2"})"), Result::Success, Result::NoError, 0},
        {"gzip object", gzipped, Result::Success, Result::NoError, 0},
        {"array", reply(200, R"([{"value":"1"},{"value":"2"}])"), Result::NoError, Result::Success, 0},
        {"empty array", reply(200, "[]"), Result::NoError, Result::Success, 0},
        {"201 object", reply(201, R"({"value":"x"})"), Result::Success, Result::NoError, 0},
        {"204 empty", reply(204, "", ""), Result::NoError, Result::NoError, 0},
        {"one blank, any type", reply(200, " ", "text/html"), Result::NoError, Result::NoError, 0},
        {"type with parameters", reply(200, R"({"value":"x"})", "Application/JSON; charset=utf-8"), Result::Success,
         Result::NoError, 0},
        {"text/json", reply(200, "{}", "text/json"), Result::Success, Result::NoError, 0},
        {"text/javascript", reply(200, "[]", "text/javascript"), Result::NoError, Result::Success, 0},
        {"scalar", reply(200, "12"), Result::NoError, Result::NoError, 0},
        {"object with a wrong field", reply(200, R"({"value":{}})"), Result::NoError, Result::NoError, 0},
        {"html", reply(200, "<html></html>", "text/html"), Result::Error, Result::Error, 200},
        {"vendor json type", reply(200, "{}", "application/vnd.example+json"), Result::Error, Result::Error, 200},
        {"not JSON", reply(200, "{oops"), Result::Error, Result::Error, 200},
        {"401", reply(401, R"({"error":"unauthorized"})"), Result::Error, Result::Error, 401},
        {"403", reply(403, "forbidden", "text/plain"), Result::Error, Result::Error, 403},
        {"404", reply(404, ""), Result::Error, Result::Error, 404},
        {"429", reply(429, "slow down", "text/plain"), Result::Error, Result::Error, 429},
        {"500", reply(500, "{}"), Result::Error, Result::Error, 500},
        {"503", reply(503, "busy", "text/plain"), Result::Error, Result::Error, 503},
        {"302", reply(302, ""), Result::Error, Result::Error, 302},
    };
    ProbeClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.replyWith(c.reply);
        // Checks that exactly one callback ran, on the main thread, and that result, failed and
        // error agree with the expected class. For errors it also checks the status, the raw body
        // kept in the error, and the status predicates; for example, 503 counts as a server error
        // because it is at least 500.
        auto check = [&](Result expected, auto outcome) {
            EXPECT_EQ(outcome.calls, 1);
            EXPECT_TRUE(outcome.onMainThread);
            EXPECT_EQ(outcome.result.has_value(), expected == Result::Success);
            EXPECT_EQ(outcome.failed, expected != Result::Success);
            EXPECT_EQ(outcome.error.has_value(), expected == Result::Error);
            if (!outcome.error)
                return;
            const RavoError& e = *outcome.error;
            EXPECT_EQ(e.getStatusCode(), c.status);
            EXPECT_EQ(e.getResponseData(), c.reply.body);
            EXPECT_EQ(e.isUnauthorizedError(), c.status == 401);
            EXPECT_EQ(e.isForbiddenError(), c.status == 403);
            EXPECT_EQ(e.isNotFoundError(), c.status == 404);
            EXPECT_EQ(e.isTooManyRequestsError(), c.status == 429);
            EXPECT_EQ(e.isServerError(), c.status >= 500);
            EXPECT_FALSE(e.isNoInternetConnectionError());
        };
        // The one reply set above serves both the record call and the list call.
        check(c.record, client.getRecord());
        check(c.list, client.getList());
    }
    // After the table, the decoded values are checked: the gzipped reply yields "zipped", and the
    // list keeps the server's order.
    server.replyWith(gzipped);
    EXPECT_EQ(client.getRecord().result->value, "zipped");
    server.replyWith(reply(200, R"([{"value":"1"},{"value":"2"}])"));
    const auto list = client.getList().result.value_or(std::vector<Property>{});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.at(1).value, "2");
}

TEST_F(ClientTest, MissingCallbacksAreNotCalled)
{
    ProbeClient client;
    // An object without a success callback is reported as a failure with no error.
    Outcome<Property> outcome;
    client.record<Property>("GET", "/probe", {}, std::nullopt, nullptr, outcome.failure());
    ASSERT_TRUE(outcome.wait());
    EXPECT_TRUE(outcome.failed);
    EXPECT_FALSE(outcome.error);
    // Neither callback: the request still goes out and nothing else happens.
    server.replyWith(FakeReply::json(500, "{}"));
    // Two more requests go out with no callbacks at all. The wait below expects three requests in
    // total, the first call plus these two. The extra 100 ms of pumping lets anything queued for
    // these calls run inside this test.
    client.record<Property>("GET", "/none", {}, std::nullopt, nullptr, nullptr);
    client.list<Property>("GET", "/none", {}, std::nullopt, nullptr, nullptr);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return server.requests().size() == 3; }, 20s));
    (void)platform::MainQueue::runUntil([] { return false; }, 100ms);
}

TEST_F(ClientTest, CapsTheReplyAfterDecompression)
{
    ravo::HttpSettings settings;
    // A limit of 4096 bytes against a 10000-character value: since the gzipped body is small on
    // the wire, the refusal shows that the limit counts decompressed bytes.
    settings.maxReplyBytes = 4096;
    configure(server.origin(), settings);
    ProbeClient client;
    FakeReply big = FakeReply::json(200, R"({"value":")" + std::string(10000, 'a') + R"("})");
    big.gzip = true;  // a few dozen bytes on the wire
    server.replyWith(big);
    const auto outcome = client.getRecord();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, ravo::kURLErrorDataLengthExceedsMaximum);
}

// Parsed, every value of a reply costs a node of its own: a reply that nests or holds more than
// any of the service's is a failure with the reason, whatever form or verb asked for it.
TEST_F(ClientTest, RefusesRepliesBeyondTheBoundsOfJsonWithTheReason)
{
    const platform::JsonBounds& bounds = ravo::kReplyBounds;
    // An array of exactly maxValues zeros. Counting the array itself, it holds maxValues + 1
    // values, one over the limit; with maxValues 3, "[0,0,0]" holds four.
    std::string manyValues = "[";
    for (size_t i = 0; i < bounds.maxValues; ++i)
        manyValues += i ? ",0" : "0";
    manyValues += "]";
    // Exactly maxDepth levels of brackets, which is allowed. Wrapping it once more in the first
    // case makes it one level too deep.
    const std::string atDepth = std::string(bounds.maxDepth, '[') + std::string(bounds.maxDepth, ']');
    // A number wrapped maxDepth + 1 times in {"value": ...}, so objects alone exceed the depth;
    // with maxDepth 2 it is three objects deep.
    std::string deepObjects = "1";
    for (size_t i = 0; i <= bounds.maxDepth; ++i)
        deepObjects = R"({"value":)" + deepObjects + "}";
    // Opening brackets, four times the depth, placed inside a string in the last case, where they
    // must not count toward the depth.
    const std::string brackets(4 * bounds.maxDepth, '[');
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> refusal;  // the error's description
    };
    // The last case's string starts with an escaped quote and an escaped backslash. A scanner that
    // mishandles escapes would leave the string early and count the brackets and 1000 commas as
    // structure.
    const std::vector<Case> cases{
        {"nested one level too deep", "[" + atDepth + "]",
         "The reply nests deeper than " + std::to_string(bounds.maxDepth) + " levels"},
        {"objects nested too deep", deepObjects,
         "The reply nests deeper than " + std::to_string(bounds.maxDepth) + " levels"},
        {"more values than allowed", manyValues,
         "The reply holds more than " + std::to_string(bounds.maxValues) + " values"},
        {"nested as deep as allowed", atDepth, std::nullopt},
        {"brackets and commas inside a text, after escapes",
         R"([{"value":"\"\\)" + brackets + std::string(1000, ',') + R"(\\"}])", std::nullopt},
    };
    ProbeClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.replyWith(FakeReply::json(200, c.body));
        const auto list = client.getList();
        int calls = 0;
        std::optional<RavoError> error;
        // The raw GET form, with its optional-json success callback, must report the same refusal
        // as the list form.
        client.GET(
            "/probe", [&](const std::optional<ravo::json>&) { ++calls; },
            [&](const RavoError& e) {
                ++calls;
                error = e;
            });
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return calls > 0; }, 20s));
        if (!c.refusal) {
            EXPECT_TRUE(list.result) << (list.error ? list.error->description : "no error");
            EXPECT_FALSE(error);
            continue;
        }
        // The errors from both forms must carry the response domain, the JSON decoding code, the
        // exact reason text, and status 200, since the HTTP exchange itself succeeded.
        for (const auto& e : {list.error, error}) {
            ASSERT_TRUE(e) << "a refused reply is never a success";
            EXPECT_EQ(e->domain, ravo::kResponseErrorDomain);
            EXPECT_EQ(e->code, ravo::kJSONDecodingErrorCode);
            EXPECT_EQ(e->description, *c.refusal);
            EXPECT_EQ(e->getStatusCode(), 200);
        }
    }
}

// ---- transport failures ---------------------------------------------------------------------

TEST_F(ClientTest, TransportFailuresCountAsNoConnection)
{
    struct Case {
        const char* name;
        std::function<std::string()> base;
        long code;
    };
    // A one-second idle timeout keeps the hanging case short.
    ravo::HttpSettings shortIdle;
    shortIdle.idleTimeout = std::chrono::seconds(1);
    FakeHttpServer hanging, closing;
    hanging.replyWith(FakeReply::hang());
    closing.replyWith(FakeReply::close());
    // The cases are a refused connection to closedPort, a server that never answers, a server that
    // closes without replying, and a non-HTTP scheme. Each maps to its own URL error code, and all
    // must count as no connection, with status 0 and no response data.
    const std::vector<Case> cases{
        {"refused", [] { return "http://127.0.0.1:" + std::to_string(closedPort()); },
         ravo::kURLErrorCannotConnectToHost},
        {"idle", [&] { return hanging.origin(); }, ravo::kURLErrorTimedOut},
        {"closed without a reply", [&] { return closing.origin(); }, ravo::kURLErrorNetworkConnectionLost},
        {"not http", [] { return std::string("ftp://127.0.0.1:21"); }, ravo::kURLErrorUnsupportedURL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The base is a function so the free port is picked only when its case runs.
        configure(c.base(), shortIdle);
        ProbeClient client;
        const auto outcome = client.getRecord();
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, ravo::kURLErrorDomain);
        EXPECT_EQ(outcome.error->code, c.code);
        EXPECT_TRUE(outcome.error->isNoInternetConnectionError());
        EXPECT_EQ(outcome.error->getStatusCode(), 0);
        EXPECT_FALSE(outcome.error->getResponseData());
    }
    // The hanging server recorded the request once, so the timed-out request was not sent again.
    EXPECT_EQ(hanging.requests().size(), 1u);
}

TEST_F(ClientTest, TheProductionTimeOutIsTenSecondsOfIdleness)
{
    // The defaults are 10 s of idleness and 60 s overall.
    EXPECT_EQ(ravo::HttpSettings{}.idleTimeout, std::chrono::seconds(10));
    EXPECT_EQ(ravo::HttpSettings{}.totalTimeout, std::chrono::seconds(60));
}

// A server that keeps the reply coming a byte at a time is never idle: the overall limit ends it.
TEST_F(ClientTest, ATricklingReplyEndsAtTheOverallLimit)
{
    FakeHttpServer trickling;
    trickling.replyWith(FakeReply::trickle());
    ravo::HttpSettings settings;
    // The trickle keeps the connection from ever going idle, so only this one-second overall limit
    // can end the request. It is still reported as timed out and as no connection.
    settings.totalTimeout = std::chrono::seconds(1);
    configure(trickling.origin(), settings);
    ProbeClient client;
    const auto outcome = client.getRecord();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, ravo::kURLErrorTimedOut);
    EXPECT_TRUE(outcome.error->isNoInternetConnectionError());
}

TEST_F(ClientTest, DoesNotFollowRedirects)
{
    FakeHttpServer elsewhere;
    FakeReply redirect = FakeReply::json(302, "", "");
    // The Location header points at a second fake server.
    redirect.headers.emplace_back("Location", elsewhere.origin() + "/account");
    server.replyWith(redirect);
    ProbeClient client;
    // A user is set, so a followed redirect would have carried the user headers to the other
    // server.
    client.setupUser("42", "secret-token");
    const auto outcome = client.getRecord();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->getStatusCode(), 302);
    // The 302 comes back as an error, and the other server never saw a connection.
    EXPECT_EQ(elsewhere.connectionCount(), 0u);
}

TEST_F(ClientTest, HttpsIsVerifiedAgainstTheTrustedAuthorities)
{
    testing_support::TestCertificates certificates;
    ASSERT_TRUE(certificates.ok());
    FakeHttpServer secure(certificates.serverIdentity());
    secure.replyWith(FakeReply::json(200, R"({"value":"over tls"})"));

    configure(secure.origin());  // the system's authorities only
    // Without the test authority the handshake fails as untrusted, and the server records no
    // request, since nothing got through TLS.
    const auto untrusted = ProbeClient().getRecord();
    ASSERT_TRUE(untrusted.error);
    EXPECT_EQ(untrusted.error->code, ravo::kURLErrorServerCertificateUntrusted);
    EXPECT_TRUE(secure.requests().empty());

    ravo::HttpSettings settings;
    // caFile adds the test authority, and the same server is then accepted.
    settings.caFile = certificates.caFile();
    configure(secure.origin(), settings);
    const auto trusted = ProbeClient().getRecord();
    ASSERT_TRUE(trusted.result);
    EXPECT_EQ(trusted.result->value, "over tls");
}
