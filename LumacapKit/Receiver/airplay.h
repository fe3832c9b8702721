// The mirrored-video stream server (stream type 110). A SETUP of type 110 creates it, and its
// TEARDOWN, a replacing SETUP or air_stop stops it. The handle and the readers of the accessors
// hold it by shared pointer: airplay_stop quiesces it (sockets shut down, threads joined) and the
// memory goes with the last holder.
#pragma once

#include "LumacapKit/Receiver/air_ekey.h"
#include "LumacapKit/Receiver/air_net.h"

#include <cstdint>
#include <memory>

struct AirPlayServer {
    int decodeFlag = 0;
    uint16_t dataPort = 0;
    StoppableSocket dataListenSocket;
    // What the stream key and counter are derived from.
    AirSessionKey sessionKey{};
    uint64_t streamConnectionId = 0;
};

// A server listening on its TCP data port; null when it cannot listen.
[[nodiscard]] std::shared_ptr<AirPlayServer> airplay_start(int decodeFlag);
void airplay_set_session_key(AirPlayServer& server, const AirSessionKey& sessionKey, uint64_t streamConnectionId);
void airplay_stop(AirPlayServer& server);
