// Search for users and apps.
#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

class SearchAPI : public RavoAPIClient {
public:
    // Built on the first call, copying the configuration of that moment: called before
    // setupAPIKey, it refuses every request.
    RAVO_API_CLASS_SHARED(SearchAPI)

    void users(std::string_view query, Success<std::vector<User>> success, Failure failure);
    void apps(std::string_view query, Success<std::vector<App>> success, Failure failure);
};

}  // namespace ravo
