// The catalogue of apps and games that users broadcast.
#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

// Catalogue requests on the apps resource; per-app calls take the app's id, and results come back
// through the success or failure callback.
class AppAPI : public RavoAPIClient {
public:
    RAVO_API_CLASS_SHARED(AppAPI)

    void apps(Success<std::vector<App>> success, Failure failure);
    void replaykitApps(Success<std::vector<App>> success, Failure failure);
    void app(std::string_view appId, Success<App> success, Failure failure);
    void appCasts(std::string_view appId, Success<std::vector<Cast>> success, Failure failure);
    void appUsers(std::string_view appId, Success<std::vector<User>> success, Failure failure);
    // Submits an app by its detail URL, and the reply is read as one App.
    void addApp(const std::optional<std::string>& detailURL, Success<App> success, Failure failure);
};

}  // namespace ravo
