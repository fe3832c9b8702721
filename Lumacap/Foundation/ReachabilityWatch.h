// The shared network monitor as a Qt signal: the monitor keeps a single callback, so the app
// takes it once here and every screen that cares connects to `statusChanged` with itself as
// the context, and stops hearing it when it is deleted.
#pragma once

#include <QObject>

#include "RavoAPI/Reachability.h"

namespace lumacap {

class ReachabilityWatch : public QObject {
    Q_OBJECT

public:
    // The process's watch, bound to ravo::ReachabilityMonitor::sharedManager().
    static ReachabilityWatch& shared();

    // Starts the shared monitor; later calls do nothing.
    void start();

signals:
    // Each status the monitor reports, on the GUI thread.
    void statusChanged(ravo::ReachabilityStatus status);

private:
    ReachabilityWatch();
};

}  // namespace lumacap
