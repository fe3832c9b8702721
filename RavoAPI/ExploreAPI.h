#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

class ExploreAPI : public RavoAPIClient {
public:
    RAVO_API_CLASS_SHARED(ExploreAPI)
};

}  // namespace ravo
