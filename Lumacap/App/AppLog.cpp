/*
 * Defines the app's two logging categories and sends each line from the kit's log sink to lcKit at
 * info level.
 */
#include "Lumacap/App/AppLog.h"

#include <string_view>

#include "Platform/Core/KitLog.h"

namespace lumacap {

Q_LOGGING_CATEGORY(lcApp, "lumacap.app")
Q_LOGGING_CATEGORY(lcKit, "lumacap.kit")

void logKitLinesToQt() {
    platform::setLogSink([](std::string_view line) {
        // Drops one trailing newline, since Qt's message output ends each line itself.
        if (line.ends_with('\n')) line.remove_suffix(1);
        qCInfo(lcKit, "%.*s", static_cast<int>(line.size()), line.data());
    });
}

}  // namespace lumacap
