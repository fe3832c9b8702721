#include "Lumacap/App/CrashReporter.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>

#include "Lumacap/App/AppLog.h"
#include "Lumacap/Foundation/Analytics.h"
#include "Lumacap/Foundation/Bundle.h"
#include "Lumacap/Foundation/CrashReportUser.h"

namespace lumacap {

namespace {

constexpr std::array kFatalSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Everything the handler needs is ready before any signal: it may only use async-signal-safe
// calls, so no allocation, no stdio, no Qt.
char g_folder[1024];
char g_version[64];
bool g_started = false;
std::array<char, 64 * 1024> g_alternateStack;
// What each signal did before: it runs after the report (a debugger's or sanitizer's handler, or
// the default action).
std::array<struct sigaction, kFatalSignals.size()> g_previous;

// Writes `value` in decimal into `out` (at least 21 bytes), NUL-terminated; returns its length.
std::size_t formatNumber(char* out, long long value) {
    char digits[21];
    std::size_t n = 0;
    const bool negative = value < 0;
    unsigned long long v =
        negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    std::size_t length = 0;
    if (negative) out[length++] = '-';
    while (n > 0) out[length++] = digits[--n];
    out[length] = '\0';
    return length;
}

class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}
    Writer& text(const char* s) {
        if (s) write(s, std::strlen(s));
        return *this;
    }
    Writer& number(long long value) {
        char digits[24];
        write(digits, formatNumber(digits, value));
        return *this;
    }

private:
    void write(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(fd_, data, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;
            data += written;
            size -= static_cast<std::size_t>(written);
        }
    }
    int fd_;
};

const char* signalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

// Builds "<folder>/crash-<seconds>-<pid>.txt" into `path` without allocating.
void reportPath(char* path, std::size_t size, long long seconds, long long pid) {
    char time[24];
    char process[24];
    formatNumber(time, seconds);
    formatNumber(process, pid);
    std::size_t used = 0;
    for (const char* part : {static_cast<const char*>(g_folder), "/crash-", static_cast<const char*>(time), "-",
                             static_cast<const char*>(process), ".txt"}) {
        const std::size_t length = std::strlen(part);
        if (used + length + 1 > size) break;
        std::memcpy(path + used, part, length);
        used += length;
    }
    path[used] = '\0';
}

void onFatalSignal(int signal, siginfo_t* info, void*) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char path[sizeof g_folder + 64];
    reportPath(path, sizeof path, now.tv_sec, getpid());
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        Writer out(fd);
        out.text("Lumacap crash report\nversion: ").text(g_version);
        out.text("\nsignal: ").number(signal).text(" (").text(signalName(signal)).text(")");
        out.text("\ncode: ").number(info ? info->si_code : 0);
        if (*crashReportUser()) out.text("\nuser: ").text(crashReportUser());
        out.text("\npid: ").number(getpid()).text("\ntime: ").number(now.tv_sec).text("\n\nstack:\n");
        void* frames[64];
        const int count = backtrace(frames, 64);
        backtrace_symbols_fd(frames, count, fd);
        ::close(fd);
    }
    // What the signal did before runs next: its handler, or the default action (a core file
    // where the system keeps them).
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
        if (kFatalSignals[i] == signal) sigaction(signal, &g_previous[i], nullptr);
    raise(signal);
}

// Once per process, before the first handler.
void prepare() {
    const QByteArray version = Bundle::applicationVersion().toUtf8().left(sizeof g_version - 1);
    std::memcpy(g_version, version.constData(), static_cast<std::size_t>(version.size()) + 1);

    // backtrace() loads its unwinder on first use, which must not happen inside the handler.
    void* warmUp[1];
    backtrace(warmUp, 1);
    // A stack of its own (for the GUI thread), so that its stack overflowing can be reported.
    stack_t alternate{};
    alternate.ss_sp = g_alternateStack.data();
    alternate.ss_size = g_alternateStack.size();
    sigaltstack(&alternate, nullptr);

    g_started = true;
}

}  // namespace

QString CrashReporter::defaultFolder() {
    // Beside the analytics' event log, in the app's state folder.
    return QFileInfo(Analytics::eventLogPath()).absolutePath() + QStringLiteral("/crashes");
}

bool CrashReporter::start(const QString& apiKey, const QString& folder) {
    Q_UNUSED(apiKey);
    const QByteArray path = QFile::encodeName(folder);
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof g_folder) return false;
    std::error_code error;
    std::filesystem::create_directories(path.constData(), error);
    if (error || ::chmod(path.constData(), 0700) != 0) {
        qCWarning(lcApp, "crash reports: cannot use %s", path.constData());
        return false;
    }
    // The handler reads the folder: it changes with the fatal signals blocked.
    sigset_t fatal;
    sigset_t previous;
    sigemptyset(&fatal);
    for (const int signal : kFatalSignals) sigaddset(&fatal, signal);
    pthread_sigmask(SIG_BLOCK, &fatal, &previous);
    std::memcpy(g_folder, path.constData(), static_cast<std::size_t>(path.size()) + 1);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!g_started) prepare();

    // A signal whose handler someone replaced since gets ours again, in front of theirs.
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        struct sigaction current {};
        sigaction(kFatalSignals[i], nullptr, &current);
        const bool ours = (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == onFatalSignal;
        if (!ours) sigaction(kFatalSignals[i], &action, &g_previous[i]);
    }
    return true;
}

}  // namespace lumacap
