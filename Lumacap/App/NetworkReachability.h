// The service client's source of network changes on the desktop: Qt's network information
// (NetworkManager, else the GLib network monitor). Without a backend the status stays unknown.
#pragma once

#include <QNetworkInformation>

#include "RavoAPI/Reachability.h"

namespace lumacap {

// Any route (local, site or internet) counts as reachable, by Wi-Fi unless it is cellular.
[[nodiscard]] ravo::ReachabilityStatus reachabilityStatus(QNetworkInformation::Reachability reachability,
                                                          QNetworkInformation::TransportMedium medium);

class NetworkReachabilitySource : public ravo::ReachabilitySource {
public:
    // Call start on the GUI thread: Qt's network information lives there.
    void start(std::function<void(ravo::ReachabilityStatus)> report) override;
};

}  // namespace lumacap
