// The receiver's messages: plain lines on the standard error stream.
#pragma once

#include <functional>
#include <string_view>

// Writes one whole line (a newline is added) so that threads never interleave.
void air_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Receives each line, newline included, instead of the standard error stream (tests capture
// lines with it); an empty sink restores the standard error stream.
void air_set_log_sink(std::function<void(std::string_view line)> sink);
