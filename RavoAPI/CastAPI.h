#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

class CastAPI : public RavoAPIClient {
public:
    RAVO_API_CLASS_SHARED(CastAPI)
};

}  // namespace ravo
