#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Core/Dispatch.h"
#include "Platform/Core/MediaClock.h"

using namespace std::chrono_literals;
using platform::MainQueue;

TEST(MainQueue, RunsPostedWorkOnThePumpingThreadInOrder)
{
    std::vector<int> order;
    std::thread::id ranOn;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i)
            MainQueue::post([&, i] {
                order.push_back(i);
                ranOn = std::this_thread::get_id();
            });
    });
    poster.join();
    ASSERT_TRUE(MainQueue::runUntil([&] { return order.size() == 3; }, 2s));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(MainQueue::isMainThread());
}

TEST(MainQueue, RunUntilGivesUpAfterItsTimeOut)
{
    const double start = platform::currentMediaTime();
    EXPECT_FALSE(MainQueue::runUntil([] { return false; }, 50ms));
    EXPECT_GE(platform::currentMediaTime() - start, 0.045);
}

TEST(MainQueue, AnInstalledRunnerReceivesTheWorkUntilRemoved)
{
    std::vector<platform::Task> handedOver;
    MainQueue::setRunner([&](platform::Task task) { handedOver.push_back(std::move(task)); });
    bool ran = false;
    MainQueue::post([&] { ran = true; });
    MainQueue::setRunner(nullptr);
    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_FALSE(ran);
    handedOver.front()();
    EXPECT_TRUE(ran);
}

TEST(GlobalQueue, BlockingWorkNeverStarvesLaterWork)
{
    // Each task waits for the one after it: this only finishes when every task gets a thread.
    constexpr int kTasks = 32;
    std::vector<platform::Semaphore> gates(kTasks + 1);
    std::atomic<int> done{0};
    for (int i = 0; i < kTasks; ++i)
        platform::globalQueue(platform::QueuePriority::High).async([&, i] {
            gates[i + 1].signal();
            gates[i].wait();
            done++;
        });
    gates[0].signal();
    for (int i = 1; i < kTasks; ++i)
        gates[i].signal();
    ASSERT_TRUE(gates[kTasks].waitFor(5s));
    ASSERT_TRUE(MainQueue::runUntil([&] { return done == kTasks; }, 5s));
}

TEST(SerialQueue, RunsOneTaskAtATimeInOrderAndDrainsOnRelease)
{
    std::vector<int> order;
    std::atomic<int> inside{0};
    bool overlapped = false;
    {
        platform::SerialQueue queue("test.serial");
        EXPECT_EQ(queue.label(), "test.serial");
        for (int i = 0; i < 50; ++i)
            queue.async([&, i] {
                if (inside.fetch_add(1) != 0)
                    overlapped = true;
                order.push_back(i);
                inside.fetch_sub(1);
            });
        bool current = false;
        queue.sync([&] {
            current = queue.isCurrent();
            queue.sync([] {});
        });
        EXPECT_TRUE(current);
        EXPECT_FALSE(queue.isCurrent());
        queue.async([&] { order.push_back(50); });
    }
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 51u);
    for (int i = 0; i <= 50; ++i)
        EXPECT_EQ(order[i], i);
}

TEST(Semaphore, TimedWaitExpiresOrTakesASignal)
{
    platform::Semaphore sem;
    EXPECT_FALSE(sem.waitFor(20ms));
    std::thread signaller([&] { sem.signal(); });
    EXPECT_TRUE(sem.waitFor(5s));
    signaller.join();
    platform::Semaphore counted(2);
    EXPECT_TRUE(counted.waitFor(0ms));
    EXPECT_TRUE(counted.waitFor(0ms));
    EXPECT_FALSE(counted.waitFor(0ms));
}

TEST(After, RunsInDueOrderAndSkipsCancelledWork)
{
    bool warm = false;  // the timer thread starts with the first delayed task
    platform::after(0, MainQueue::queue(), [&] { warm = true; });
    ASSERT_TRUE(MainQueue::runUntil([&] { return warm; }, 2s));

    std::vector<int> order;
    const double start = platform::currentMediaTime();
    platform::after(0.25, MainQueue::queue(), [&] { order.push_back(3); });
    platform::after(0.02, MainQueue::queue(), [&] { order.push_back(1); });
    auto cancelled = platform::after(0.05, MainQueue::queue(), [&] { order.push_back(2); });
    cancelled->cancel();
    ASSERT_TRUE(MainQueue::runUntil([&] { return order.size() == 2; }, 5s));
    EXPECT_GE(platform::currentMediaTime() - start, 0.25);
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
}
