/*
 * Builds the live upload's address from an ingest server's address and a token made of the
 * broadcast's metadata. liveMetadataObject turns LiveMetadata into JSON, liveToken encodes that
 * JSON, and liveUploadURL appends the token only after isLiveUploadAddress accepts the address.
 * liveRotation and localeCode derive two of the metadata's fields.
 */
#include "Lumacap/Screens/Session/LiveUpload.h"

#include <QByteArray>
#include <QUrl>

namespace lumacap {

namespace {

constexpr const char* kAppPlatform = "iOS";  // the service knows the app's broadcasts by it
constexpr const char* kTokenKey = "&token=";
constexpr std::string_view kTurnedTablets[] = {"iPad6,7", "iPad6,8"};

}  // namespace

// A listed model turns the value by 90: 270 becomes 360 and wraps to 0, and 90 becomes 180; other
// models, and any other value, pass as given.
int32_t liveRotation(int64_t orientationValue, std::string_view hardwareModel) {
    int64_t rotation = orientationValue;
    for (std::string_view model : kTurnedTablets) {
        if (hardwareModel == model) {
            rotation += 90;
            if (rotation == 360) rotation = 0;
            break;
        }
    }
    return static_cast<int32_t>(rotation);
}

QString localeCode(const QLocale& locale) {
    // For example, German in Austria gives "de-AT", and French with no territory gives "fr".
    if (locale.language() == QLocale::C) return QStringLiteral("en-US");
    const QString language = QLocale::languageToCode(locale.language());
    if (locale.territory() == QLocale::AnyTerritory) return language;
    return language + QLatin1Char('-') + QLocale::territoryToCode(locale.territory());
}

nlohmann::json liveMetadataObject(const LiveMetadata& metadata) {
    nlohmann::json object = {
        {"title", metadata.title.toStdString()},
        {"locale", metadata.locale.toStdString()},
        {"video_rotation", metadata.rotation},
        {"video_transcoded", metadata.videoSource == 1},
        {"app",
         {{"package_name", metadata.gamePackageName.toStdString()},
          {"label", metadata.gameLabel.toStdString()},
          {"platform", kAppPlatform}}},
    };
    // A device value that is not a JSON object is left out rather than written as a scalar or an
    // array.
    if (metadata.device && metadata.device->is_object()) object["device"] = *metadata.device;
    return object;
}

QString liveToken(const LiveMetadata& metadata) {
    const std::string text =
        liveMetadataObject(metadata).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
    // Base64 output is ASCII, so reading it as Latin-1 is exact.
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

bool isLiveUploadAddress(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    // StrictMode rejects malformed input; another scheme, a missing host, a user part or a
    // fragment all fail.
    if (!url.isValid() || url.scheme() != QLatin1String("rlsp") || url.host().isEmpty() || !url.userInfo().isEmpty() ||
        url.hasFragment())
        return false;
    // An empty user part ("rlsp://@host") reads as none to QUrl but not to every URL splitter.
    const QStringView rest = QStringView(address).mid(address.indexOf(QLatin1String("://")) + 3);
    qsizetype end = 0;
    while (end < rest.size() && !QStringView(u"/?#").contains(rest[end])) ++end;
    return !rest.left(end).contains(QLatin1Char('@'));
}

std::optional<QString> liveUploadURL(const QString& address, const QString& token) {
    if (!isLiveUploadAddress(address)) return std::nullopt;
    return address + QLatin1String(kTokenKey) + token;
}

}  // namespace lumacap
