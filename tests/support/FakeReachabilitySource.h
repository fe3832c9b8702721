// A reachability source that the test drives: it reports what the test tells it to.
#pragma once

#include <functional>
#include <mutex>

#include "RavoAPI/Reachability.h"

namespace testing_support {

class FakeReachabilitySource final : public ravo::ReachabilitySource {
public:
    void start(std::function<void(ravo::ReachabilityStatus)> report) override
    {
        std::lock_guard lock(mutex_);
        ++starts_;
        report_ = std::move(report);
    }
    // Reports a change, as the platform would from its own thread.
    void emit(ravo::ReachabilityStatus status)
    {
        std::function<void(ravo::ReachabilityStatus)> report;
        {
            std::lock_guard lock(mutex_);
            report = report_;
        }
        if (report)
            report(status);
    }
    int starts() const
    {
        std::lock_guard lock(mutex_);
        return starts_;
    }

private:
    mutable std::mutex mutex_;
    int starts_ = 0;
    std::function<void(ravo::ReachabilityStatus)> report_;
};

}  // namespace testing_support
