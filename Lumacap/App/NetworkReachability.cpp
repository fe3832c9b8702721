/*
 * Adapts Qt's network information to the service's reachability monitor. reachabilityStatus turns
 * Qt's reachability and transport medium into one status, and start reports that status now and
 * again on every change.
 */
#include "Lumacap/App/NetworkReachability.h"

#include <QObject>

namespace lumacap {

ravo::ReachabilityStatus reachabilityStatus(QNetworkInformation::Reachability reachability,
                                            QNetworkInformation::TransportMedium medium) {
    using R = QNetworkInformation::Reachability;
    switch (reachability) {
    case R::Unknown: return ravo::ReachabilityStatus::Unknown;
    case R::Disconnected: return ravo::ReachabilityStatus::NotReachable;
    case R::Local:
    case R::Site:
    case R::Online: break;
    }
    // Any connected state counts as reachable. Only a cellular medium gives WWAN, so Ethernet or
    // an unknown medium reports WiFi.
    return medium == QNetworkInformation::TransportMedium::Cellular ? ravo::ReachabilityStatus::ReachableViaWWAN
                                                                    : ravo::ReachabilityStatus::ReachableViaWiFi;
}

void NetworkReachabilitySource::start(std::function<void(ravo::ReachabilityStatus)> report) {
    if (!report) return;
    // Without a backend that reports reachability, Unknown is reported once and never updated.
    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        report(ravo::ReachabilityStatus::Unknown);
        return;
    }
    QNetworkInformation* info = QNetworkInformation::instance();
    const auto current = [info, report] { report(reachabilityStatus(info->reachability(), info->transportMedium())); };
    // Both connections use info as their context, so they last as long as Qt's shared instance.
    QObject::connect(info, &QNetworkInformation::reachabilityChanged, info, current);
    QObject::connect(info, &QNetworkInformation::transportMediumChanged, info, current);
    current();
}

}  // namespace lumacap
