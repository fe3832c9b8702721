// The live-upload servers.
#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

class ServerAPI : public RavoAPIClient {
public:
    RAVO_API_CLASS_SHARED(ServerAPI)

    void servers(Success<std::vector<Server>> success, Failure failure);
    // The server picked by `selector` (the app asks for "closest").
    void serverAddress(std::string_view selector, Success<Server> success, Failure failure);
};

}  // namespace ravo
