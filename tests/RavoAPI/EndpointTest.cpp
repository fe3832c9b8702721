/*
 * Tests the per-service API classes built on the client: each operation's method, path and JSON
 * body, how its reply decodes into a model, and arguments that are refused before anything is
 * sent. Calls turns one call's success or failure into a short text, so a table of cases can
 * compare outcomes as strings; describeUser and describeLists format models for it. Each test sets
 * a reply on the fake server, calls a shared API instance, and pumps the main queue until a
 * callback has run. It then compares the outcome text and the last recorded request.
 */
#include <gtest/gtest.h>

#include "ApiTestSupport.h"
#include "RavoAPI/AccountAPI.h"
#include "RavoAPI/AppAPI.h"
#include "RavoAPI/CastAPI.h"
#include "RavoAPI/ExploreAPI.h"
#include "RavoAPI/MessageAPI.h"
#include "RavoAPI/PropertyAPI.h"
#include "RavoAPI/SearchAPI.h"
#include "RavoAPI/ServerAPI.h"
#include "RavoAPI/UserAPI.h"

using namespace apitest;
using namespace ravo;
using testing_support::FakeHttpServer;
using testing_support::FakeReply;
using testing_support::RecordedRequest;

namespace {

// Records one call's outcome as a short text.
struct Calls {
    // Counts callbacks of either kind, so a test can wait for the first one and then check there
    // was only one.
    int count = 0;
    std::string outcome;

    // Wraps a formatter into a success callback. The lambda captures this, so the Calls object has
    // to live until the delivery.
    template <class T>
    Success<T> ok(std::function<std::string(const T&)> describe)
    {
        return [this, describe](const T& value) {
            ++count;
            outcome = describe(value);
        };
    }
    // With an error, the text is "error" followed by domain, code and status; a 500 from the
    // response domain becomes "error RavoResponseErrorDomain -1011 500". A failure without an
    // error is just "failure".
    Failure fail()
    {
        return [this](const std::optional<RavoError>& error) {
            ++count;
            outcome = error ? "error " + error->domain + " " + std::to_string(error->code) + " "
                                  + std::to_string(error->statusCode)
                            : "failure";
        };
    }
};

// A missing field prints as "-", so a property without a value reads "property -".
std::string text(const std::optional<std::string>& value)
{
    return value.value_or("-");
}

// Prints the id and token, plus " confirmed" when the flag is set; kUserReply gives "user 7 t7
// confirmed".
std::string describeUser(const User& u)
{
    return "user " + text(u.id) + " " + text(u.authentication_token) + (u.is_account_confirmed ? " confirmed" : "");
}

// What the reply of a user with lists looks like in the records.
std::string describeLists(const User& u)
{
    // A list with decoded records shows its count, a plain list shows "plain", and anything else
    // shows "empty".
    auto state = [](const auto& list) {
        return std::string(list.records ? std::to_string(list.records->size()) + " records"
                           : list.plain ? "plain"
                                        : "empty");
    };
    return "followers " + state(u.top_followers) + ", apps " + state(u.apps) + ", badges " + state(u.badges);
}

using EndpointTest = ServerFixture;

// kUserWithLists holds one follower, one app whose label is an empty object, and one badge.
const char* kUserReply = R"({"id":"7","authentication_token":"t7","is_account_confirmed":true,"score":3})";
const char* kUserWithLists =
    R"({"id":"7","top_followers":[{"id":"8"}],"apps":[{"label":{}}],"badges":[{"name":"first"}]})";

// The sign-in account has an identity, a password and the current device; signUpAccount swaps the
// identity for an email and a username.
Account signInAccount()
{
    Account account;
    account.identity = "ann";
    account.password = "secret";
    account.device = std::make_shared<Device>(Device::currentDevice());
    return account;
}

Account signUpAccount()
{
    Account account = signInAccount();
    account.identity.reset();
    account.email = "ann@example.com";
    account.username = "ann";
    return account;
}

}  // namespace

TEST_F(EndpointTest, ScreensOperationsAndSpecialShapes)
{
    struct Case {
        const char* name;
        FakeReply reply;
        std::function<void(Calls&)> call;
        // The request, or none when nothing may be sent.
        std::optional<std::pair<std::string, std::string>> request;
        std::optional<json> body;
        std::string outcome;
    };
    // Builds a JSON reply, with the status defaulting to 200.
    const auto ok = [](const char* body, int status = 200) { return FakeReply::json(status, body); };
    Role mute;
    mute.id = "9";
    mute.role = "hater";
    Cast cast;
    cast.title = "run";
    ShareCast share;
    share.cast_id = "c1";
    Gem gem1, gem2;
    gem1.count = 1;
    gem1.type = "rose";
    gem2.count = 2;
    // An absolute URL on the same server but outside the client's base, used to show that quality
    // fetches full URLs as given.
    const std::string elsewhere = server.origin() + "/elsewhere/q.bin";

    // The first four cases cover check's reply classes: an object decodes, a 401 is an error with
    // its status, and both an array and an empty 204 reach the failure callback with no error,
    // printed as "failure".
    const std::vector<Case> cases{
        // The operations the screens use.
        {"check", ok(kUserReply),
         [](Calls& c) { AccountAPI::sharedInstance().check(c.ok<User>(describeUser), c.fail()); },
         std::pair{"GET", "/account"}, std::nullopt, "user 7 t7 confirmed"},
        {"check 401", FakeReply::json(401, R"({"error":"token"})"),
         [](Calls& c) { AccountAPI::sharedInstance().check(c.ok<User>(describeUser), c.fail()); },
         std::pair{"GET", "/account"}, std::nullopt, "error RavoResponseErrorDomain -1011 401"},
        {"check array", ok("[]"),
         [](Calls& c) { AccountAPI::sharedInstance().check(c.ok<User>(describeUser), c.fail()); },
         std::pair{"GET", "/account"}, std::nullopt, "failure"},
        {"check 204", FakeReply::json(204, "", ""),
         [](Calls& c) { AccountAPI::sharedInstance().check(c.ok<User>(describeUser), c.fail()); },
         std::pair{"GET", "/account"}, std::nullopt, "failure"},
        {"loginByIdentify", ok(kUserReply),
         [](Calls& c) {
             // Sign-in posts the account's dictionary to /sessions. The expected body is built by
             // a second signInAccount call.
             AccountAPI::sharedInstance().loginByIdentify(signInAccount(), c.ok<User>(describeUser), c.fail());
         },
         std::pair{"POST", "/sessions"}, signInAccount().toDictionary(), "user 7 t7 confirmed"},
        {"signup", ok(kUserReply),
         [](Calls& c) { AccountAPI::sharedInstance().signup(signUpAccount(), c.ok<User>(describeUser), c.fail()); },
         std::pair{"POST", "/account"}, signUpAccount().toDictionary(), "user 7 t7 confirmed"},
        {"serverAddress closest", ok(R"({"address":"rlsp://ingest.example:443/live"})"),
         [](Calls& c) {
             // The argument becomes the last segment after /servers/select.
             ServerAPI::sharedInstance().serverAddress(
                 "closest", c.ok<Server>([](const Server& s) { return "server " + text(s.address); }), c.fail());
         },
         std::pair{"GET", "/servers/select/closest"}, std::nullopt, "server rlsp://ingest.example:443/live"},
        {"properties without value", ok(R"({"name":"release"})"),
         [](Calls& c) {
             // The property name in the path is fixed. A reply without "value" still succeeds and
             // prints "-".
             PropertyAPI::sharedInstance().properties(
                 c.ok<Property>([](const Property& p) { return "property " + text(p.value); }), c.fail());
         },
         std::pair{"GET", "/properties/luma-cap-release-version"}, std::nullopt, "property -"},
        {"updateRole", ok(kUserReply),
         [&](Calls& c) {
             // The role is posted to /users/<first argument>/roles, and the second argument
             // appears in neither the path nor the body.
             UserAPI::sharedInstance().updateRole("owner", "not sent", mute, c.ok<User>(describeUser), c.fail());
         },
         std::pair{"POST", "/users/owner/roles"}, json::parse(R"({"id":"9","role":"hater"})"), "user 7 t7 confirmed"},
        // Special shapes.
        {"payments", ok(R"({"id":"p1","coins_amount":5})"),
         [](Calls& c) {
             // The receipt is sent together with a fixed platform field. In the cases that follow,
             // a missing receipt, reset token or confirmation code fails with an invalid-argument
             // error, status 0, and nothing sent.
             AccountAPI::sharedInstance().payments(
                 "receipt-1", c.ok<Payment>([](const Payment& p) { return "payment " + text(p.id); }), c.fail());
         },
         std::pair{"POST", "/payments"}, json::parse(R"({"platform":"iOS","receipt":"receipt-1"})"), "payment p1"},
        {"payments without receipt", ok("{}"),
         [](Calls& c) { AccountAPI::sharedInstance().payments(std::nullopt, nullptr, c.fail()); }, std::nullopt,
         std::nullopt, "error RavoInvalidArgumentDomain -1 0"},
        {"resetPassword without token", ok("{}"),
         [](Calls& c) { AccountAPI::sharedInstance().resetPassword("pw", std::nullopt, nullptr, c.fail()); },
         std::nullopt, std::nullopt, "error RavoInvalidArgumentDomain -1 0"},
        {"confirmEmail without code", ok("{}"),
         [](Calls& c) { AccountAPI::sharedInstance().confirmEmail("a@b.c", std::nullopt, nullptr, c.fail()); },
         std::nullopt, std::nullopt, "error RavoInvalidArgumentDomain -1 0"},
        {"resetPassword", ok(kUserReply),
         [](Calls& c) { AccountAPI::sharedInstance().resetPassword("pw", "rt", c.ok<User>(describeUser), c.fail()); },
         std::pair{"POST", "/account/password"}, json::parse(R"({"password":"pw","reset_password_token":"rt"})"),
         "user 7 t7 confirmed"},
        {"updateDeviceToken delivers an Account", ok(R"({"id":"7","is_live":true})"),
         [](Calls& c) {
             // The PATCH on /account decodes its reply as an Account rather than a User.
             AccountAPI::sharedInstance().updateDeviceToken(
                 Account{}, c.ok<Account>([](const Account& a) { return "account " + text(a.id); }), c.fail());
         },
         std::pair{"PATCH", "/account"}, Account{}.toDictionary(), "account 7"},
        {"quality relative", FakeReply::json(200, "not json \x01", "application/octet-stream"),
         [](Calls& c) {
             // quality hands back the raw body as text without any JSON check, even for control
             // bytes and an octet-stream type, and a relative path resolves under the base.
             CastAPI::sharedInstance().quality(
                 "/probe/q.bin", c.ok<std::string>([](const std::string& b) { return "bytes " + b; }), c.fail());
         },
         std::pair{"GET", "/probe/q.bin"}, std::nullopt, "bytes not json \x01"},
        {"quality absolute", FakeReply::json(200, "{}", "text/html"),
         [&](Calls& c) {
             // An absolute URL is fetched as given, and an HTML type is still accepted as bytes.
             // The next case shows that a file URL is refused with an invalid-argument error and
             // nothing is sent.
             CastAPI::sharedInstance().quality(
                 elsewhere, c.ok<std::string>([](const std::string& b) { return "bytes " + b; }), c.fail());
         },
         std::pair{"GET", "/elsewhere/q.bin"}, std::nullopt, "bytes {}"},
        {"quality of a file URL", ok("{}"),
         [](Calls& c) { CastAPI::sharedInstance().quality("file:///etc/passwd", nullptr, c.fail()); }, std::nullopt,
         std::nullopt, "error RavoInvalidArgumentDomain -1 0"},
        {"audience array", ok("[]"), [](Calls& c) { CastAPI::sharedInstance().audience("c1", nullptr, c.fail()); },
         std::pair{"GET", "/casts/c1/audience"}, std::nullopt, "error Invalid response -1 0"},
        {"audience without likers", ok(R"({"viewers":{"total":2,"data":[{"id":"1"},{"id":"2"}]}})"),
         [](Calls& c) {
             // Just before this, an array reply goes to failure with the domain "Invalid
             // response". Here an object without likers still decodes, with no likers, and the
             // viewers' total and records both read 2.
             CastAPI::sharedInstance().audience("c1", c.ok<Audience>([](const Audience& a) {
                 return std::string(a.likers ? "likers" : "no likers") + ", viewers "
                        + std::to_string(a.viewers->data.records->size()) + " of " + std::to_string(a.viewers->total);
             }),
                                                c.fail());
         },
         std::pair{"GET", "/casts/c1/audience"}, std::nullopt, "no likers, viewers 2 of 2"},
        {"update cast, empty reply", FakeReply::json(200, "", ""),
         [&](Calls& c) {
             // update takes a no-argument success callback, so an empty 200 reply counts as done.
             CastAPI::sharedInstance().update(
                 "c1", cast, [&c] { ++c.count, c.outcome = "updated"; }, c.fail());
         },
         std::pair{"PATCH", "/casts/c1"}, cast.toDictionary(), "updated"},
        {"shareCast 201", ok(R"({"anything":[1]})", 201),
         [&](Calls& c) {
             // shareCast delivers a string. For a 201 holding an unrelated object, that string is
             // empty.
             MessageAPI::sharedInstance().shareCast(
                 share, c.ok<std::string>([](const std::string& s) { return "shared '" + s + "'"; }), c.fail());
         },
         std::pair{"POST", "/messages"}, share.toDictionary(), "shared ''"},
        {"cast converts its user's lists", ok((std::string(R"({"id":"c1","user":)") + kUserWithLists + "}").c_str()),
         [](Calls& c) {
             // The user inside a cast has its lists turned into records. The apps entry, whose
             // only element has an empty label, comes out "empty".
             CastAPI::sharedInstance().cast("c1", c.ok<Cast>([](const Cast& k) { return describeLists(*k.user); }),
                                            c.fail());
         },
         std::pair{"GET", "/casts/c1"}, std::nullopt, "followers 1 records, apps empty, badges 1 records"},
        {"show converts its lists", ok(kUserWithLists),
         [](Calls& c) { UserAPI::sharedInstance().show("u1", c.ok<User>(describeLists), c.fail()); },
         std::pair{"GET", "/users/u1"}, std::nullopt, "followers 1 records, apps empty, badges 1 records"},
        {"followers stay plain", ok((std::string("[") + kUserWithLists + "]").c_str()),
         [](Calls& c) {
             // Users inside a list reply keep their lists plain, unlike the cast and show replies.
             UserAPI::sharedInstance().followers(
                 "u1", c.ok<std::vector<User>>([](const std::vector<User>& u) { return describeLists(u.at(0)); }),
                 c.fail());
         },
         std::pair{"GET", "/users/u1/followers"}, std::nullopt, "followers plain, apps plain, badges plain"},
        {"gems", ok(kUserReply),
         [&](Calls& c) {
             // The gems go out as a JSON array that leaves out unset fields, such as the second
             // gem's type. In the next case, nullopt sends an empty body.
             UserAPI::sharedInstance().gems("u1", std::vector<Gem>{gem1, gem2}, c.ok<User>(describeUser), c.fail());
         },
         std::pair{"PUT", "/users/u1/gems"}, json::parse(R"([{"count":1,"type":"rose"},{"count":2}])"),
         "user 7 t7 confirmed"},
        {"gems absent", ok(kUserReply),
         [&](Calls& c) { UserAPI::sharedInstance().gems("u1", std::nullopt, c.ok<User>(describeUser), c.fail()); },
         std::pair{"PUT", "/users/u1/gems"}, std::nullopt, "user 7 t7 confirmed"},
        {"leaderboard ignores its argument", ok("[]"),
         [](Calls& c) {
             // "weekly" appears nowhere in the request path.
             UserAPI::sharedInstance().leaderboard(
                 "weekly", c.ok<std::vector<User>>([](const auto& u) { return std::to_string(u.size()) + " users"; }),
                 c.fail());
         },
         std::pair{"GET", "/users/leaderboard"}, std::nullopt, "0 users"},
        {"explore keeps plain lists", ok(R"({"apps":[{"label":{}}],"users":[]})"),
         [](Calls& c) {
             // Explore keeps apps as raw JSON, which dumps back unchanged.
             ExploreAPI::sharedInstance().explore(c.ok<Explore>([](const Explore& e) { return e.apps->dump(); }),
                                                  c.fail());
         },
         std::pair{"GET", "/explore"}, std::nullopt, R"([{"label":{}}])"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.replyWith(c.reply);
        const size_t before = server.requests().size();
        Calls calls;
        c.call(calls);
        // After the first callback, one more runOnce lets any second delivery run, so a count of 1
        // means there was only one callback.
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return calls.count > 0; }, 20s));
        (void)platform::MainQueue::runOnce();
        EXPECT_EQ(calls.count, 1);
        EXPECT_EQ(calls.outcome, c.outcome);
        const auto requests = server.requests();
        // Cases that must not send anything have to leave the request log unchanged.
        if (!c.request) {
            EXPECT_EQ(requests.size(), before);
            continue;
        }
        ASSERT_EQ(requests.size(), before + 1);
        const RecordedRequest& r = requests.back();
        EXPECT_EQ(r.method, c.request->first);
        EXPECT_EQ(r.target, c.request->second);
        // Bodies are compared as parsed JSON, so key order does not matter. When no body is
        // expected, the sent body must be empty.
        if (c.body)
            EXPECT_EQ(json::parse(r.body), *c.body);
        else
            EXPECT_EQ(r.body, "");
    }
}

TEST_F(EndpointTest, TheQualityProbeCarriesNoneOfTheServiceHeaders)
{
    // A user is set, so the user headers would appear if the service headers were applied to this
    // request.
    AccountAPI::sharedInstance().setupUser("7", "t7");
    server.replyWith(FakeReply::json(200, "ok", "text/plain"));
    Outcome<std::string> outcome;
    CastAPI::sharedInstance().quality("q", outcome.success(), outcome.failure());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.result, "ok");
    const RecordedRequest r = server.requests().back();
    // None of the key, secret, user or content-type headers may reach the quality request.
    for (const char* name :
         {"X-Ravo-API-Key", "X-Ravo-API-Secret", "X-Ravo-User-ID", "X-Ravo-User-Token", "Content-Type"})
        EXPECT_FALSE(r.header(name)) << name;
    // The User-Agent must differ from the service's agent; an absent header also passes.
    EXPECT_NE(r.header("User-Agent"), CastAPI::sharedInstance().getUserAgent());
}

// Every operation's method and path, to catch typos.
TEST_F(EndpointTest, EveryOperationHasItsMethodAndPath)
{
    // Every call gets a 500, so each ends in the failure callback with the same text whatever
    // model it would decode. The success callbacks are null.
    server.replyWith(FakeReply::json(500, "{}"));
    Calls calls;
    const Failure f = calls.fail();
    auto& account = AccountAPI::sharedInstance();
    auto& apps = AppAPI::sharedInstance();
    auto& casts = CastAPI::sharedInstance();
    auto& explore = ExploreAPI::sharedInstance();
    auto& messages = MessageAPI::sharedInstance();
    auto& users = UserAPI::sharedInstance();
    auto& search = SearchAPI::sharedInstance();
    // Each row pairs one call with the method and target it must send; for example, follow and
    // unfollow share a path, using PUT and DELETE.
    const std::vector<std::tuple<std::function<void()>, const char*, const char*>> table{
        {[&] { account.check(nullptr, f); }, "GET", "/account"},
        {[&] { account.update(Account{}, nullptr, f); }, "PATCH", "/account"},
        {[&] { account.updateDeviceToken(Account{}, nullptr, f); }, "PATCH", "/account"},
        {[&] { account.loginByIdentify(Account{}, nullptr, f); }, "POST", "/sessions"},
        {[&] { account.loginBySocial(Account{}, nullptr, f); }, "POST", "/account"},
        {[&] { account.signup(Account{}, nullptr, f); }, "POST", "/account"},
        {[&] { account.recoverPassword("e", nullptr, f); }, "POST", "/account/recover"},
        {[&] { account.resetPassword("p", "t", nullptr, f); }, "POST", "/account/password"},
        {[&] { account.payments("r", nullptr, f); }, "POST", "/payments"},
        {[&] { account.findFriends(nullptr, f); }, "GET", "/account/find_friends"},
        {[&] { account.followFriends(json::object(), nullptr, f); }, "POST", "/account/follow_friends"},
        {[&] { account.bindEmail("e", nullptr, f); }, "PUT", "/account/email"},
        {[&] { account.confirmEmail("e", "c", nullptr, f); }, "PUT", "/account/email/confirm"},
        {[&] { account.confirmPhone("t", nullptr, f); }, "PUT", "/account/phone/confirm"},
        {[&] { apps.apps(nullptr, f); }, "GET", "/apps"},
        {[&] { apps.replaykitApps(nullptr, f); }, "GET", "/apps/replaykit"},
        {[&] { apps.app("a", nullptr, f); }, "GET", "/apps/a"},
        {[&] { apps.appCasts("a", nullptr, f); }, "GET", "/apps/a/casts"},
        {[&] { apps.appUsers("a", nullptr, f); }, "GET", "/apps/a/users"},
        {[&] { apps.addApp("d", nullptr, f); }, "POST", "/apps"},
        {[&] { casts.casts(nullptr, f); }, "GET", "/casts"},
        {[&] { casts.cast("c", nullptr, f); }, "GET", "/casts/c"},
        {[&] { casts.update("c", Cast{}, nullptr, f); }, "PATCH", "/casts/c"},
        {[&] { casts.remove("c", nullptr, f); }, "DELETE", "/casts/c"},
        {[&] { casts.like("c", nullptr, f); }, "PUT", "/casts/c/like"},
        {[&] { casts.report("c", json::object(), nullptr, f); }, "PUT", "/casts/c/report"},
        {[&] { casts.quality("/q", nullptr, f); }, "GET", "/q"},
        {[&] { casts.coins("c", Cash{}, nullptr, f); }, "PUT", "/casts/c/coins"},
        {[&] { casts.audience("c", nullptr, f); }, "GET", "/casts/c/audience"},
        {[&] { explore.explore(nullptr, f); }, "GET", "/explore"},
        {[&] { explore.exploreUser(nullptr, f); }, "GET", "/explore/users"},
        {[&] { search.users("q", nullptr, f); }, "GET", "/search/users/q"},
        {[&] { search.apps("q", nullptr, f); }, "GET", "/search/apps/q"},
        {[&] { users.show("u", nullptr, f); }, "GET", "/users/u"},
        {[&] { users.follow("u", nullptr, f); }, "PUT", "/users/u/follow"},
        {[&] { users.unfollow("u", nullptr, f); }, "DELETE", "/users/u/follow"},
        {[&] { users.following("u", nullptr, f); }, "GET", "/users/u/following"},
        {[&] { users.followers("u", nullptr, f); }, "GET", "/users/u/followers"},
        {[&] { users.topFollowers("u", nullptr, f); }, "GET", "/users/u/top_followers"},
        {[&] { users.casts("u", nullptr, f); }, "GET", "/users/u/casts"},
        {[&] { users.apps("u", nullptr, f); }, "GET", "/users/u/apps"},
        {[&] { users.recommended(nullptr, f); }, "GET", "/users/recommended"},
        {[&] { users.leaderboard(std::nullopt, nullptr, f); }, "GET", "/users/leaderboard"},
        {[&] { users.coins("u", Cash{}, nullptr, f); }, "PUT", "/users/u/coins"},
        {[&] { users.gems("u", std::vector<Gem>{}, nullptr, f); }, "PUT", "/users/u/gems"},
        {[&] { users.deleteRole("c", "u", nullptr, f); }, "DELETE", "/users/c/roles/u"},
        {[&] { users.updateRole("c", "u", Role{}, nullptr, f); }, "POST", "/users/c/roles"},
        {[&] { users.getRole("c", "u", nullptr, f); }, "GET", "/users/c/roles/u"},
        {[&] { users.friends(nullptr, f); }, "GET", "/friends"},
        {[&] { users.haters("u", nullptr, f); }, "GET", "/users/u/haters"},
        {[&] { users.moderators("u", nullptr, f); }, "GET", "/users/u/moderators"},
        {[&] { users.badgeWithCategory("b", nullptr, f); }, "GET", "/badges/b"},
        {[&] { users.claimRewardForBadgeCategory("b", nullptr, f); }, "PATCH", "/badges/b/claim"},
        {[&] { messages.messages(nullptr, f); }, "GET", "/messages"},
        {[&] { messages.messages("u", nullptr, f); }, "GET", "/users/u/messages"},
        {[&] { messages.send("u", Message{}, nullptr, f); }, "POST", "/users/u/messages"},
        {[&] { messages.shareCast(ShareCast{}, nullptr, f); }, "POST", "/messages"},
        {[&] { ServerAPI::sharedInstance().servers(nullptr, f); }, "GET", "/servers"},
        {[&] { ServerAPI::sharedInstance().serverAddress("s", nullptr, f); }, "GET", "/servers/select/s"},
        {[&] { PropertyAPI::sharedInstance().properties(nullptr, f); }, "GET", "/properties/luma-cap-release-version"},
    };
    for (const auto& [call, method, target] : table) {
        SCOPED_TRACE(target);
        // Waiting for the count to pass before ties each check to this row's own callback.
        const int before = calls.count;
        call();
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return calls.count > before; }, 20s));
        EXPECT_EQ(calls.outcome, "error RavoResponseErrorDomain -1011 500");
        EXPECT_EQ(server.requests().back().method, method);
        EXPECT_EQ(server.requests().back().target, target);
    }
    // Exactly one request per row, so no operation sent more than one.
    EXPECT_EQ(server.requests().size(), table.size());
}

TEST_F(EndpointTest, PathArgumentsAreOneEscapedSegment)
{
    server.replyWith(FakeReply::json(200, R"({"address":"a"})"));
    // Spaces, slashes, ?, # and % are percent-encoded. Letters, digits and -, _, ., ~ are kept.
    // "." and ".." alone become %2E, so they cannot act as path steps, and "../../account" stays
    // inside one segment. Non-ASCII bytes become uppercase %XX one byte at a time. An empty
    // argument is refused without sending.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"closest", "/servers/select/closest"},
        {"a b", "/servers/select/a%20b"},
        {"../../account", "/servers/select/..%2F..%2Faccount"},
        {"..", "/servers/select/%2E%2E"},
        {".", "/servers/select/%2E"},
        {"x?y#z", "/servers/select/x%3Fy%23z"},
        {"100%", "/servers/select/100%25"},
        {"A-z_0.9~", "/servers/select/A-z_0.9~"},
        {"\xc3\xbc", "/servers/select/%C3%BC"},
        {"", std::nullopt},
    };
    for (const auto& [argument, target] : cases) {
        SCOPED_TRACE(argument);
        const size_t before = server.requests().size();
        Outcome<Server> outcome;
        ServerAPI::sharedInstance().serverAddress(argument, outcome.success(), outcome.failure());
        ASSERT_TRUE(outcome.wait());
        if (!target) {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->domain, kInvalidArgumentDomain);
            EXPECT_EQ(server.requests().size(), before);
            continue;
        }
        EXPECT_TRUE(outcome.result);
        EXPECT_EQ(server.requests().back().target, *target);
    }
    // Every argument of a two-argument path is checked.
    Outcome<User> role;
    // An empty second argument is refused in the invalid-argument domain as well.
    UserAPI::sharedInstance().getRole("owner", "", role.success(), role.failure());
    ASSERT_TRUE(role.wait());
    EXPECT_EQ(role.error->domain, kInvalidArgumentDomain);
}
