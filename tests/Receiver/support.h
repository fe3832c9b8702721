// Small helpers of the receiver tests: the test receiver's identity, a stray peer, hex text,
// running a program, temporary files.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "LumacapKit/Receiver/air_ekey.h"
#include "Polling.h"
#include "TempDir.h"

namespace receiver_test {

// No advertising leaves the machine from these tests: the system bus is out of reach.
inline const bool kNoSystemBus = setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1) == 0;

// The identity of the receiver the stream tests start.
inline constexpr uint8_t kStreamTestMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// How long a condition may take to come true before a test fails.
inline constexpr auto kPatience = std::chrono::seconds(30);

// Polls `condition` until it holds or kPatience has passed.
inline bool eventually(const std::function<bool()>& condition)
{
    return lumacap_test::pollUntil(condition, kPatience);
}

// A stray peer that sends `text` one byte a second on the socket `fd` (which it does not own)
// until it has sent it all, the socket fails, or the object goes.
class Dribble {
public:
    Dribble(int fd, std::string text) : thread_([this, fd, text = std::move(text)] { run(fd, text); }) {}
    ~Dribble()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Dribble(const Dribble&) = delete;
    Dribble& operator=(const Dribble&) = delete;

    [[nodiscard]] size_t sent() const { return sent_.load(); }

private:
    void run(int fd, const std::string& text)
    {
        std::unique_lock lock(mutex_);
        for (char byte : text) {
            if (stop_ || send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
                return;
            ++sent_;
            if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; }))
                return;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<size_t> sent_{0};
    std::thread thread_;
};

inline constexpr AirPrivateKey kStreamTestKey = {0x5d, 0xab, 0x08, 0x7e, 0x62, 0x4a, 0x8a, 0x4b, 0x79, 0xe1, 0x7f,
                                                 0x8b, 0x83, 0x80, 0x0e, 0xe6, 0x6f, 0x3b, 0xb1, 0x29, 0x26, 0x18,
                                                 0xb6, 0xfd, 0x1c, 0x2f, 0x8b, 0x27, 0xff, 0x88, 0xe0, 0xeb};

inline std::string hex(std::span<const uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::vector<uint8_t> unhex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Runs a shell command and returns what it wrote on standard output (status in *status).
inline std::string run(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int rc = pclose(pipe);
    if (status)
        *status = rc;
    return out;
}

using TempDir = lumacap_test::TempDir;

}  // namespace receiver_test
