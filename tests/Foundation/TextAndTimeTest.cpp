/*
 * Checks the text helpers of TimeUtils and StringUtils against tables of inputs and the exact
 * strings expected. The edge inputs include negative, NaN and infinite numbers and text with
 * combining marks and surrogate pairs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "Lumacap/Foundation/StringUtils.h"
#include "Lumacap/Foundation/TimeUtils.h"

using namespace lumacap;

namespace {

// Fractions of a second are dropped, so 59.9 gives 00:59. Hours appear from 3600 on, without
// padding, and showHours adds a 00 hour below that. Negative and NaN seconds read 00:00.
TEST(TimeUtils, ClockTexts) {
    const struct {
        double seconds;
        bool showHours;
        const char* expected;
    } cases[] = {
        {0, false, "00:00"},        {59.9, false, "00:59"},         {65, false, "01:05"},
        {65, true, "00:01:05"},     {75, false, "01:15"},           {3599.9, false, "59:59"},
        {3599.9, true, "00:59:59"}, {3600, false, "1:00:00"},       {3600, true, "1:00:00"},
        {3725, false, "1:02:05"},   {36000, false, "10:00:00"},     {360000, false, "100:00:00"},
        {-5, false, "00:00"},       {std::nan(""), false, "00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TimeUtils::clockText(c.seconds, c.showHours), c.expected) << c.seconds << " " << c.showHours;
    // 3725999 ms is 3725.999 s, cut to 3725 s: 1 h, 2 min, 5 s.
    EXPECT_EQ(TimeUtils::clockTextFromMilliseconds(3725999), "1:02:05");
}

TEST(TimeUtils, DateTextUsesTheCalendarYear) {
    const struct {
        QDateTime when;
        const char* expected;
    } cases[] = {
        // Local times. 2018-12-31 belongs to the first week of 2019: the year stays 2018.
        {QDateTime(QDate(2018, 12, 31), QTime(23, 59, 58)), "2018-12-31_23-59-58"},
        {QDateTime(QDate(2021, 1, 1), QTime(0, 0, 1)), "2021-01-01_00-00-01"},
        {QDateTime(QDate(2017, 3, 7), QTime(14, 5, 9)), "2017-03-07_14-05-09"},
    };
    for (const auto& c : cases) EXPECT_EQ(TimeUtils::dateText(c.when), c.expected);
    // The form yyyy-MM-dd_HH-mm-ss is 19 characters, whatever time the call without arguments
    // uses.
    EXPECT_EQ(TimeUtils::dateText().size(), 19);
}

// Counts are cut, never rounded: 99999 gives 99.9K and 999999 gives 999K. Below 10000 the whole
// number is shown. K, M and B follow, with fewer decimals as the leading part grows (12.3K but
// 123K). From 1e12, and for NaN or infinity, the text is INF.
TEST(StringUtils, AbbreviatedCounts) {
    const struct {
        double n;
        const char* expected;
    } cases[] = {
        {0, "0"},
        {9999.9, "9999"},
        {10000, "10.0K"},
        {12345, "12.3K"},
        {99999, "99.9K"},
        {100000, "100K"},
        {123456, "123K"},
        {999999, "999K"},
        {1000000, "1.0M"},
        {1234567, "1.23M"},
        {99999999, "99.9M"},
        {123456789, "123M"},
        {1234567890, "1.23B"},
        {999999999999, "999B"},
        {1e12, "INF"},
        {std::nan(""), "INF"},
        {std::numeric_limits<double>::infinity(), "INF"},
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtils::abbreviatedCount(c.n), c.expected) << c.n;
    EXPECT_EQ(StringUtils::numberText(10), "10.0");
    EXPECT_EQ(StringUtils::numberText(12.345), "12.345");
}

TEST(StringUtils, TextOperations) {
    EXPECT_TRUE(StringUtils::isEmpty(std::nullopt));
    EXPECT_TRUE(StringUtils::isEmpty(QString("")));
    EXPECT_FALSE(StringUtils::isNotEmpty(std::nullopt));
    EXPECT_TRUE(StringUtils::isNotEmpty(QString("a")));

    EXPECT_EQ(StringUtils::random(5, 5), 5u);
    std::set<uint32_t> seen;
    // Over 200 draws random(0, 2) gives 0 and 1 but never 2, so the upper bound is excluded.
    // random(5, 5) returns the bound itself.
    for (int i = 0; i < 200; ++i) seen.insert(StringUtils::random(0, 2));
    EXPECT_EQ(seen, (std::set<uint32_t>{0, 1}));

    // "e" + combining acute, an emoji of two UTF-16 units, then "x".
    const QString text = QString::fromUtf8("e\xCC\x81\xF0\x9F\x8E\x81x");
    // Indices count characters as the reader sees them: e with its accent is one and the emoji of
    // two UTF-16 units another. So index 1 starts at the emoji and index 3 is past the end.
    EXPECT_EQ(StringUtils::substringFromCharacter(text, 1), QString::fromUtf8("\xF0\x9F\x8E\x81x"));
    EXPECT_EQ(StringUtils::substringFromCharacter(text, 2), "x");
    EXPECT_EQ(StringUtils::substringFromCharacter(text, 3), "");
    EXPECT_EQ(StringUtils::substringFromCharacter(text, 0), text);
    EXPECT_EQ(StringUtils::substring("abcdef", 1, 3), "bc");
    EXPECT_EQ(StringUtils::substring("abcdef", 4), "ef");
    EXPECT_EQ(StringUtils::prefix("user@host@x", "@"), "user");
    EXPECT_EQ(StringUtils::prefix("plain", "@"), "plain");
    EXPECT_EQ(StringUtils::replace("a.b.c", ".", "/"), "a/b/c");
    EXPECT_EQ(StringUtils::replace("a*b", "*", "+"), "a+b") << "literal, not a pattern";
    EXPECT_EQ(StringUtils::trimmed(" \n\tx y \r\n"), "x y");
    // The text stops at the first NUL character.
    EXPECT_EQ(StringUtils::toNSString(QString("ab") + QChar(0) + "cd"), "ab");

    const QString unicode = QString::fromUtf8("Grüße \xF0\x9F\x8E\x81");
    EXPECT_EQ(StringUtils::base64Encoded("hi"), "aGk=");
    EXPECT_EQ(StringUtils::base64Decoded(StringUtils::base64Encoded(unicode)), unicode);
    // Decoding answers nullopt both for input that is not base64 and for bytes that are not UTF-8
    // text.
    EXPECT_EQ(StringUtils::base64Decoded("***"), std::nullopt);
    EXPECT_EQ(StringUtils::base64Decoded("/w=="), std::nullopt) << "not UTF-8";

    EXPECT_EQ(StringUtils::jsonText(QVariantMap{{"a", 1}, {"b", QVariantList{"x", true}}}),
              "{\"a\":1,\"b\":[\"x\",true]}");
}

}  // namespace
