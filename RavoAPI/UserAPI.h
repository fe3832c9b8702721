#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

class UserAPI : public RavoAPIClient {
public:
    RAVO_API_CLASS_SHARED(UserAPI)
};

}  // namespace ravo
