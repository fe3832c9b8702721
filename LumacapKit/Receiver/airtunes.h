// The mirrored-sound stream server (stream type 96): created by a SETUP of type 96, stopped by
// its TEARDOWN, a replacing SETUP or air_stop. Held by shared pointer like the video server:
// airtunes_stop quiesces, the memory goes with the last holder.
#pragma once

#include "LumacapKit/Receiver/air_ekey.h"
#include "LumacapKit/Receiver/air_net.h"

#include <array>
#include <cstdint>
#include <memory>

struct AirTunesServer {
    int soundMode = 0;
    uint16_t dataPort = 0;
    uint16_t controlPort = 0;
    StoppableSocket dataSocket;
    StoppableSocket controlSocket;
    AirSessionKey sessionKey{};
    std::array<uint8_t, 16> iv{};
};

// A server with its two UDP ports open.
[[nodiscard]] std::shared_ptr<AirTunesServer> airtunes_start(int soundMode);
void airtunes_set_keys(AirTunesServer& server, const AirSessionKey& sessionKey, const std::array<uint8_t, 16>& iv);
void airtunes_stop(AirTunesServer& server);
