// The desktop's "open this address" (the default browser, mail program...), replaceable so that
// tests and the app can see or intercept what would be opened.
#pragma once

#include <QUrl>
#include <functional>

namespace platform {

// Opens `url` with the desktop's handler; true when a handler took it.
using URLOpener = std::function<bool(const QUrl& url)>;

[[nodiscard]] bool openURL(const QUrl& url);
// An empty opener restores the desktop's (QDesktopServices). Main thread only.
void setURLOpener(URLOpener opener);

}  // namespace platform
