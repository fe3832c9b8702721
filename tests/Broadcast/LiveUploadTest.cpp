// The live upload's address: the token decoded and compared as a JSON object, its Base64 form
// in the URL, and which server addresses are taken.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QLocale>

#include "Lumacap/Screens/Session/LiveUpload.h"

namespace {

using lumacap::LiveMetadata;
using nlohmann::json;

json decodeToken(const QString& token) {
    const auto decoded = QByteArray::fromBase64Encoding(
        token.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    EXPECT_TRUE(decoded) << token.toStdString();
    return json::parse(decoded.decoded.toStdString());
}

TEST(LiveToken, RotationPerOrientationAndModel) {
    struct Row {
        int64_t orientation;
        const char* model;
        int32_t rotation;
    };
    const Row rows[] = {
        {270, "iPad6,7", 0},  {270, "iPad6,8", 0}, {0, "iPad6,8", 90},    {90, "iPad6,7", 180},
        {270, "x86_64", 270}, {0, "x86_64", 0},    {270, "iPad6,9", 270},
    };
    for (const Row& row : rows)
        EXPECT_EQ(lumacap::liveRotation(row.orientation, row.model), row.rotation)
            << row.orientation << " " << row.model;
}

TEST(LiveToken, LocaleIsLanguageDashRegion) {
    EXPECT_EQ(lumacap::localeCode(QLocale(QLocale::English, QLocale::UnitedStates)), "en-US");
    EXPECT_EQ(lumacap::localeCode(QLocale(QLocale::German, QLocale::Austria)), "de-AT");
    EXPECT_EQ(lumacap::localeCode(QLocale(QLocale::Japanese, QLocale::Japan)), "ja-JP");
    EXPECT_EQ(lumacap::localeCode(QLocale::c()), "en-US");
}

TEST(LiveToken, DecodesToTheMetadataObject) {
    const json device = {{"fingerprint", "x86_64;Desktop;iOS;12"},
                         {"manufacturer", "Apple Inc"},
                         {"display_width", 1920},
                         {"display_height", 1080}};
    struct Row {
        LiveMetadata metadata;
        json expected;
    };
    const Row rows[] = {
        {{"My game night", "en-US", 270, 1, "org.example.chess", "Chess", device},
         {{"title", "My game night"},
          {"locale", "en-US"},
          {"video_rotation", 270},
          {"video_transcoded", true},
          {"app", {{"package_name", "org.example.chess"}, {"label", "Chess"}, {"platform", "iOS"}}},
          {"device", device}}},
        {{"", "de-AT", 0, 0, "", "", std::nullopt},
         {{"title", ""},
          {"locale", "de-AT"},
          {"video_rotation", 0},
          {"video_transcoded", false},
          {"app", {{"package_name", ""}, {"label", ""}, {"platform", "iOS"}}}}},
        {{QString::fromUtf8("Ünïcode 🎮 \"quoted\""), "ja-JP", 90, 2, "jp.example.go", QString::fromUtf8("囲碁"),
          std::nullopt},
         {{"title", "Ünïcode 🎮 \"quoted\""},
          {"locale", "ja-JP"},
          {"video_rotation", 90},
          {"video_transcoded", false},
          {"app", {{"package_name", "jp.example.go"}, {"label", "囲碁"}, {"platform", "iOS"}}}}},
    };
    for (const Row& row : rows) {
        const QString token = lumacap::liveToken(row.metadata);
        EXPECT_EQ(decodeToken(token), row.expected) << token.toStdString();
    }
}

TEST(LiveToken, UrlSafeBase64WithPaddingAppendedToTheAddress) {
    // Titles of each length modulo 3 and with the characters Base64 would write as "+" and "/".
    for (const QString& title : {QStringLiteral("a/b+c?>>>"), QStringLiteral("a/b+c?>>>x"),
                                 QStringLiteral("a/b+c?>>>xy"), QStringLiteral("~~~?\?\?>>>")}) {
        const QString token = lumacap::liveToken({title, "en-US", 270, 1, "p", "l", std::nullopt});
        EXPECT_FALSE(token.contains('+') || token.contains('/') || token.contains('\n')) << token.toStdString();
        EXPECT_EQ(token.size() % 4, 0) << token.toStdString();
        EXPECT_EQ(decodeToken(token)["title"], title.toStdString());
        const auto url = lumacap::liveUploadURL("rlsp://ingest.example/live?region=eu", token);
        ASSERT_TRUE(url);
        EXPECT_EQ(*url, "rlsp://ingest.example/live?region=eu&token=" + token);
    }
    // Some length pads: the token ends in "=" or "==" inside the URL.
    bool padded = false;
    for (int n = 0; n < 3; ++n)
        padded |= lumacap::liveToken({QString(n, 'x'), "en-US", 0, 1, "", "", std::nullopt}).endsWith('=');
    EXPECT_TRUE(padded);
}

TEST(LiveUploadAddress, OnlyRlspWithAHostAndNoUserPart) {
    const std::pair<const char*, bool> rows[] = {
        {"rlsp://ingest.example", true},
        {"rlsp://ingest.example/live", true},
        {"rlsp://ingest.example/live?region=eu&x=a@b", true},
        {"rlsp://ingest.example:443/live?k=v", true},
        {"rlsp://127.0.0.1/live", true},
        {"file:///tmp/stolen.ts", false},
        {"file://ingest.example/tmp/x", false},
        {"http://ingest.example/live", false},
        {"https://ingest.example/live", false},
        {"tls://ingest.example:443", false},
        {"rlsp://user@ingest.example/live", false},
        {"rlsp://user:pass@ingest.example/live", false},
        {"rlsp://@ingest.example/live", false},
        {"rlsp:///live", false},
        {"rlsp:live", false},
        {"rlsp://ingest.example/live#frag", false},
        {"rlsp://ingest.example/li ve", false},
        {"rlsp://ingest.example/live\r\nX-Evil: 1", false},
        {"/tmp/out.ts", false},
        {"", false},
    };
    for (const auto& [address, good] : rows) {
        EXPECT_EQ(lumacap::isLiveUploadAddress(QString::fromUtf8(address)), good) << address;
        EXPECT_EQ(lumacap::liveUploadURL(QString::fromUtf8(address), "dG9r").has_value(), good) << address;
    }
}

}  // namespace
