// The installed apps, reached as the phone's private workspace is reached: its classes and
// methods by name through reflective calls, its application proxies through key lookups. The
// proxies are handed out untyped; a lookup on none gives none.
#pragma once

#include <QImage>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <optional>

namespace lumacap {

class AppHelper {
public:
    static QVariant defaultWorkspace();
    // Every installed app's proxy; none when the workspace gives none.
    static std::optional<QVariantList> installedApplications();
    static std::optional<QVariantList> installedPlugins();
    static std::optional<QString> displayNameForApplication(const QVariant& application);
    // "System" for the system's own apps.
    static std::optional<QString> applicationType(const QVariant& application);
    static std::optional<QString> bundleIdentifierForApplication(const QVariant& application);
    // The icon at the main screen's scale; a null image when there is none.
    static QImage iconImageForApplication(const QVariant& application);
    static QVariant applicationForIdentifier(const QString& bundleIdentifier);
    // The proxies of those identifiers that have one, in order.
    static QVariantList applicationsForIdentifiers(const QStringList& bundleIdentifiers);
    static void openApplication(const QVariant& application);
};

}  // namespace lumacap
