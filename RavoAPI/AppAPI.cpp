/*
 * Reads the app catalogue and adds to it. Each method forwards a method, a path, path arguments
 * and an optional body to list<T> or record<T>, and a "%@" in the path is paired with the
 * arguments given in braces.
 */
#include "RavoAPI/AppAPI.h"

namespace ravo {

void AppAPI::apps(Success<std::vector<App>> success, Failure failure)
{
    list<App>("GET", "/apps", {}, std::nullopt, std::move(success), std::move(failure));
}

void AppAPI::replaykitApps(Success<std::vector<App>> success, Failure failure)
{
    list<App>("GET", "/apps/replaykit", {}, std::nullopt, std::move(success), std::move(failure));
}

void AppAPI::app(std::string_view appId, Success<App> success, Failure failure)
{
    record<App>("GET", "/apps/%@", {appId}, std::nullopt, std::move(success), std::move(failure));
}

void AppAPI::appCasts(std::string_view appId, Success<std::vector<Cast>> success, Failure failure)
{
    list<Cast>("GET", "/apps/%@/casts", {appId}, std::nullopt, std::move(success), std::move(failure));
}

void AppAPI::appUsers(std::string_view appId, Success<std::vector<User>> success, Failure failure)
{
    list<User>("GET", "/apps/%@/users", {appId}, std::nullopt, std::move(success), std::move(failure));
}

void AppAPI::addApp(const std::optional<std::string>& detailURL, Success<App> success, Failure failure)
{
    // The detail URL is sent together with kPlatformText under the key "platform".
    record<App>("POST", "/apps", {}, namedValues({{"platform", kPlatformText}, {"detail_url", detailURL}}),
                std::move(success), std::move(failure));
}

}  // namespace ravo
