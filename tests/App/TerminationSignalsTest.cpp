// Termination signals reach the app as a call on the GUI thread (where the app quits its loop and
// its screens finish a recording), never as the default action that ends the process at once.
#include <gtest/gtest.h>

#include <csignal>

#include "Lumacap/App/TerminationSignals.h"
#include "QtTestWait.h"

namespace {

TEST(TerminationSignals, EachSignalIsOneCallOnTheEventLoopAndUninstallRestoresTheDefault) {
    int calls = 0;
    ASSERT_TRUE(lumacap::TerminationSignals::install([&] { ++calls; }));
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        const int before = calls;
        ASSERT_EQ(raise(signal), 0);
        EXPECT_EQ(calls, before);  // not from inside the handler
        EXPECT_TRUE(lumacap_test::waitUntil([&] { return calls == before + 1; }, 5000));
    }
    lumacap::TerminationSignals::uninstall();
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        ASSERT_EQ(sigaction(signal, nullptr, &current), 0);
        EXPECT_EQ(current.sa_handler, SIG_DFL) << signal;
    }
}

}  // namespace
