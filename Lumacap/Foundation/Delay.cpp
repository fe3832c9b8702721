#include "Lumacap/Foundation/Delay.h"

#include <QCoreApplication>
#include <QTimer>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "Platform/Core/Dispatch.h"

namespace lumacap {

using Clock = std::chrono::steady_clock;

struct DelayHandle::Slot {
    std::function<void()> work;  // empty once queued or cancelled
    Clock::time_point deadline;
};

void DelayHandle::operator()(bool cancel) const {
    Q_ASSERT(platform::MainQueue::isMainThread());
    if (!slot_->work) return;
    auto work = std::move(slot_->work);
    slot_->work = nullptr;
    if (!cancel) platform::MainQueue::post(std::move(work));
}

namespace {

std::chrono::nanoseconds delayNanoseconds(double seconds) {
    const double ns = std::trunc(seconds * 1e9);
    Q_ASSERT(std::isfinite(seconds) && ns < 9.2e18 && ns > -9.2e18);
    if (std::isnan(ns) || ns <= 0) return std::chrono::nanoseconds(0);
    if (ns >= 9.2e18) return std::chrono::nanoseconds(LLONG_MAX / 2);
    return std::chrono::nanoseconds(static_cast<long long>(ns));
}

// Arms a precise timer for what is left until the deadline (in whole milliseconds, rounded up),
// and re-arms when it fires early.
void armTimer(std::shared_ptr<DelayHandle::Slot> slot) {
    const auto left = slot->deadline - Clock::now();
    const long long ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int interval = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
    QTimer::singleShot(interval, Qt::PreciseTimer, QCoreApplication::instance(), [slot] {
        if (!slot->work) return;
        if (Clock::now() < slot->deadline) return armTimer(slot);
        const DelayHandle handle(slot);
        handle(false);
    });
}

}  // namespace

DelayHandle delay(double seconds, std::function<void()> work) {
    auto slot = std::make_shared<DelayHandle::Slot>();
    slot->work = std::move(work);
    slot->deadline = Clock::now() + delayNanoseconds(seconds);
    // The timer belongs to the GUI thread, wherever the call comes from.
    platform::MainQueue::post([slot] { armTimer(slot); });
    return DelayHandle(slot);
}

}  // namespace lumacap
