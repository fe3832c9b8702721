#include "LumacapKit/Receiver/airplay.h"

#include <sys/socket.h>

std::shared_ptr<AirPlayServer> airplay_start(int decodeFlag)
{
    auto server = std::make_shared<AirPlayServer>();
    server->decodeFlag = decodeFlag;
    UniqueFd socket(open_port(&server->dataPort, false));
    if (listen(socket.get(), 1) != 0)
        return nullptr;
    server->dataListenSocket.adopt(socket.release());
    return server;
}

void airplay_set_session_key(AirPlayServer& server, const AirSessionKey& sessionKey, uint64_t streamConnectionId)
{
    server.sessionKey = sessionKey;
    server.streamConnectionId = streamConnectionId;
}

void airplay_stop(AirPlayServer& server)
{
    server.dataListenSocket.shutdown();
    server.dataListenSocket.close();
}
