#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

class ServerAPI : public RavoAPIClient {
public:
    RAVO_API_CLASS_SHARED(ServerAPI)
};

}  // namespace ravo
