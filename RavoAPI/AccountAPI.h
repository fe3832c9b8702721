#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

class AccountAPI : public RavoAPIClient {
public:
    RAVO_API_CLASS_SHARED(AccountAPI)
};

}  // namespace ravo
