// Helpers of the screen shell's tests: running the event loop, and screens that log what happens
// to them.
#pragma once

#include <QCoreApplication>
#include <QStringList>

#include "Lumacap/UI/BaseViewController.h"
#include "QtTestWait.h"

namespace lumacap_test {

// Runs the event loop until `done` holds or the time runs out, deleting what waits for deletion
// on the way (outside a running event loop Qt would keep it for later).
template <typename Pred>
bool waitUntil(Pred done, int timeoutMs = 5000) {
    return spinUntil(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return done();
        },
        timeoutMs);
}

// A screen that writes "<name>.<hook>" into a shared log for each lifecycle step.
class LoggingScreen : public lumacap::BaseViewController {
public:
    LoggingScreen(QString name, QStringList* log) : name_(std::move(name)), log_(log) {
        setObjectName(name_);
        setNavigationTitle(name_);
    }

protected:
    void viewDidLoad() override { note("load"); }
    void viewWillAppear(bool) override { note("willAppear"); }
    void viewDidAppear(bool) override { note("didAppear"); }
    void viewWillDisappear(bool) override { note("willDisappear"); }
    void viewDidDisappear(bool) override { note("didDisappear"); }

private:
    void note(const char* hook) {
        if (log_) log_->append(name_ + "." + hook);
    }
    QString name_;
    QStringList* log_;
};

}  // namespace lumacap_test
