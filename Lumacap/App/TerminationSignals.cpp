/*
 * Uses a self-pipe. The signal handler writes one byte to a non-blocking pipe, and a
 * QSocketNotifier on the read end drains it on the GUI thread and calls the stored callback. The
 * first install sets this up, and a later one only swaps the callback. uninstall restores the
 * default actions and frees both objects and the pipe.
 */
#include "Lumacap/App/TerminationSignals.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace lumacap {

namespace {

constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};

int g_pipe[2] = {-1, -1};
QSocketNotifier* g_notifier = nullptr;
std::function<void()>* g_onSignal = nullptr;

void onTerminationSignal(int) {
    // errno is saved and restored so the interrupted code never sees a value left by this write.
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool TerminationSignals::install(std::function<void()> onSignal) {
    if (g_notifier) {
        *g_onSignal = std::move(onSignal);
        return true;
    }
    // Non-blocking, so the drain loop below stops at an empty pipe instead of waiting.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    g_onSignal = new std::function<void()>(std::move(onSignal));
    g_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read);
    QObject::connect(g_notifier, &QSocketNotifier::activated, [] {
        char bytes[16];
        // Reads until empty, so a burst of signals gives a single callback.
        while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
        }
        if (*g_onSignal) (*g_onSignal)();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls the signal interrupts instead of failing them with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals)
        if (sigaction(signal, &action, nullptr) != 0) {
            // Undoes whatever was set up so far, including handlers already installed for earlier
            // signals.
            uninstall();
            return false;
        }
    return true;
}

void TerminationSignals::uninstall() {
    for (int signal : kSignals) std::signal(signal, SIG_DFL);
    delete g_notifier;
    g_notifier = nullptr;
    delete g_onSignal;
    g_onSignal = nullptr;
    for (int& fd : g_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace lumacap
