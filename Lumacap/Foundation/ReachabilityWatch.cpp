#include "Lumacap/Foundation/ReachabilityWatch.h"

#include <QPointer>

namespace lumacap {

ReachabilityWatch& ReachabilityWatch::shared() {
    static ReachabilityWatch* const watch = new ReachabilityWatch;  // lives as long as the monitor
    return *watch;
}

ReachabilityWatch::ReachabilityWatch() {
    // The monitor calls back on the main queue, which is the GUI thread.
    QPointer<ReachabilityWatch> self(this);
    ravo::ReachabilityMonitor::sharedManager().setReachabilityStatusChangeBlock(
        [self](ravo::ReachabilityStatus status) {
            if (self) emit self->statusChanged(status);
        });
}

void ReachabilityWatch::start() { ravo::ReachabilityMonitor::sharedManager().startMonitoring(); }

}  // namespace lumacap
