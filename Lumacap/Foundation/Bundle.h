// The app bundle's information: version texts and the app id, fixed by the build.
#pragma once

#include <QString>
#include <QVariantMap>

namespace lumacap {

class Bundle {
public:
    Bundle() = delete;

    // "CFBundleShortVersionString", "CFBundleVersion", "CFBundleIdentifier" and the app's name.
    [[nodiscard]] static const QVariantMap& infoDictionary();
    // The text under each key, or "" when it is missing or not text.
    [[nodiscard]] static QString applicationVersion();
    [[nodiscard]] static QString bundleVersion();
    [[nodiscard]] static QString bundleIdentifier();
    [[nodiscard]] static QString infoText(const QVariantMap& info, const QString& key);
};

// The app id: desktop file name, settings namespace, secret-store service.
inline constexpr const char* kAppId = "tv.ravo.lumacap";

}  // namespace lumacap
