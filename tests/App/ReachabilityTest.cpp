// The network source of the service client's reachability monitor.
#include <gtest/gtest.h>

#include <atomic>

#include "Lumacap/App/NetworkReachability.h"
#include "QtTestWait.h"

namespace {

using R = QNetworkInformation::Reachability;
using M = QNetworkInformation::TransportMedium;
using S = ravo::ReachabilityStatus;

// Table-driven: in these cases Unknown reachability gives Unknown whatever the medium,
// Disconnected gives NotReachable, and Local, Site or Online give ReachableViaWiFi unless the
// medium is Cellular, which gives ReachableViaWWAN.
TEST(NetworkReachability, StatusFromQtsReachabilityAndMedium) {
    const struct {
        R reachability;
        M medium;
        S expected;
    } cases[] = {
        {R::Unknown, M::Ethernet, S::Unknown},         {R::Disconnected, M::Unknown, S::NotReachable},
        {R::Local, M::WiFi, S::ReachableViaWiFi},      {R::Site, M::Ethernet, S::ReachableViaWiFi},
        {R::Online, M::Ethernet, S::ReachableViaWiFi}, {R::Online, M::Cellular, S::ReachableViaWWAN},
        {R::Online, M::Unknown, S::ReachableViaWiFi},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lumacap::reachabilityStatus(c.reachability, c.medium), c.expected)
            << int(c.reachability) << "/" << int(c.medium);
}

TEST(NetworkReachability, StartReportsTheCurrentStatusAtOnce) {
    lumacap::NetworkReachabilitySource source;
    // Atomic, so the count is read without a data race whichever thread the report arrives on.
    std::atomic<int> reports{0};
    source.start([&](S) { ++reports; });
    // No network change happens here, so the report comes from start itself.
    EXPECT_TRUE(lumacap_test::spinUntil([&] { return reports.load() >= 1; }));
}

}  // namespace
