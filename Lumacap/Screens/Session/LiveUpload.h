// The live upload's address: the closest ingest server's address with the broadcast's token
// appended. The token is the broadcast's metadata (title, locale, rotation, re-encoding, game,
// device) as compact JSON in URL-safe Base64, which the service reads when the upload connects.
#pragma once

#include <QLocale>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumacap {

struct LiveMetadata {
    QString title;            // as it was when the broadcast started
    QString locale;           // "en-US"
    int32_t rotation = 0;     // degrees, also the recorder's
    int64_t videoSource = 1;  // 1: the mirrored video is re-encoded
    QString gamePackageName;
    QString gameLabel;
    std::optional<nlohmann::json> device;  // the device record's object; left out when none
};

// The rotation of a broadcast: the set-up's orientation, turned a quarter for the two tablets
// whose mirrored picture arrives turned (360 wraps to 0).
[[nodiscard]] int32_t liveRotation(int64_t orientationValue, std::string_view hardwareModel);

// Language "-" region of `locale`; the language alone without a region; "en-US" for the C locale.
[[nodiscard]] QString localeCode(const QLocale& locale);

[[nodiscard]] nlohmann::json liveMetadataObject(const LiveMetadata& metadata);
// The object as compact UTF-8 JSON in Base64 with "-" and "_", padding kept.
[[nodiscard]] QString liveToken(const LiveMetadata& metadata);

// Only "rlsp://host[:port][/path][?query]" with a host and no user part: the upload sends the
// header block (API secret, user token) to this address, so another scheme could write it to a
// file or send it in clear text.
[[nodiscard]] bool isLiveUploadAddress(const QString& address);

// The address, "&token=" and the token, joined as they are; none when the address is not a
// live-upload address.
[[nodiscard]] std::optional<QString> liveUploadURL(const QString& address, const QString& token);

}  // namespace lumacap
