/*
 * Checks the ReachabilityMonitor against a fake reachability source. The status values keep fixed
 * numbers, and sharedManager returns one instance. Only the last installed change callback is
 * called, and it runs on the main queue even when the source emits from another thread. A second
 * startMonitoring does not start the source again. Without a source, the status stays Unknown.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "FakeReachabilitySource.h"
#include "Platform/Core/Dispatch.h"
#include "RavoAPI/Reachability.h"

using namespace std::chrono_literals;
using ravo::ReachabilityMonitor;
using ravo::ReachabilityStatus;
using testing_support::FakeReachabilitySource;

TEST(Reachability, StatusesKeepTheirNumbers)
{
    EXPECT_EQ(static_cast<int>(ReachabilityStatus::Unknown), -1);
    EXPECT_EQ(static_cast<int>(ReachabilityStatus::NotReachable), 0);
    EXPECT_EQ(static_cast<int>(ReachabilityStatus::ReachableViaWWAN), 1);
    EXPECT_EQ(static_cast<int>(ReachabilityStatus::ReachableViaWiFi), 2);
    EXPECT_EQ(&ReachabilityMonitor::sharedManager(), &ReachabilityMonitor::sharedManager());
}

TEST(Reachability, OneCallbackOnTheMainQueueAndOneStart)
{
    // Makes this thread the main queue, so that runUntil below can run the callbacks posted there.
    platform::MainQueue::adoptCurrentThread();
    auto source = std::make_shared<FakeReachabilitySource>();
    ReachabilityMonitor monitor;
    monitor.setSource(source);
    EXPECT_EQ(monitor.networkReachabilityStatus(), ReachabilityStatus::Unknown);

    std::vector<std::string> seen;
    monitor.setReachabilityStatusChangeBlock(
        [&](ReachabilityStatus s) { seen.push_back("first " + std::to_string(static_cast<int>(s))); });
    // The last screen to install a callback replaces the earlier one.
    monitor.setReachabilityStatusChangeBlock([&](ReachabilityStatus s) {
        EXPECT_TRUE(platform::MainQueue::isMainThread());
        seen.push_back("second " + std::to_string(static_cast<int>(s)));
    });
    monitor.startMonitoring();
    // A repeated start must not reach the source again, so starts() stays at 1.
    monitor.startMonitoring();
    EXPECT_EQ(source->starts(), 1);

    // Emits from a thread other than the main one, so the callback's isMainThread check proves the
    // hop.
    std::thread platformThread([&] {
        source->emit(ReachabilityStatus::ReachableViaWiFi);
        source->emit(ReachabilityStatus::NotReachable);
    });
    platformThread.join();
    // Runs main-queue work until both calls arrive or 5 s pass. WiFi (2) then NotReachable (0)
    // give "second 2" and "second 0".
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return seen.size() == 2; }, 5s));
    EXPECT_EQ(seen, (std::vector<std::string>{"second 2", "second 0"}));
    EXPECT_EQ(monitor.networkReachabilityStatus(), ReachabilityStatus::NotReachable);
}

TEST(Reachability, WithoutASourceTheStatusStaysUnknown)
{
    ReachabilityMonitor monitor;
    monitor.startMonitoring();
    EXPECT_EQ(monitor.networkReachabilityStatus(), ReachabilityStatus::Unknown);
}
