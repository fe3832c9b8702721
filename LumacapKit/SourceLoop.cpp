/*
 * Implements SourceLoop's start, stop and waits around one mutex and condition variable. start
 * posts the loop once, together with a shared semaphore that the loop signals when it returns.
 * stop sets the flag, wakes every wait, then waits on that semaphore.
 */
#include "LumacapKit/SourceLoop.h"

#include <utility>

namespace {

constexpr auto kStartPoll = std::chrono::milliseconds(10);

}  // namespace

SourceLoop::SourceLoop(std::string label) : queue_(std::move(label)) {}

SourceLoop::~SourceLoop()
{
    stop();
}

void SourceLoop::start(platform::Task loop, const std::function<bool()>& begun)
{
    {
        std::lock_guard lock(mutex_);
        // Checked under the mutex, so a start after stop posts nothing.
        if (stopped_.load())
            return;
        // loopEnded_ is set only once, so later starts skip posting and only wait.
        if (!loopEnded_) {
            loopEnded_ = std::make_shared<platform::Semaphore>(0);
            queue_.async([loop = std::move(loop), ended = loopEnded_] {
                loop();
                ended->signal();
            });
        }
    }
    std::unique_lock lock(mutex_);
    while (!begun() && !stopped_.load())
        stopCond_.wait_for(lock, kStartPoll);
}

void SourceLoop::notifyBegun()
{
    {
        // Taking the lock orders the notify after a waiter's test of begun(). Without it, the wake
        // could fall between that test and the wait.
        std::lock_guard lock(mutex_);
    }
    stopCond_.notify_all();
}

void SourceLoop::stop()
{
    std::shared_ptr<platform::Semaphore> ended;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        ended = loopEnded_;
    }
    stopCond_.notify_all();
    // On the loop's own queue, waiting would never end, because the semaphore is signalled only
    // after the loop returns there.
    if (!ended || queue_.isCurrent())
        return;
    ended->wait();
    ended->signal();  // for any other stop() waiting for the same end
}

void SourceLoop::pauseFor(std::chrono::microseconds duration)
{
    std::unique_lock lock(mutex_);
    stopCond_.wait_for(lock, duration, [this] { return stopped_.load(); });
}
