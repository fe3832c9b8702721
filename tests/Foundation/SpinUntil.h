// Runs Qt's event loop (the main queue) until a condition holds or the time runs out.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

namespace lumacap_test {

template <typename Pred>
bool spinUntil(Pred done, int timeoutMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return done();
}

// Runs the event loop for a while, whatever happens.
inline void spinFor(int ms) {
    spinUntil([] { return false; }, ms);
}

}  // namespace lumacap_test
