#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

class AppAPI : public RavoAPIClient {
public:
    RAVO_API_CLASS_SHARED(AppAPI)
};

}  // namespace ravo
