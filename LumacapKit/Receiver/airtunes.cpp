#include "LumacapKit/Receiver/airtunes.h"

std::shared_ptr<AirTunesServer> airtunes_start(int soundMode)
{
    auto server = std::make_shared<AirTunesServer>();
    server->soundMode = soundMode;
    server->dataSocket.adopt(open_port(&server->dataPort, true));
    server->controlSocket.adopt(open_port(&server->controlPort, true));
    return server;
}

void airtunes_set_keys(AirTunesServer& server, const AirSessionKey& sessionKey, const std::array<uint8_t, 16>& iv)
{
    server.sessionKey = sessionKey;
    server.iv = iv;
}

void airtunes_stop(AirTunesServer& server)
{
    server.dataSocket.shutdown();
    server.controlSocket.shutdown();
    server.dataSocket.close();
    server.controlSocket.close();
}
