/*
 * One process-wide monitor: the source is started once, and each status it reports is stored
 * atomically, then passed to the callback on the main queue.
 */
#include "RavoAPI/Reachability.h"

#include "Platform/Core/Dispatch.h"

namespace ravo {

ReachabilityMonitor& ReachabilityMonitor::sharedManager()
{
    static ReachabilityMonitor monitor;
    return monitor;
}

void ReachabilityMonitor::setSource(std::shared_ptr<ReachabilitySource> source)
{
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
}

void ReachabilityMonitor::setReachabilityStatusChangeBlock(StatusCallback callback)
{
    std::lock_guard lock(mutex_);
    callback_ = callback ? std::make_shared<StatusCallback>(std::move(callback)) : nullptr;
}

void ReachabilityMonitor::startMonitoring()
{
    std::shared_ptr<ReachabilitySource> source;
    {
        std::lock_guard lock(mutex_);
        if (started_)
            return;
        started_ = true;
        // started_ is set even without a source, so a source set after this first call is never
        // started.
        source = source_;
    }
    if (source)
        source->start([this](ReachabilityStatus status) { report(status); });
}

void ReachabilityMonitor::report(ReachabilityStatus status)
{
    status_.store(status);
    platform::MainQueue::post([this, status] {
        std::shared_ptr<StatusCallback> callback;
        {
            std::lock_guard lock(mutex_);
            // The callback is copied under the lock and run outside it, so a callback that
            // replaces itself does not deadlock.
            callback = callback_;
        }
        if (callback)
            (*callback)(status);
    });
}

}  // namespace ravo
