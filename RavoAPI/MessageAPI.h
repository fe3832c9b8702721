#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

class MessageAPI : public RavoAPIClient {
public:
    RAVO_API_CLASS_SHARED(MessageAPI)
};

}  // namespace ravo
