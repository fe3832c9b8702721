// Helpers of the screen shell's tests: screens that log what happens to them; the event-loop
// waits come from QtTestWait.h.
#pragma once

#include <QCoreApplication>
#include <QStringList>

#include "Lumacap/UI/BaseViewController.h"
#include "QtTestWait.h"

namespace lumacap_test {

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
