// The time-synchronisation client: an NTP request to the sender every 3 s while the session runs.
#include "LumacapKit/Receiver/air_handle.h"

#include <array>
#include <chrono>
#include <sys/socket.h>
#include <time.h>

namespace {

constexpr size_t kNtpPacketSize = 48;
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
    int fd = air->timingSocket.get();
    while (air->running()) {
        auto packet = ntpRequest();
        (void)send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
        // The reply is not used; the wait ends after a second, or at once when the session stops.
        (void)recv(fd, packet.data(), packet.size(), 0);
        for (int step = 0; step < 300 && air->running(); ++step)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
