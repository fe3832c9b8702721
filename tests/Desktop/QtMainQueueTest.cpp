/*
 * Checks that platform::MainQueue::post, called from a worker std::thread, runs every task on the
 * Qt application's thread in the order posted, once spinUntil processes this thread's events, and
 * that the test's own thread counts as the main thread.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <thread>
#include <vector>

#include "Platform/Core/Dispatch.h"
#include "QtTestWait.h"

namespace {

using lumacap_test::spinUntil;

TEST(QtMainQueue, TasksFromWorkersRunOnTheGuiThreadInOrder)
{
    std::vector<int> order;
    std::atomic<bool> allOnGui{true};
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i)
            platform::MainQueue::post([&, i] {
                if (QThread::currentThread() != qApp->thread())
                    allOnGui = false;
                order.push_back(i);
            });
    });
    worker.join();
    ASSERT_TRUE(spinUntil([&] { return order.size() == 50; }));
    EXPECT_TRUE(allOnGui.load());
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_TRUE(platform::MainQueue::isMainThread());
}

}  // namespace
