// The addresses the home and about screens open: the service's web pages (on the configured web
// host), its pages on social networks, the feedback address and the app's download page.
#pragma once

#include <QString>

namespace lumacap {

struct ServiceLinks {
    ServiceLinks() = delete;

    // "https://<web host>" + path; empty without a configuration.
    [[nodiscard]] static QString webPage(const QString& path = {});
    [[nodiscard]] static QString twitterPage();
    [[nodiscard]] static QString facebookPage();
    [[nodiscard]] static QString googlePlusPage();
    [[nodiscard]] static QString instagramPage();
    [[nodiscard]] static QString snapchatPage();
    // "feedback@" + the web host without a leading "www."; empty without a configuration.
    [[nodiscard]] static QString feedbackAddress();
    // "https://<download host>/lumacap"; empty when no download host is configured.
    [[nodiscard]] static QString downloadPage();
};

}  // namespace lumacap
