/*
 * Keeps the one registered delegate in a function-local static and answers the app-wide questions
 * from it, from Bundle and from the URL's own parts. analyticsTrack feeds the default tracker
 * first, then the event log. tryOpenURL parses strictly, filters through canOpenURL, asks the
 * desktop opener, and reports back on the main queue.
 */
#include "Lumacap/Foundation/Application.h"

#include "Lumacap/Foundation/AppDelegateBase.h"
#include "Lumacap/Foundation/Bundle.h"
#include "Platform/Core/Dispatch.h"
#include "Platform/Desktop/URLOpener.h"

namespace lumacap {

namespace {

// Returns a reference, so setAppDelegate assigns through it; the pointer starts null and is not
// owned here.
AppDelegateBase*& registeredDelegate() {
    static AppDelegateBase* delegate = nullptr;
    return delegate;
}

}  // namespace

AppDelegateBase* Application::appDelegate() { return registeredDelegate(); }

void Application::setAppDelegate(AppDelegateBase* delegate) { registeredDelegate() = delegate; }

QWidget* Application::window() {
    const AppDelegateBase* delegate = appDelegate();
    return delegate ? delegate->window() : nullptr;
}

// The tracker's three fields are set before sendScreenView, so the screen view carries the event
// as its name; the event log gets the event even when no tracker exists.
void Application::analyticsTrack(const QString& event, const std::optional<AnalyticsParameters>& parameters) {
    if (AnalyticsTracker* tracker = Analytics::defaultTracker()) {
        tracker->set("&cd", event);
        tracker->set("&aid", QString::fromLatin1(kAppId));
        tracker->set("&aiid", Bundle::bundleIdentifier());
        tracker->sendScreenView();
    }
    Analytics::logEvent(event, parameters);
}

bool Application::isTestFlightBundleIdentifier(const QString& bundleIdentifier) {
    return bundleIdentifier == QLatin1String("tv.ravo.lumacap") ||
           bundleIdentifier == QLatin1String("tv.ravo.lumacap1");
}

bool Application::isTestFlightVersion() { return isTestFlightBundleIdentifier(Bundle::bundleIdentifier()); }

bool Application::canOpenURL(const QUrl& url) {
    if (!url.isValid()) return false;
    const QString scheme = url.scheme();
    if (scheme == "https" || scheme == "http") return !url.host().isEmpty();
    // "mailto:" with nothing after it has an empty path and is refused.
    if (scheme == "mailto") return !url.path().isEmpty();
    return false;
}

void Application::tryOpenURL(const QString& urlText, const QVariantMap& options,
                             std::function<void(bool success)> completion) {
    Q_UNUSED(options);
    // In strict mode, text with characters a URL may not hold gives an invalid URL, which
    // canOpenURL refuses.
    const QUrl url(urlText, QUrl::StrictMode);
    if (!canOpenURL(url)) return;
    const bool opened = platform::openURL(url);
    // The completion is posted whether or not the opener succeeded, and is skipped only when
    // empty.
    if (completion) platform::MainQueue::post([completion = std::move(completion), opened] { completion(opened); });
}

}  // namespace lumacap
