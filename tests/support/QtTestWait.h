// Waiting in Qt test programs: Qt's event loop (the main queue) runs while the test waits.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

namespace lumacap_test {

// Runs Qt's event loop until `done` holds or the time runs out; answers `done()`.
template <typename Pred>
bool spinUntil(Pred done, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return done();
}

// spinUntil that also deletes what waits for deletion on the way (outside a running event loop
// Qt would keep it for later): for screens that are popped or closed.
template <typename Pred>
bool waitUntil(Pred done, int timeoutMs = 5000)
{
    return spinUntil(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return done();
        },
        timeoutMs);
}

// Runs Qt's event loop for `ms` milliseconds (to see that something does not happen).
inline void spinFor(int ms)
{
    spinUntil([] { return false; }, ms);
}

}  // namespace lumacap_test
