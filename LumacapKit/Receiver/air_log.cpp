#include "LumacapKit/Receiver/air_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

struct LogState {
    std::mutex mutex;
    std::function<void(std::string_view)> sink;
};

LogState& logState()
{
    static auto* state = new LogState;  // outlives every thread that still logs at exit
    return *state;
}

}  // namespace

void air_set_log_sink(std::function<void(std::string_view line)> sink)
{
    auto& state = logState();
    std::lock_guard lock(state.mutex);
    state.sink = std::move(sink);
}

void air_log(const char* format, ...)
{
    char buffer[1200];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    std::string line(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 2));
    line += '\n';
    auto& state = logState();
    std::lock_guard lock(state.mutex);
    if (state.sink) {
        state.sink(line);
        return;
    }
    fwrite(line.data(), 1, line.size(), stderr);
}
