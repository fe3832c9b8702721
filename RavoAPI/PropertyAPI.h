#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

class PropertyAPI : public RavoAPIClient {
public:
    RAVO_API_CLASS_SHARED(PropertyAPI)
};

}  // namespace ravo
