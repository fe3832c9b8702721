// The application-wide helpers every screen reaches: the delegate and its window, analytics,
// the build kind, opening addresses.
#pragma once

#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "Lumacap/Foundation/Analytics.h"

class QWidget;

namespace lumacap {

class AppDelegateBase;

class Application {
public:
    Application() = delete;

    // The app's delegate, none before the app shell registers it (and after it unregisters).
    [[nodiscard]] static AppDelegateBase* appDelegate();
    static void setAppDelegate(AppDelegateBase* delegate);
    // The delegate's window, or none.
    [[nodiscard]] static QWidget* window();

    // Sends one event to both analytics clients: a screen view named after it through the
    // default tracker (when one was made at launch), then the event, with its parameters when
    // given, to the event log.
    static void analyticsTrack(const QString& event,
                               const std::optional<AnalyticsParameters>& parameters = std::nullopt);

    // True for the app ids "tv.ravo.lumacap" and "tv.ravo.lumacap1", exactly.
    [[nodiscard]] static bool isTestFlightVersion();
    [[nodiscard]] static bool isTestFlightBundleIdentifier(const QString& bundleIdentifier);

    // Only the schemes the app uses may go to the desktop's opener: https and http with a host,
    // and mailto. Addresses come from the service's texts; a file: or other scheme handed to the
    // desktop could run or reveal local things.
    [[nodiscard]] static bool canOpenURL(const QUrl& url);
    // Opens `urlText` when it is a valid address that canOpenURL allows; the completion gets the
    // opener's answer on the main queue. Otherwise nothing happens and the completion is never
    // called. The options are accepted for the callers' sake; the desktop takes none.
    static void tryOpenURL(const QString& urlText, const QVariantMap& options = {},
                           std::function<void(bool success)> completion = {});
};

}  // namespace lumacap
