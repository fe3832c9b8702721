// The media kit's log line: "[tag Info ] {function:line} message" or "[tag Error] {…} message",
// written whole, one line at a time, so that threads never interleave.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

#include "Platform/Core/Version.h"

namespace platform {

enum class LogLevel { Info, Error };

// Tag of the C modules (muxer, packet queue, FFmpeg's own messages).
inline constexpr const char* kKitLogTag = "Ravo_iOS[" LUMACAP_VERSION "]";
// Tag of the recorder classes.
inline constexpr const char* kRecorderLogTag = "Lumacap[" LUMACAP_VERSION "]";

// The one sink of the media kit's lines (the muxer's, the recorder classes', FFmpeg's and the
// receiver's): receives each finished line, newline included. Without one, the lines go to
// standard output, the receiver's to standard error; the programs install their own (the app's
// goes to Qt's log, the driver's to standard error when asked for).
using LogSink = std::function<void(std::string_view line)>;
// Installs a sink (tests capture lines with it); an empty one restores the standard streams.
void setLogSink(LogSink sink);

std::string logHeader(LogLevel level, const char* tag, const char* function, int line);

void logLine(LogLevel level, const char* tag, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void logLineV(LogLevel level, const char* tag, const char* function, int line, const char* format, va_list args);
// A message written without the header (a newline is added when missing).
void logPlain(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Where a line goes when no sink is installed.
enum class LogStream { Output, Error };
// Writes text that already is a whole line.
void logRaw(std::string_view line, LogStream stream = LogStream::Output);

// While one lives on a thread, the messages that the libraries below (FFmpeg, the sound
// libraries) give on that thread count as verbose ones, which the kit's log leaves out: a
// capture device that does not open is told once, in a sentence, by whoever asked for it.
class QuietLibraryMessages {
public:
    QuietLibraryMessages();
    ~QuietLibraryMessages();
    QuietLibraryMessages(const QuietLibraryMessages&) = delete;
    QuietLibraryMessages& operator=(const QuietLibraryMessages&) = delete;
};
// True on a thread inside a QuietLibraryMessages.
[[nodiscard]] bool libraryMessagesQuiet();

}  // namespace platform

#define KIT_LOGI(...) \
    ::platform::logLine(::platform::LogLevel::Info, ::platform::kKitLogTag, __func__, __LINE__, __VA_ARGS__)
#define KIT_LOGE(...) \
    ::platform::logLine(::platform::LogLevel::Error, ::platform::kKitLogTag, __func__, __LINE__, __VA_ARGS__)
// The recorder classes name their method themselves ("-[RVMuxerFFmpeg stop]").
#define RV_LOGI(method, ...) \
    ::platform::logLine(::platform::LogLevel::Info, ::platform::kRecorderLogTag, method, __LINE__, __VA_ARGS__)
#define RV_LOGE(method, ...) \
    ::platform::logLine(::platform::LogLevel::Error, ::platform::kRecorderLogTag, method, __LINE__, __VA_ARGS__)
