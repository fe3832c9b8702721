#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <thread>
#include <vector>

#include "Platform/Core/Dispatch.h"

namespace {

// Spins Qt's event loop until `done` holds or the time runs out.
template <typename Pred>
bool spinUntil(Pred done, int timeoutMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

TEST(QtMainQueue, TasksFromWorkersRunOnTheGuiThreadInOrder) {
    std::vector<int> order;
    std::atomic<bool> allOnGui{true};
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i)
            platform::MainQueue::post([&, i] {
                if (QThread::currentThread() != qApp->thread()) allOnGui = false;
                order.push_back(i);
            });
    });
    worker.join();
    ASSERT_TRUE(spinUntil([&] { return order.size() == 50; }));
    EXPECT_TRUE(allOnGui.load());
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(platform::MainQueue::isMainThread());
}

}  // namespace
