/*
 * Routes every URL through a replaceable opener held in a function-local static; while that opener
 * is empty, QDesktopServices opens the URL.
 */
#include "Platform/Desktop/URLOpener.h"

#include <QDesktopServices>

namespace platform {

namespace {

URLOpener& currentOpener()
{
    static URLOpener opener;
    return opener;
}

}  // namespace

bool openURL(const QUrl& url)
{
    if (const auto& opener = currentOpener())
        return opener(url);
    return QDesktopServices::openUrl(url);
}

void setURLOpener(URLOpener opener)
{
    currentOpener() = std::move(opener);
}

}  // namespace platform
