/*
 * Sends the service's cast requests through the inherited client helpers (`list`, `record`,
 * `call`) and hands each decoded reply to the caller's callbacks. `cast` and `audience` decode the
 * reply themselves, because records nested inside the cast or audience are converted only after
 * the outer record has been read. `quality` is the one call that does not go to the service's JSON
 * endpoints: it fetches a raw body with its own copy of the client's HTTP settings.
 */
#include "RavoAPI/CastAPI.h"

namespace ravo {
namespace {

// The platform's default time-out, for the raw probe.
constexpr std::chrono::seconds kQualityIdleTimeout{60};

// Reads the reply as a Cast, then converts the user's followers, apps and badges into records. A
// reply without a user is returned with those lists untouched.
std::optional<Cast> castWithUserLists(const json& reply)
{
    auto cast = recordFrom<Cast>(reply);
    if (cast && cast->user) {
        convertRecords(cast->user->top_followers);
        convertRecords(cast->user->apps);
        convertRecords(cast->user->badges);
    }
    return cast;
}

RavoError invalidResponseError()
{
    // The error passed to `audience`'s failure callback carries code -1 in the invalid-response
    // domain.
    return RavoError{kInvalidResponseDomain, -1, "The reply is not an audience"};
}

}  // namespace

void CastAPI::casts(Success<std::vector<Cast>> success, Failure failure)
{
    list<Cast>("GET", "/casts", {}, std::nullopt, std::move(success), std::move(failure));
}

void CastAPI::cast(std::string_view castId, Success<Cast> success, Failure failure)
{
    // `failure` is copied rather than moved, because both the mapping step and the transport error
    // path may need it.
    call("GET", "/casts/%@", {castId}, std::nullopt, mappedForm<Cast>(castWithUserLists, std::move(success), failure),
         failure);
}

void CastAPI::update(std::string_view castId, const Cast& cast, std::function<void()> success, Failure failure)
{
    // The reply is ignored, so a PATCH that succeeds with any body, or with none, calls `success`
    // with no arguments.
    call(
        "PATCH", "/casts/%@", {castId}, cast.toDictionary(),
        [success = std::move(success)](const std::optional<json>&) {
            if (success)
                success();
        },
        std::move(failure));
}

void CastAPI::remove(std::string_view castId, Success<Cast> success, Failure failure)
{
    record<Cast>("DELETE", "/casts/%@", {castId}, std::nullopt, std::move(success), std::move(failure));
}

void CastAPI::like(std::string_view castId, Success<Cast> success, Failure failure)
{
    record<Cast>("PUT", "/casts/%@/like", {castId}, std::nullopt, std::move(success), std::move(failure));
}

void CastAPI::report(std::string_view castId, const json& parameters, Success<Cast> success, Failure failure)
{
    record<Cast>("PUT", "/casts/%@/report", {castId}, parameters, std::move(success), std::move(failure));
}

void CastAPI::quality(std::string_view url, Success<std::string> success, Failure failure)
{
    // A relative `url` is resolved beneath the base URL, and an absolute one replaces it. Anything
    // that does not end as an http or https URL fails before a request is made.
    const auto resolved = resolveHttpURL(getBaseURL(), url);
    if (!resolved)
        return refuse(std::move(failure), invalidArgumentError("Only http and https URLs are probed"));
    // The settings are copied, so raising the idle time-out to 60 seconds affects only this probe
    // and not the client's other requests.
    HttpSettings settings = httpSettings();
    settings.idleTimeout = kQualityIdleTimeout;
    requestRaw(*resolved, settings, std::move(success), std::move(failure));
}

void CastAPI::coins(std::string_view castId, const Cash& cash, Success<CashConsume> success, Failure failure)
{
    record<CashConsume>("PUT", "/casts/%@/coins", {castId}, cash.toDictionary(), std::move(success),
                        std::move(failure));
}

void CastAPI::audience(std::string_view castId, Success<Audience> success, Failure failure)
{
    call(
        "GET", "/casts/%@/audience", {castId}, std::nullopt,
        [success = std::move(success), failure](const std::optional<json>& reply) {
            // A missing reply and one that does not decode as an Audience both end in the
            // invalid-response failure, never in `success`.
            auto audience = reply ? recordFrom<Audience>(*reply) : std::nullopt;
            if (!audience) {
                if (failure)
                    failure(invalidResponseError());
                return;
            }
            // Likers and viewers are optional, so each list is converted only when the reply
            // carries it.
            if (audience->likers)
                convertRecords(audience->likers->data);
            if (audience->viewers)
                convertRecords(audience->viewers->data);
            if (success)
                success(*audience);
        },
        failure);
}

}  // namespace ravo
