/*
 * Builds log lines and routes each whole line to the installed sink or a standard stream under one
 * mutex, so lines from different threads never interleave. Formatting happens before the lock is
 * taken. A thread-local counter records whether the calling thread is inside a
 * QuietLibraryMessages.
 */
#include "KitLog.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace platform {
namespace {

struct LogState {
    std::mutex mutex;
    LogSink sink;
};

// Per thread, so nested guards add up and other threads are not affected.
thread_local int quietDepth = 0;

LogState& state()
{
    static auto* s = new LogState;  // outlives every thread that still logs at exit
    return *s;
}

std::string vformat(const char* format, va_list args)
{
    va_list copy;
    // The first vsnprintf consumes the list; the copy leaves `args` intact for the second pass.
    va_copy(copy, args);
    char small[512];
    // n is the full length wanted; a 600-character message gives 600, which does not fit in 512,
    // so a 601-byte buffer is used.
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    // A formatting error yields an empty message.
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), static_cast<size_t>(n));
}

}  // namespace

void setLogSink(LogSink sink)
{
    // Taken under the mutex, so a change never falls in the middle of a line being written.
    std::lock_guard lock(state().mutex);
    state().sink = std::move(sink);
}

void logRaw(std::string_view line, LogStream stream)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.sink) {
        s.sink(line);
        return;
    }
    // The stream argument only matters when no sink is installed.
    FILE* out = stream == LogStream::Error ? stderr : stdout;
    fwrite(line.data(), 1, line.size(), out);
    fflush(out);
}

std::string logHeader(LogLevel level, const char* tag, const char* function, int line)
{
    char header[256];
    // The header is cut at 255 characters.
    snprintf(header, sizeof header, level == LogLevel::Info ? "[%s Info ] {%s:%d} " : "[%s Error] {%s:%d} ", tag,
             function, line);
    return header;
}

void logLineV(LogLevel level, const char* tag, const char* function, int line, const char* format, va_list args)
{
    std::string text = logHeader(level, tag, function, line);
    text += vformat(format, args);
    text += '\n';
    logRaw(text);
}

void logLine(LogLevel level, const char* tag, const char* function, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logLineV(level, tag, function, line, format, args);
    va_end(args);
}

void logPlain(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    // An empty message becomes a bare newline.
    if (text.empty() || text.back() != '\n')
        text += '\n';
    logRaw(text);
}

QuietLibraryMessages::QuietLibraryMessages()
{
    ++quietDepth;
}

QuietLibraryMessages::~QuietLibraryMessages()
{
    --quietDepth;
}

bool libraryMessagesQuiet()
{
    return quietDepth > 0;
}

}  // namespace platform
