// Whether the network can be reached, as the screens ask it: one shared monitor with one status
// callback, started once. The platform's source of network changes is given by the app.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace ravo {

enum class ReachabilityStatus : int {
    Unknown = -1,
    NotReachable = 0,
    ReachableViaWWAN = 1,
    ReachableViaWiFi = 2,
};

// Where network changes come from (the app's is over its UI toolkit's network information).
class ReachabilitySource {
public:
    virtual ~ReachabilitySource() = default;
    // Starts watching; `report` may run on any thread, once at first and on every change.
    virtual void start(std::function<void(ReachabilityStatus)> report) = 0;
};

class ReachabilityMonitor {
public:
    using StatusCallback = std::function<void(ReachabilityStatus status)>;

    // The process's monitor.
    static ReachabilityMonitor& sharedManager();

    ReachabilityMonitor() = default;
    ReachabilityMonitor(const ReachabilityMonitor&) = delete;
    ReachabilityMonitor& operator=(const ReachabilityMonitor&) = delete;

    // Without a source the status stays unknown. Takes effect at startMonitoring.
    void setSource(std::shared_ptr<ReachabilitySource> source);
    // Replaces the earlier callback; it runs on the main queue with each reported status.
    void setReachabilityStatusChangeBlock(StatusCallback callback);
    // Starts the source; later calls do nothing.
    void startMonitoring();
    [[nodiscard]] ReachabilityStatus networkReachabilityStatus() const { return status_.load(); }

private:
    void report(ReachabilityStatus status);

    mutable std::mutex mutex_;
    std::shared_ptr<ReachabilitySource> source_;
    std::shared_ptr<StatusCallback> callback_;
    bool started_ = false;
    std::atomic<ReachabilityStatus> status_{ReachabilityStatus::Unknown};
};

}  // namespace ravo
