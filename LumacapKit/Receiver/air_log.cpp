/*
 * Formats a message into a 1,200-byte buffer and sends it, with a newline added, as one write to
 * the platform log.
 */
#include "LumacapKit/Receiver/air_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "Platform/Core/KitLog.h"

void air_log(const char* format, ...)
{
    char buffer[1200];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    // n is the untruncated length, so a 1,500-character message is cut to the 1,198 characters
    // vsnprintf stored.
    std::string line(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 2));
    line += '\n';
    platform::logRaw(line, platform::LogStream::Error);
}
