/*
 * Tests delay, which runs work once on the GUI thread after the given seconds and returns a handle
 * that cancels the work when passed true or runs it early when passed false. Also tests
 * queryValue, which gives the first query parameter whose name matches exactly, decoded, or
 * nothing. Waiting is done by spinning the event loop, so timers and posted work run inside the
 * test.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>
#include <thread>

#include "Lumacap/Foundation/Delay.h"
#include "Lumacap/Foundation/QueryValue.h"
#include "QtTestWait.h"

using lumacap::delay;
using lumacap_test::spinFor;
using lumacap_test::spinUntil;

namespace {

bool onGuiThread() { return QThread::currentThread() == qApp->thread(); }

TEST(Delay, RunsOnceOnTheGuiThreadNotBeforeItsDeadline) {
    // A zero or negative delay runs on the next turn of the loop. The lower bound uses max, so 0.2
    // expects at least 200,000,000 ns and -1.0 expects only 0.
    for (double seconds : {0.2, 0.0, -1.0}) {
        int runs = 0;
        qint64 elapsed = -1;
        bool gui = false;
        QElapsedTimer clock;
        clock.start();
        delay(seconds, [&] {
            ++runs;
            elapsed = clock.nsecsElapsed();
            gui = onGuiThread();
        });  // the handle is dropped, as every caller does
        ASSERT_TRUE(spinUntil([&] { return runs > 0; })) << seconds;
        spinFor(300);
        EXPECT_EQ(runs, 1) << seconds;
        EXPECT_TRUE(gui);
        EXPECT_GE(elapsed, static_cast<qint64>(std::max(0.0, seconds) * 1e9)) << seconds;
    }
}

TEST(Delay, TheHandleCancelsOrRunsEarlyOnce) {
    int cancelledRuns = 0;
    auto cancelled = delay(0.15, [&] { ++cancelledRuns; });
    // Passing true cancels, so this work must never run, even after its 0.15 s deadline has passed
    // during the spins below.
    cancelled(true);

    int earlyRuns = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 earlyAt = -1;
    auto early = delay(0.15, [&] {
        ++earlyRuns;
        earlyAt = clock.elapsed();
    });
    // Passing false runs the work at once, well before its 150 ms deadline, which the bound of 100
    // ms checks.
    early(false);
    early(false);  // a second call finds the slot empty
    ASSERT_TRUE(spinUntil([&] { return earlyRuns > 0; }));
    EXPECT_LT(earlyAt, 100);
    spinFor(400);
    EXPECT_EQ(cancelledRuns, 0);
    EXPECT_EQ(earlyRuns, 1);

    int afterRuns = 0;
    auto late = delay(0.0, [&] { ++afterRuns; });
    ASSERT_TRUE(spinUntil([&] { return afterRuns > 0; }));
    late(false);  // after the work ran: nothing more
    spinFor(50);
    EXPECT_EQ(afterRuns, 1);
}

// The worker ends long before the deadline, yet the work still runs once, on the GUI thread, at
// least 100 ms after the clock started.
TEST(Delay, ScheduledFromAWorkerRunsOnTheGuiThread) {
    std::atomic<int> runs{0};
    std::atomic<bool> gui{false};
    QElapsedTimer clock;
    clock.start();
    std::atomic<qint64> elapsed{-1};
    std::thread worker([&] {
        delay(0.1, [&] {
            gui = onGuiThread();
            elapsed = clock.elapsed();
            ++runs;
        });
    });
    worker.join();
    ASSERT_TRUE(spinUntil([&] { return runs.load() > 0; }));
    spinFor(200);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(gui.load());
    EXPECT_GE(elapsed.load(), 100);
}

// Names match exactly and by case. A key without '=' gives none while "id=" gives empty text; '+'
// stays while %20 becomes a space; percent-encoded UTF-8 is decoded; and an address that does not
// parse gives none.
TEST(QueryValue, Table) {
    const struct {
        const char* name;
        const char* url;
        std::optional<QString> expected;
    } cases[] = {
        {"id", "https://w.example/account?id=42&id=43", QString("42")},
        {"id", "https://w.example/account?ID=1", std::nullopt},
        {"id", "https://w.example/account?id", std::nullopt},
        {"id", "https://w.example/account?id=", QString("")},
        {"id", "https://w.example/account", std::nullopt},
        {"id", "https://w.example/account?", std::nullopt},
        {"id", "https://w.example/account?id=a+b%20c", QString("a+b c")},
        {"id", "https://w.example/account?x=1&id=%E2%9C%93&id=2", QString::fromUtf8("\xE2\x9C\x93")},
        {"id", "https://w.example/account?idx=1&xid=2", std::nullopt},
        {"authentication_token", "https://w.example/account?id=5a1f&authentication_token=tok-EN_123&utm=x",
         QString("tok-EN_123")},
        {"id", "http://[::1/?id=1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lumacap::queryValue(c.name, QUrl(c.url)), c.expected) << c.url;
}

}  // namespace
