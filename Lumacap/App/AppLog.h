// The program's own log: what the launch could not set up (the configuration, crash reports).
// Beside it, the media kit's own lines (the receiver's, the recorder's, the muxer's, FFmpeg's),
// under a category of their own so that Qt's logging rules select or silence them too.
#pragma once

#include <QLoggingCategory>

namespace lumacap {

Q_DECLARE_LOGGING_CATEGORY(lcApp)
Q_DECLARE_LOGGING_CATEGORY(lcKit)

// Sends the media kit's lines to lcKit, text unchanged, in place of the standard streams.
void logKitLinesToQt();

}  // namespace lumacap
