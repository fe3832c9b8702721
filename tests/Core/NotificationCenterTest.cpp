#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Platform/Core/NotificationCenter.h"

using platform::Notification;
using platform::NotificationCenter;

TEST(NotificationCenter, DeliversByNameWithObjectOnThePostingThread)
{
    NotificationCenter center;
    std::vector<std::string> seen;
    std::thread::id deliveredOn;
    auto session = center.addObserver("kBroadcastSessionNotification", [&](const Notification& n) {
        seen.push_back(std::any_cast<std::string>(n.object));
        deliveredOn = std::this_thread::get_id();
    });
    auto error = center.addObserver("kBroadcastErrorNotification", [&](const Notification& n) {
        seen.push_back(n.object.has_value() ? "object" : "none");
    });
    std::thread poster([&] {
        center.post("kBroadcastSessionNotification", std::string("abc"));
        EXPECT_EQ(deliveredOn, std::this_thread::get_id());
    });
    poster.join();
    center.post("kBroadcastErrorNotification");
    center.post("unobserved");
    EXPECT_EQ(seen, (std::vector<std::string>{"abc", "none"}));
    center.removeObserver(session);
    center.removeObserver(error);
}

TEST(NotificationCenter, RemovedObserversAreNotCalledEvenMidDelivery)
{
    NotificationCenter center;
    int first = 0, second = 0;
    NotificationCenter::Token secondToken = 0;
    // The first observer removes the second one and itself during the same post.
    NotificationCenter::Token firstToken = center.addObserver("n", [&](const Notification&) {
        ++first;
        center.removeObserver(secondToken);
        center.removeObserver(firstToken);
    });
    secondToken = center.addObserver("n", [&](const Notification&) { ++second; });
    center.post("n");
    center.post("n");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}
