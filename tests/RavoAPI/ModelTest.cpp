/*
 * Tests for the ravo model layer: reading and writing dates, building records from JSON objects,
 * writing them back as dictionaries, turning raw arrays into typed records, the Msg helpers and
 * the cached current Device. Most tests are tables of input and expected result, run in a loop
 * that names the failing input through a streamed message or SCOPED_TRACE. The Msg date test
 * changes the process time zone through TZ and restores it at the end. The Device expectations
 * hold only if setDisplaySize runs before the first currentDevice call in the process, since that
 * first call fixes the instance.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "RavoAPI/Models.h"
#include "RavoAPI/SystemInfo.h"

using ravo::json;

namespace {

// Parses and then formats again, so each case checks both steps through one normalized string that
// gtest prints readably on a mismatch.
std::optional<std::string> dateText(std::string_view text)
{
    auto date = ravo::dateFromText(text);
    // A failed parse becomes nullopt, so rejected inputs compare equal to the std::nullopt entries
    // in the table.
    return date ? std::optional(ravo::textFromDate(*date)) : std::nullopt;
}

}  // namespace

// Offsets are subtracted to reach UTC: 10:00 at +0100 is 09:00, and 10:00 at -0130 is 11:30. The
// expected results accept +hhmm, +hh:mm, +hh, Z or no offset, which is read as UTC. Fractions are
// padded or cut to three digits (.5 becomes .500 and .123456789 becomes .123), but ten digits, an
// empty fraction, a space separator, impossible dates, hour 24, offset 25 and trailing text are
// rejected.
TEST(DateTransformer, ReadsTheServiceFormsAndWritesUtcWithMilliseconds)
{
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases{
        {"2024-05-01T10:00:00.000+0100", "2024-05-01T09:00:00.000+0000"},
        {"2024-05-01T10:00:00.250-0130", "2024-05-01T11:30:00.250+0000"},
        {"2024-05-01T10:00:00+0100", "2024-05-01T09:00:00.000+0000"},
        {"2024-05-01T10:00:00.123Z", "2024-05-01T10:00:00.123+0000"},
        {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000+0000"},
        {"2024-05-01T10:00:00.5+01:00", "2024-05-01T09:00:00.500+0000"},
        {"2024-05-01T10:00:00.123456789-02:30", "2024-05-01T12:30:00.123+0000"},
        {"2024-05-01T10:00:00+01", "2024-05-01T09:00:00.000+0000"},
        {"2024-05-01T10:00:00", "2024-05-01T10:00:00.000+0000"},
        {"2024-02-29T23:59:59.999+0000", "2024-02-29T23:59:59.999+0000"},
        {"1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59.500+0000"},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
        {"2024-05-01", std::nullopt},
        {"2024-05-01 10:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T10:00:00+2500", std::nullopt},
        {"2024-05-01T10:00:00.Z", std::nullopt},
        {"2024-05-01T10:00:00.1234567890Z", std::nullopt},
        {"2024-05-01T10:00:00Zjunk", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(dateText(text), expected) << text;
}

// Text fields accept numbers and booleans, and integer fields truncate floats. Null counts as
// absent, and a bad URL or date drops only that field. A wrong type or an out-of-range number in a
// top-level field fails the whole User. In a nested record the same failure drops only that
// record, as the final cast case with 3000000000 shows.
TEST(Records, ReadEachKindByTheMappingRules)
{
    // built says whether initWithDictionary must return a value; check may be null for cases that
    // expect no record.
    struct Case {
        const char* json;
        bool built;
        std::function<void(const ravo::User&)> check;
    };
    const std::vector<Case> cases{
        {R"({})", true,
         [](const ravo::User& u) {
             EXPECT_FALSE(u.id);
             EXPECT_EQ(u.score, 0);
             EXPECT_FALSE(u.is_live);
             EXPECT_FALSE(u.device);
             EXPECT_TRUE(u.apps.empty());
         }},
        {R"({"id":12,"username":"ann","display_name":-3})", true,
         [](const ravo::User& u) {
             EXPECT_EQ(u.id, "12");
             EXPECT_EQ(u.username, "ann");
             // A number in a text field keeps its JSON text, so -3 becomes "-3" and 12 becomes
             // "12".
             EXPECT_EQ(u.display_name, "-3");
         }},
        {R"({"id":1.5,"hint":true})", true,
         [](const ravo::User& u) {
             EXPECT_EQ(u.id, "1.5");
             // A boolean true in a text field is written as "1".
             EXPECT_EQ(u.hint, "1");
         }},
        {R"({"id":null,"score":null,"is_live":null,"device":null,"apps":null,"created_at":null})", true,
         [](const ravo::User& u) {
             EXPECT_FALSE(u.id);
             EXPECT_EQ(u.score, 0);
             EXPECT_FALSE(u.created_at);
         }},
        {R"({"score":12.9,"stream_milliseconds":1.25,"is_live":1,"is_verified":0,"is_new":true})", true,
         [](const ravo::User& u) {
             // 12.9 into the integer score is cut to 12, while the double field keeps 1.25
             // exactly.
             EXPECT_EQ(u.score, 12);
             EXPECT_DOUBLE_EQ(u.stream_milliseconds, 1.25);
             EXPECT_TRUE(u.is_live);
             EXPECT_FALSE(u.is_verified);
             EXPECT_TRUE(u.is_new);
         }},
        {R"({"web_url":"https://ravo.example/u/ann?x=1#top"})", true,
         [](const ravo::User& u) { EXPECT_EQ(u.web_url, "https://ravo.example/u/ann?x=1#top"); }},
        {R"({"web_url":"not a url"})", true, [](const ravo::User& u) { EXPECT_FALSE(u.web_url); }},
        {R"({"web_url":"https://bad%zz"})", true, [](const ravo::User& u) { EXPECT_FALSE(u.web_url); }},
        {R"({"created_at":"2024-05-01T10:00:00.000+0100"})", true,
         [](const ravo::User& u) { EXPECT_EQ(ravo::textFromDate(*u.created_at), "2024-05-01T09:00:00.000+0000"); }},
        {R"({"created_at":1.5})", true,
         [](const ravo::User& u) { EXPECT_EQ(ravo::textFromDate(*u.created_at), "1970-01-01T00:00:01.500+0000"); }},
        {R"({"created_at":"soon"})", true, [](const ravo::User& u) { EXPECT_FALSE(u.created_at); }},
        {R"({"device":"phone"})", true, [](const ravo::User& u) { EXPECT_FALSE(u.device); }},
        {R"({"device":{"model":{}}})", true, [](const ravo::User& u) { EXPECT_FALSE(u.device); }},
        {R"({"device":{"model":"Pixel","display_width":1080}})", true,
         [](const ravo::User& u) {
             EXPECT_EQ(u.device->model, "Pixel");
             EXPECT_EQ(u.device->display_width, 1080);
         }},
        {R"({"cast":{"user":{"username":"deep"},"video_width":640}})", true,
         [](const ravo::User& u) {
             // Nested records are read by the same rules, so the cast carries its own User.
             EXPECT_EQ(u.cast->user->username, "deep");
             EXPECT_EQ(u.cast->video_width, 640);
         }},
        {R"({"top_followers":[{"username":"b"},3]})", true,
         [](const ravo::User& u) {
             // Before convertRecords, top_followers only keeps the raw array, including the
             // non-object 3, and records stays empty.
             EXPECT_EQ(*u.top_followers.plain, json::parse(R"([{"username":"b"},3])"));
             EXPECT_FALSE(u.top_followers.records);
         }},
        {R"({"unknown":{"deep":[1,2]},"username":"ann"})", true,
         [](const ravo::User& u) { EXPECT_EQ(u.username, "ann"); }},
        {R"({"username":{}})", false, nullptr},
        {R"({"username":["a"]})", false, nullptr},
        {R"({"score":"12"})", false, nullptr},
        {R"({"score":1e30})", false, nullptr},
        {R"({"is_live":"yes"})", false, nullptr},
        {R"({"web_url":5})", false, nullptr},
        {R"({"created_at":{}})", false, nullptr},
        {R"({"apps":{}})", false, nullptr},
        {R"({"cast":{"video_width":3000000000}})", true, [](const ravo::User& u) { EXPECT_FALSE(u.cast); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto user = ravo::User::initWithDictionary(json::parse(c.json));
        // ASSERT stops the test on a mismatch, so check never dereferences a record that was not
        // built.
        ASSERT_EQ(user.has_value(), c.built);
        if (user && c.check)
            c.check(*user);
    }
    // Top-level input that is not a JSON object yields no record.
    EXPECT_FALSE(ravo::User::initWithDictionary(json::array()));
    EXPECT_FALSE(ravo::User::initWithDictionary(json("text")));
}

// toDictionary leaves out unset text and record fields but always writes numeric and flag fields
// with their defaults. The expected set is therefore the three fields set here plus fifteen
// counters and flags, eighteen keys in all.
TEST(Records, DictionaryFormLeavesOutEmptyFieldsButKeepsNumbersAndFlags)
{
    ravo::Device device;
    device.model = "Pixel";
    ravo::Account signIn;
    signIn.identity = "ann";
    signIn.password = "pw";
    // The Account holds the Device through a shared_ptr, so the nested record is written out with
    // its zero display sizes.
    signIn.device = std::make_shared<ravo::Device>(device);
    const json dict = signIn.toDictionary();

    std::set<std::string> keys;
    for (const auto& [key, value] : dict.items())
        keys.insert(key);
    const std::set<std::string> expected{"identity",
                                         "password",
                                         "device",
                                         "followers_count",
                                         "following_count",
                                         "score",
                                         "casts_count",
                                         "views_count",
                                         "coins_amount",
                                         "gems_amount",
                                         "likes_count",
                                         "stream_milliseconds",
                                         "contributed_gems_amount",
                                         "is_email_confirmed",
                                         "is_phone_confirmed",
                                         "is_account_confirmed",
                                         "is_new_badges_available",
                                         "is_vantrel_ad_enabled"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(dict["score"], 0);
    EXPECT_EQ(dict["is_account_confirmed"], false);
    EXPECT_EQ(dict["device"], json::parse(R"({"model":"Pixel","display_width":0,"display_height":0})"));
    // toJSONString must serialize exactly the same dictionary that toDictionary returns.
    EXPECT_EQ(json::parse(signIn.toJSONString()), dict);
}

// After one read, the dictionary form is stable: dates come back normalized to UTC with
// milliseconds, and reading that dictionary again writes it out unchanged.
TEST(Records, RoundTripsAndSpecialFields)
{
    const auto user = ravo::User::initWithDictionary(json::parse(
        R"({"id":"7","authentication_token":"t","is_live":true,"created_at":"2024-05-01T10:00:00Z",
            "cast":{"title":"run"},"top_followers":[{"id":"8"}],"avatar":{"small_url":"https://i/s.png"}})"));
    ASSERT_TRUE(user);
    const json userDict = user->toDictionary();
    EXPECT_EQ(userDict["created_at"], "2024-05-01T10:00:00.000+0000");
    EXPECT_EQ(userDict["cast"]["title"], "run");
    EXPECT_EQ(userDict["top_followers"], json::parse(R"([{"id":"8"}])"));
    EXPECT_EQ(userDict["avatar"], json::parse(R"({"small_url":"https://i/s.png"})"));
    EXPECT_EQ(ravo::User::initWithDictionary(userDict)->toDictionary(), userDict);

    // Read back as an Account, a User keeps the Account's fields only.
    const auto account = ravo::Account::initWithDictionary(userDict);
    ASSERT_TRUE(account);
    const json accountDict = account->toDictionary();
    EXPECT_EQ(accountDict["authentication_token"], "t");
    // Keys that Account does not declare are dropped on read, so they cannot reappear on write.
    for (const char* key : {"is_live", "created_at", "cast", "top_followers"})
        EXPECT_FALSE(accountDict.contains(key)) << key;

    // Message's status is neither read nor written.
    const auto message = ravo::Message::initWithDictionary(json::parse(R"({"status":3,"text":"hi"})"));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->status, 0);
    EXPECT_FALSE(message->toDictionary().contains("status"));
    // isIgnoredField names the keys skipped in both directions, which is why status stays at its
    // default 0 above.
    EXPECT_TRUE(ravo::Message::isIgnoredField("status"));
    EXPECT_FALSE(ravo::Message::isIgnoredField("text"));

    // Server's dates use camel-case keys.
    const auto server = ravo::Server::initWithDictionary(
        json::parse(R"({"address":"rlsp://a/live","createdAt":"2024-05-01T10:00:00Z","created_at":"x"})"));
    ASSERT_TRUE(server);
    EXPECT_EQ(server->toDictionary()["createdAt"], "2024-05-01T10:00:00.000+0000");
    // The snake-case "x" is not parsed as a date, does not fail the build and is not written back.
    EXPECT_FALSE(server->toDictionary().contains("created_at"));

    // Presence keeps any value of created_at as it is.
    const auto presence = ravo::Presence::initWithDictionary(json::parse(R"({"created_at":{".sv":"timestamp"}})"));
    EXPECT_EQ(presence->toDictionary()["created_at"], json::parse(R"({".sv":"timestamp"})"));
}

// The expected results flatten nested arrays in order and skip elements that are neither objects
// nor arrays (5, "x", null, true), giving a, b, c, d. One object that cannot be built fails the
// whole array, and so does a top level that is not an array.
TEST(Records, ArrayConversion)
{
    struct Case {
        const char* json;
        std::optional<std::vector<std::string>> values;
    };
    const std::vector<Case> cases{
        {R"([{"value":"a"},5,"x",null,true,[{"value":"b"},[{"value":"c"}]],{"value":"d"}])",
         std::vector<std::string>{"a", "b", "c", "d"}},
        {R"([])", std::vector<std::string>{}},
        {R"([[],[]])", std::vector<std::string>{}},
        {R"([{"value":"a"},{"value":{}}])", std::nullopt},
        {R"([[{"value":[]}]])", std::nullopt},
        {R"({"value":"a"})", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto records = ravo::Property::arrayFromDictionaries(json::parse(c.json));
        ASSERT_EQ(records.has_value(), c.values.has_value());
        if (!records)
            continue;
        std::vector<std::string> values;
        for (const auto& r : *records)
            values.push_back(r.value.value_or("?"));
        EXPECT_EQ(values, *c.values);
        // Writing back produces one dictionary per record, with no flattening left to undo.
        EXPECT_EQ(ravo::Property::arrayToDictionaries(*records).size(), values.size());
    }

    auto user = ravo::User::initWithDictionary(
        json::parse(R"({"top_followers":[{"id":"1"}],"apps":[{"label":{}}],"badges":[{"name":"first"}]})"));
    // convertRecords builds typed records from each field's raw array.
    ravo::convertRecords(user->top_followers);
    ravo::convertRecords(user->apps);
    ravo::convertRecords(user->badges);
    EXPECT_EQ(user->top_followers.records->at(0).id, "1");
    // An element that cannot be built ({"label":{}}) leaves apps empty after conversion, and an
    // empty list is left out of the dictionary.
    EXPECT_TRUE(user->apps.empty());
    EXPECT_EQ(user->badges.records->at(0).name, "first");
    EXPECT_EQ(user->toDictionary()["badges"][0]["name"], "first");
    EXPECT_FALSE(user->toDictionary().contains("apps"));
}

// Worked through with local time at UTC+2: date text is read as local time, ignoring its own
// offset and fraction, so 10:00 becomes 08:00 UTC. Digits are milliseconds since the epoch after
// leading spaces, stopping at the first non-digit: "  42abc" gives 42 ms. A Z suffix, a bad month
// or a bare or negative sign gives nothing, while "0", "abc", "+0" and "" give the current time.
TEST(Msg, CreatedAtDate)
{
    const char* savedTZ = std::getenv("TZ");
    // The value is copied because a later setenv may overwrite the string getenv returned.
    const std::string saved = savedTZ ? savedTZ : "";
    setenv("TZ", "XST-02", 1);  // two hours east of UTC
    // tzset makes the C library reread TZ, so local-time conversion uses the new zone.
    tzset();
    auto at = [](std::optional<std::string> createdAt) {
        ravo::Msg msg;
        msg.created_at = std::move(createdAt);
        return msg.createdAtDate();
    };
    const std::vector<std::pair<std::string, std::string>> fixed{
        {"2024-05-01T10:00:00.123+0500", "2024-05-01T08:00:00.000+0000"},
        {"2024-05-01 10:00:00", "2024-05-01T08:00:00.000+0000"},
        {"1000", "1970-01-01T00:00:01.000+0000"},
        {"  42abc", "1970-01-01T00:00:00.042+0000"},
        {"1714557600000", "2024-05-01T10:00:00.000+0000"},
    };
    for (const auto& [text, expected] : fixed) {
        const auto date = at(text);
        ASSERT_TRUE(date) << text;
        EXPECT_EQ(ravo::textFromDate(*date), expected) << text;
    }
    for (const char* text : {"2024-05-01T10:00:00Z", "2024-13-01T10:00:00.5", "-", "-5"})
        EXPECT_FALSE(at(std::string(text))) << text;
    for (const char* text : {"0", "abc", "+0", ""}) {
        // The one-second margin allows for clock granularity between the bounds and the call.
        const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
        const auto date = at(std::string(text));
        ASSERT_TRUE(date) << text;
        EXPECT_GE(*date, before) << text;
        EXPECT_LE(*date, std::chrono::system_clock::now()) << text;
    }
    EXPECT_FALSE(at(std::nullopt));
    // TZ is unset rather than set to empty when it was absent, because an empty TZ is not the same
    // as no TZ.
    if (savedTZ)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Msg, DisplayNameAndEquality)
{
    auto msg = [](std::optional<std::string> display, std::optional<std::string> name) {
        ravo::Msg m;
        m.user_display_name = std::move(display);
        m.user_name = std::move(name);
        return m;
    };
    // The display name wins unless it is empty or missing; then the user name is used, and with
    // neither the result is nullopt.
    EXPECT_EQ(msg("Ann", "ann").getDisplayName(), "Ann");
    EXPECT_EQ(msg("", "ann").getDisplayName(), "ann");
    EXPECT_EQ(msg(std::nullopt, "ann").getDisplayName(), "ann");
    EXPECT_EQ(msg(std::nullopt, std::nullopt).getDisplayName(), std::nullopt);

    ravo::Msg a, b;
    a.text = b.text = "hi";
    a.user_id = b.user_id = "1";
    a.type = "msg";
    // The two messages are still equal though only a has a type, while a different user_id makes
    // them unequal.
    EXPECT_TRUE(a.isEqual(b));
    b.user_id = "2";
    EXPECT_FALSE(a.isEqual(b));
}

TEST(Device, CurrentDeviceIsBuiltOnceFromThisMachine)
{
    ravo::Device::setDisplaySize(1920, 1080);
    const ravo::Device& device = ravo::Device::currentDevice();
    ravo::Device::setDisplaySize(1080, 1920);  // a rotation later changes nothing
    // The same address shows currentDevice returns one instance built once, not a fresh reading
    // each time.
    EXPECT_EQ(&ravo::Device::currentDevice(), &device);
    EXPECT_EQ(device.display_width, 1920);
    EXPECT_EQ(device.display_height, 1080);
    EXPECT_EQ(device.platform, "iOS");
    EXPECT_EQ(device.manufacturer, "Apple Inc");
    EXPECT_EQ(device.platform_release, ravo::operatingSystemVersion());
    EXPECT_EQ(device.platform_locale, ravo::preferredLanguage());
    // The fingerprint joins machine name, model, platform and OS version with semicolons.
    EXPECT_EQ(device.fingerprint,
              ravo::hardwareMachineName() + ";" + *device.model + ";iOS;" + ravo::operatingSystemVersion());
    const json dict = device.toDictionary();
    EXPECT_EQ(dict["display_width"], 1920);
    // The dictionary writes all eight fields of this device, including the fixed display size.
    EXPECT_EQ(dict.size(), 8u);
}
