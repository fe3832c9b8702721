#include "Lumacap/Foundation/CrashReportUser.h"

#include <array>
#include <atomic>
#include <cstring>

namespace lumacap {

namespace {

// Two buffers: the handler reads the one published last, never one being written.
std::array<std::array<char, 128>, 2> g_users{};
std::atomic<int> g_current{0};

}  // namespace

void setCrashReportUser(const QString& id) {
    const int next = 1 - g_current.load(std::memory_order_relaxed);
    std::array<char, 128>& buffer = g_users[static_cast<std::size_t>(next)];
    // Printable ASCII only: the report is a plain text file.
    std::size_t used = 0;
    for (const QChar c : id) {
        if (used + 1 >= buffer.size()) break;
        const char16_t u = c.unicode();
        if (u >= 0x20 && u < 0x7f) buffer[used++] = static_cast<char>(u);
    }
    buffer[used] = '\0';
    g_current.store(next, std::memory_order_release);
}

const char* crashReportUser() {
    return g_users[static_cast<std::size_t>(g_current.load(std::memory_order_acquire))].data();
}

}  // namespace lumacap
