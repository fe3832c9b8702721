// The desktop app: the application loop with AppDelegate as its delegate.
#include <unistd.h>

#include <QApplication>

#include "Lumacap/App/AppDelegate.h"
#include "Lumacap/App/Launch.h"
#include "Lumacap/App/TerminationSignals.h"
#include "Platform/Core/MemoryPolicy.h"
#include "Platform/Desktop/MediaBackend.h"
#include "Platform/Desktop/QtMainQueue.h"

// QtWebEngine frees one of its own objects with a sized delete of another size (inside the
// library): without this a sanitizer build of the app ends when the web sign-in page closes.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

int main(int argc, char** argv) {
    // Session after session, the pictures' memory goes back to the system.
    platform::keepLargeBlocksMapped();
    platform::chooseMediaBackend();
    // The web sign-in's engine shares the widgets' GL contexts and must be told before start.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The web engine refuses to run its sandbox as root; that is how root may run it at all.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    platform::installQtMainQueue();
    // Logging out or Ctrl-C leaves like the window's close: a recording is finished, not cut.
    lumacap::TerminationSignals::install([] { QCoreApplication::quit(); });

    {
        const std::unique_ptr<lumacap::AppDelegate> delegate = lumacap::launchApp();
        app.exec();
    }
    lumacap::TerminationSignals::uninstall();
    platform::uninstallQtMainQueue();
    return 0;
}
