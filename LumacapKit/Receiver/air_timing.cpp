// The time-synchronisation client: an NTP request to the sender every 3 s while the session runs.
#include "LumacapKit/Receiver/air_handle.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

namespace {

constexpr size_t kNtpPacketSize = 48;
constexpr auto kRequestInterval = std::chrono::seconds(3);
constexpr uint32_t kNtpEpochOffset = 2208988800U;  // seconds from 1900 to 1970

void putBigEndian32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

std::array<uint8_t, kNtpPacketSize> ntpRequest()
{
    std::array<uint8_t, kNtpPacketSize> packet{};
    packet[0] = 0x23;  // leap indicator 0, version 4, mode 3 (client)
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t micros = static_cast<uint64_t>(now.tv_nsec / 1000);
    putBigEndian32(&packet[40], static_cast<uint32_t>(now.tv_sec) + kNtpEpochOffset);
    putBigEndian32(&packet[44], static_cast<uint32_t>((micros << 32) / 1000000));
    return packet;
}

}  // namespace

void air_timing_client(Air* air)
{
    using Clock = std::chrono::steady_clock;
    int fd = air->timingSocket.get();
    while (air->running()) {
        auto packet = ntpRequest();
        (void)send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
        // Replies are read and not used. The wait sleeps on the socket: the session's end shuts
        // it down, which wakes it at once.
        const auto next = Clock::now() + kRequestInterval;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
            if (left.count() <= 0 || !air->running())
                break;
            pollfd wait{fd, POLLIN, 0};
            int ready = poll(&wait, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR)
                return;
            if (wait.revents & (POLLHUP | POLLNVAL))
                return;
            if (wait.revents & (POLLIN | POLLERR))  // also clears a refused send's error
                (void)recv(fd, packet.data(), packet.size(), MSG_DONTWAIT);
        }
    }
}
