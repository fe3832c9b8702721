// The service's published properties: the newest released version of the app.
#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

class PropertyAPI : public RavoAPIClient {
public:
    RAVO_API_CLASS_SHARED(PropertyAPI)

    void properties(Success<Property> success, Failure failure);
};

}  // namespace ravo
