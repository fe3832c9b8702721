// The app services' log: why the receiver did not start, why the chat could not join or send.
#pragma once

#include <QLoggingCategory>

namespace lumacap {

Q_DECLARE_LOGGING_CATEGORY(lcFoundation)

}  // namespace lumacap
