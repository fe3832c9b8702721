// Broadcasts ("casts"): read, change, remove, like, report, coins, audience, and a raw probe.
#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

class CastAPI : public RavoAPIClient {
public:
    RAVO_API_CLASS_SHARED(CastAPI)

    void casts(Success<std::vector<Cast>> success, Failure failure);
    // The cast with its user's followers, apps and badges as records.
    void cast(std::string_view castId, Success<Cast> success, Failure failure);
    // Any successful reply is a success; the reply is not looked at.
    void update(std::string_view castId, const Cast& cast, std::function<void()> success, Failure failure);
    void remove(std::string_view castId, Success<Cast> success, Failure failure);
    void like(std::string_view castId, Success<Cast> success, Failure failure);
    void report(std::string_view castId, const json& parameters, Success<Cast> success, Failure failure);
    // GETs an http or https URL (relative ones under the base URL) without the service's
    // headers and delivers the body as it came, of any content type.
    void quality(std::string_view url, Success<std::string> success, Failure failure);
    void coins(std::string_view castId, const Cash& cash, Success<CashConsume> success, Failure failure);
    // The audience with its viewers and likers as records; a reply that is not an audience is
    // a failure with the "Invalid response" error.
    void audience(std::string_view castId, Success<Audience> success, Failure failure);
};

}  // namespace ravo
