/*
 * Builds the app's outward addresses from the service configuration. The web page, feedback
 * address and download page read their hosts on every call and give an empty string when the
 * configuration or host is missing. The social pages join a fixed prefix to one shared account
 * name.
 */
#include "Lumacap/Screens/Home/ServiceLinks.h"

#include "Lumacap/Foundation/ServiceConfiguration.h"

namespace lumacap {

namespace {

// The service's name on the social networks.
constexpr const char* kSocialName = "ravonet";

// Empty both without a configuration and with an empty host, so callers need only test isEmpty.
QString webHost() {
    const auto& configuration = serviceConfiguration();
    return configuration ? configuration->webHost : QString();
}

}  // namespace

QString ServiceLinks::webPage(const QString& path) {
    const QString host = webHost();
    return host.isEmpty() ? QString() : QStringLiteral("https://") + host + path;
}

QString ServiceLinks::twitterPage() { return QStringLiteral("https://twitter.com/") + kSocialName; }
QString ServiceLinks::facebookPage() { return QStringLiteral("https://www.facebook.com/") + kSocialName; }
QString ServiceLinks::googlePlusPage() { return QStringLiteral("https://plus.google.com/communities/") + kSocialName; }
QString ServiceLinks::instagramPage() { return QStringLiteral("https://www.instagram.com/") + kSocialName; }
QString ServiceLinks::snapchatPage() { return QStringLiteral("https://www.snapchat.com/add/") + kSocialName; }

QString ServiceLinks::feedbackAddress() {
    QString host = webHost();
    if (host.startsWith(QLatin1String("www."))) host.remove(0, 4);
    return host.isEmpty() ? QString() : QStringLiteral("feedback@") + host;
}

QString ServiceLinks::downloadPage() {
    const auto& configuration = serviceConfiguration();
    if (!configuration || configuration->downloadHost.isEmpty()) return {};
    return QStringLiteral("https://") + configuration->downloadHost + QStringLiteral("/lumacap");
}

}  // namespace lumacap
