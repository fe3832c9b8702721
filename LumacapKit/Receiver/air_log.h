// The receiver's messages: plain lines through the media kit's log sink (platform::setLogSink),
// on the standard error stream when none is installed.
#pragma once

// Writes one whole line (a newline is added) so that threads never interleave.
void air_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
