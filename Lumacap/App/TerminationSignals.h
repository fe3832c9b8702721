// SIGTERM, SIGINT and SIGHUP (a desktop logging out, Ctrl-C in the terminal, the terminal closed)
// end the app through its event loop, as its window's close does, so that a recording under way
// is finished (its movie written whole) before the process ends. The handler only writes a byte
// to a pipe; what `onSignal` does runs on the GUI thread.
#pragma once

#include <functional>

namespace lumacap {

class TerminationSignals {
public:
    TerminationSignals() = delete;

    // Installs the handlers (once; a later call only replaces `onSignal`). Call after the
    // QApplication exists. False when the pipe or a handler cannot be set up.
    static bool install(std::function<void()> onSignal);
    // Puts back the default actions and closes the pipe.
    static void uninstall();
};

}  // namespace lumacap
