// The main queue on Qt's event loop: what is posted to platform::MainQueue runs on the GUI
// thread, queued behind the events already waiting there.
#pragma once

namespace platform {

// Installs the runner on the application object that exists now, and marks the calling thread
// (the GUI thread) as the main thread. Call once, after the Q*Application is made.
void installQtMainQueue();

// Restores the default loop (at application shutdown).
void uninstallQtMainQueue();

}  // namespace platform
