// Crash reports kept as local files: a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT)
// writes the signal, the time, the version and the stack to a new file in the crash folder, then
// hands the signal to what handled it before (a sanitizer, or the default action that ends the
// process). Nothing is sent anywhere.
#pragma once

#include <QString>

namespace lumacap {

class CrashReporter {
public:
    CrashReporter() = delete;

    // $XDG_STATE_HOME/lumacap/crashes (~/.local/state/lumacap/crashes).
    [[nodiscard]] static QString defaultFolder();

    // Installs the handlers once per process (a later call only moves the folder) and makes the
    // folder, private to the user. The key is the reporter's; a local report has no use for it. False
    // when the folder cannot be made (then no handler is installed).
    static bool start(const QString& apiKey, const QString& folder = defaultFolder());
};

}  // namespace lumacap
