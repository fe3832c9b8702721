#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

class SearchAPI : public RavoAPIClient {
public:
    RAVO_API_CLASS_SHARED(SearchAPI)
};

}  // namespace ravo
