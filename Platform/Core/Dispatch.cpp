/*
 * Runs tasks on four kinds of queue. A main queue hands tasks to an installed runner or holds them
 * for runOnce and runUntil. Two global pools start detached workers on demand, each serial queue
 * has one thread, and one timer thread behind after passes due tasks to their target queue. The
 * main state, the pools and the timer thread are allocated once and never freed, so detached
 * threads can keep using them.
 */
#include "Dispatch.h"

#include <deque>
#include <queue>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// ---- main queue -----------------------------------------------------------------------------

struct MainState {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<Task> tasks;
    // When set, post hands each task to it instead of the deque.
    MainQueue::Runner runner;
    std::thread::id mainThread;
    bool hasMainThread = false;
};

MainState& mainState()
{
    // Never destroyed: threads may still post while the process exits.
    static auto* state = new MainState;
    return *state;
}

class MainQueueAdapter final : public DispatchQueue {
public:
    void async(Task task) override { MainQueue::post(std::move(task)); }
};

// ---- global queues --------------------------------------------------------------------------

class ElasticPool final : public DispatchQueue {
public:
    void async(Task task) override
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        // A new task only wakes an idle worker when idle workers are at least as many as queued
        // tasks; with 1 idle and 2 queued after this push, a new thread starts.
        if (idle_ >= tasks_.size()) {
            cond_.notify_one();
            return;
        }
        std::thread([this] { work(); }).detach();
    }

private:
    void work()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            // A worker counts as idle while it waits, and returns after 10 s without work, so the
            // pool shrinks after a burst.
            bool woke = cond_.wait_for(lock, std::chrono::seconds(10), [this] { return !tasks_.empty(); });
            --idle_;
            if (!woke)
                return;
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            // The task and its captures are destroyed before the lock is taken again.
            task = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<Task> tasks_;
    size_t idle_ = 0;
};

// ---- delayed work ---------------------------------------------------------------------------

struct Timer {
    Clock::time_point due;
    uint64_t order;
    DispatchQueue* queue;
    Task task;
    std::shared_ptr<AfterHandle> handle;
    // Earlier due times come first, and timers due at the same instant keep the order add gave
    // them; with std::greater the priority queue pops the smallest.
    bool operator>(const Timer& other) const { return due != other.due ? due > other.due : order > other.order; }
};

class TimerThread {
public:
    void add(Timer timer)
    {
        std::lock_guard lock(mutex_);
        timer.order = next_++;
        timers_.push(std::move(timer));
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        // Wakes the thread so that it recomputes its wait when the new timer is earlier than the
        // one it sleeps for.
        cond_.notify_one();
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (timers_.empty()) {
                cond_.wait(lock);
                continue;
            }
            auto due = timers_.top().due;
            if (Clock::now() < due) {
                // Loops after waking, because the wake may be spurious or an earlier timer may
                // have arrived.
                cond_.wait_until(lock, due);
                continue;
            }
            Timer timer = timers_.top();
            timers_.pop();
            lock.unlock();
            // Cancellation is checked here and again when the task runs on its queue, so a cancel
            // between the two still stops it. Posting happens without the lock, so a runner that
            // runs tasks inline can call after again.
            if (!timer.handle->cancelled()) {
                auto handle = timer.handle;
                auto task = std::move(timer.task);
                timer.queue->async([handle, task = std::move(task)] {
                    if (!handle->cancelled())
                        task();
                });
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    uint64_t next_ = 0;
    bool started_ = false;
};

}  // namespace

// ---- MainQueue ------------------------------------------------------------------------------

void MainQueue::post(Task task)
{
    auto& s = mainState();
    std::unique_lock lock(s.mutex);
    // The runner is copied and called outside the lock, so it may post again without deadlocking.
    if (s.runner) {
        auto runner = s.runner;
        lock.unlock();
        runner(std::move(task));
        return;
    }
    s.tasks.push_back(std::move(task));
    s.cond.notify_all();
}

DispatchQueue& MainQueue::queue()
{
    static auto* adapter = new MainQueueAdapter;
    return *adapter;
}

void MainQueue::setRunner(Runner runner)
{
    auto& s = mainState();
    std::deque<Task> pending;
    {
        std::lock_guard lock(s.mutex);
        s.runner = std::move(runner);
        // An empty runner leaves queued tasks where they are, and later posts go back to the
        // deque.
        if (s.runner)
            pending.swap(s.tasks);
    }
    // Work posted before the runner came keeps its order.
    for (auto& task : pending)
        post(std::move(task));
}

void MainQueue::adoptCurrentThread()
{
    auto& s = mainState();
    std::lock_guard lock(s.mutex);
    s.mainThread = std::this_thread::get_id();
    s.hasMainThread = true;
}

bool MainQueue::isMainThread()
{
    auto& s = mainState();
    std::lock_guard lock(s.mutex);
    return s.hasMainThread && s.mainThread == std::this_thread::get_id();
}

int MainQueue::runOnce(std::chrono::milliseconds wait)
{
    auto& s = mainState();
    std::unique_lock lock(s.mutex);
    // The first caller becomes the main thread unless adoptCurrentThread named one.
    if (!s.hasMainThread) {
        s.mainThread = std::this_thread::get_id();
        s.hasMainThread = true;
    }
    // Waits only when nothing is queued and wait is positive, and wakes as soon as a task is
    // posted.
    if (s.tasks.empty() && wait.count() > 0)
        s.cond.wait_for(lock, wait, [&] { return !s.tasks.empty(); });
    // Only what is queued now: work that posts more work cannot starve the caller.
    std::deque<Task> due;
    due.swap(s.tasks);
    lock.unlock();
    int ran = 0;
    for (auto& task : due) {
        task();
        ++ran;
    }
    return ran;
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return done();
        // Waits in slices of at most 10 ms, so done is re-checked even when no task arrives; a 25
        // ms timeout waits about 10, 10 and 5 ms.
        runOnce(std::min(left, std::chrono::milliseconds(10)));
    }
    return true;
}

// ---- global queues --------------------------------------------------------------------------

DispatchQueue& globalQueue(QueuePriority priority)
{
    static auto* defaultPool = new ElasticPool;
    static auto* highPool = new ElasticPool;
    // High gets a pool of its own; every other priority shares the default one.
    return priority == QueuePriority::High ? *highPool : *defaultPool;
}

// ---- SerialQueue ----------------------------------------------------------------------------

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<Task> tasks;
    bool closing = false;
    std::thread thread;
    std::thread::id threadId;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>())
{
    auto* s = state_.get();
    // The thread shares the state: a queue released by its own last task stays valid until the
    // thread has returned.
    s->thread = std::thread([s, keep = state_] {
        std::unique_lock lock(s->mutex);
        for (;;) {
            // The thread exits only once closing is set and the deque is empty, so tasks queued
            // before destruction still run.
            s->cond.wait(lock, [s] { return s->closing || !s->tasks.empty(); });
            if (s->tasks.empty())
                return;
            Task task = std::move(s->tasks.front());
            s->tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    });
    // threadId is written under the lock; until then it holds the default id, which matches no
    // thread, so isCurrent answers false.
    std::lock_guard lock(s->mutex);
    s->threadId = s->thread.get_id();
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->cond.notify_all();
    // Joining from the queue's own thread would never return, so that thread finishes alone on the
    // state it shares.
    if (state_->thread.get_id() == std::this_thread::get_id())
        state_->thread.detach();  // the last task released its own queue
    else
        state_->thread.join();
}

void SerialQueue::async(Task task)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->cond.notify_all();
}

void SerialQueue::sync(const Task& task)
{
    // On the queue's own thread the task runs inline, since waiting for itself would never end.
    if (isCurrent()) {
        task();
        return;
    }
    Semaphore done;
    // References to task and done stay valid because this call blocks until the task has
    // signalled.
    async([&] {
        task();
        done.signal();
    });
    done.wait();
}

bool SerialQueue::isCurrent() const
{
    std::lock_guard lock(state_->mutex);
    return state_->threadId == std::this_thread::get_id();
}

// ---- Semaphore ------------------------------------------------------------------------------

void Semaphore::signal()
{
    std::lock_guard lock(mutex_);
    ++value_;
    cond_.notify_one();
}

void Semaphore::wait()
{
    std::unique_lock lock(mutex_);
    // Signals are counted, so a signal given before the wait is not lost.
    cond_.wait(lock, [this] { return value_ > 0; });
    --value_;
}

bool Semaphore::waitFor(std::chrono::nanoseconds timeout)
{
    std::unique_lock lock(mutex_);
    if (!cond_.wait_for(lock, timeout, [this] { return value_ > 0; }))
        return false;
    --value_;
    return true;
}

// ---- after ----------------------------------------------------------------------------------

std::shared_ptr<AfterHandle> after(double seconds, DispatchQueue& queue, Task task)
{
    static auto* timers = new TimerThread;
    auto handle = std::make_shared<AfterHandle>();
    // Negative delays become 0, so the timer is due at once.
    auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
    timers->add(Timer{Clock::now() + delay, 0, &queue, std::move(task), handle});
    return handle;
}

}  // namespace platform
