// The explore page.
#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

class ExploreAPI : public RavoAPIClient {
public:
    RAVO_API_CLASS_SHARED(ExploreAPI)

    // Its apps and users stay plain JSON objects.
    void explore(Success<Explore> success, Failure failure);
    void exploreUser(Success<std::vector<User>> success, Failure failure);
};

}  // namespace ravo
