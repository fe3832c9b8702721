/*
 * Watches a file descriptor on a thread of its own and posts the handler to a serial queue
 * whenever the file's size changes. resume() creates an eventfd for waking the thread and an
 * inotify instance for write events, then starts watch(). watch() compares fstat sizes, posts, and
 * sleeps in poll until a write event, a wake or the time-out. post() keeps at most one handler
 * task queued. cancel() wakes and joins the thread; the thread and queued tasks hold the shared
 * State, so it outlives the source.
 */
#include "FileReadSource.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace platform {
namespace {

// inotify wakes the watcher as the file is written; the time-out is a safety net for
// writes it does not see, and the pace when inotify is not available.
constexpr int kSafetyPollMs = 200;
// The pace used when no inotify watch could be set up.
constexpr int kFallbackPollMs = 10;

}  // namespace

struct FileReadSource::State : std::enable_shared_from_this<State> {
    int fd = -1;
    SerialQueue* queue = nullptr;
    Task handler;
    std::atomic<bool> cancelled{false};
    // True from post() until the queued task starts, so growth seen meanwhile queues no second
    // task.
    std::atomic<bool> queued{false};
    int wakeFd = -1;
    int notifyFd = -1;
    std::thread watcher;
    std::mutex mutex;  // start and stop

    // Runs when the last holder lets go: the source, the watcher thread or a queued task.
    ~State()
    {
        if (wakeFd >= 0)
            ::close(wakeFd);
        if (notifyFd >= 0)
            ::close(notifyFd);
    }

    void post()
    {
        // A task already queued will read the new bytes too, so nothing more is queued.
        if (queued.exchange(true))
            return;
        queue->async([self = shared_from_this()] {
            // Cleared before the handler runs, so growth during the handler queues one more run.
            self->queued = false;
            if (!self->cancelled)
                self->handler();
        });
    }

    void watch()
    {
        // Starts at 0, so a file that already holds bytes is posted on the first pass; an empty
        // file waits for growth.
        off_t lastSize = 0;
        const int timeout = notifyFd >= 0 ? kSafetyPollMs : kFallbackPollMs;
        while (!cancelled) {
            struct stat st {};
            // Any change of size counts, a shrink included.
            if (fstat(fd, &st) == 0 && st.st_size != lastSize) {
                lastSize = st.st_size;
                post();
            }
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {notifyFd, POLLIN, 0}};
            if (poll(fds, notifyFd >= 0 ? 2 : 1, timeout) > 0 && (fds[1].revents & POLLIN)) {
                char events[4096];
                // Drains the non-blocking descriptor so the next poll blocks again; the events are
                // not parsed, since fstat decides.
                while (::read(notifyFd, events, sizeof events) > 0) {
                }
            }
        }
    }
};

FileReadSource::FileReadSource(int fd, SerialQueue& queue, Task handler) : state_(std::make_shared<State>())
{
    state_->fd = fd;
    state_->queue = &queue;
    state_->handler = std::move(handler);
}

FileReadSource::~FileReadSource()
{
    cancel();
}

void FileReadSource::resume()
{
    std::lock_guard lock(state_->mutex);
    // A second resume(), or one after cancel(), does nothing.
    if (state_->watcher.joinable() || state_->cancelled)
        return;
    state_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state_->notifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const std::string target = "/proc/self/fd/" + std::to_string(state_->fd);
    // The watch follows the /proc link to the open file; when it cannot be added the watcher polls
    // every 10 ms instead.
    if (state_->notifyFd >= 0 && inotify_add_watch(state_->notifyFd, target.c_str(), IN_MODIFY) < 0) {
        ::close(state_->notifyFd);
        state_->notifyFd = -1;
    }
    state_->watcher = std::thread([state = state_] { state->watch(); });
}

void FileReadSource::cancel()
{
    std::lock_guard lock(state_->mutex);
    // Set before the wake, so the woken watcher sees it and leaves its loop.
    state_->cancelled = true;
    if (state_->wakeFd >= 0) {
        const uint64_t one = 1;
        (void)!::write(state_->wakeFd, &one, sizeof one);
    }
    // Joining here means the watcher posts nothing after cancel() returns; tasks it posted earlier
    // find cancelled set and skip the handler.
    if (state_->watcher.joinable())
        state_->watcher.join();
}

}  // namespace platform
