// The endpoints of the explore, search, user, message, server and property classes.
#include "RavoAPI/ExploreAPI.h"
#include "RavoAPI/MessageAPI.h"
#include "RavoAPI/PropertyAPI.h"
#include "RavoAPI/SearchAPI.h"
#include "RavoAPI/ServerAPI.h"
#include "RavoAPI/UserAPI.h"

namespace ravo {

// ---- ExploreAPI -----------------------------------------------------------------------------

void ExploreAPI::explore(Success<Explore> success, Failure failure)
{
    // No path arguments and no body. The reply is delivered as one Explore.
    record<Explore>("GET", "/explore", {}, std::nullopt, std::move(success), std::move(failure));
}

void ExploreAPI::exploreUser(Success<std::vector<User>> success, Failure failure)
{
    // The reply is delivered as a vector of User.
    list<User>("GET", "/explore/users", {}, std::nullopt, std::move(success), std::move(failure));
}

// ---- SearchAPI ------------------------------------------------------------------------------

void SearchAPI::users(std::string_view query, Success<std::vector<User>> success, Failure failure)
{
    // The query is the one argument for the "%@" in the path, not a query-string parameter.
    list<User>("GET", "/search/users/%@", {query}, std::nullopt, std::move(success), std::move(failure));
}

void SearchAPI::apps(std::string_view query, Success<std::vector<App>> success, Failure failure)
{
    // Same form as users, but for the apps path, delivering App records.
    list<App>("GET", "/search/apps/%@", {query}, std::nullopt, std::move(success), std::move(failure));
}

// ---- UserAPI --------------------------------------------------------------------------------

namespace {

// Maps the reply to a User, then runs convertRecords on its three list fields. A reply that does
// not map gives an empty result and skips the conversions.
std::optional<User> userWithLists(const json& reply)
{
    auto user = recordFrom<User>(reply);
    if (user) {
        convertRecords(user->top_followers);
        convertRecords(user->apps);
        convertRecords(user->badges);
    }
    return user;
}

}  // namespace

void UserAPI::show(std::string_view userId, Success<User> success, Failure failure)
{
    // show calls call directly with a custom mapping instead of record<User>. failure is handed to
    // both mappedForm and call as a copy of an lvalue, never moved, so neither one receives a
    // moved-from callback, whatever order the arguments are evaluated in. An empty userId makes
    // call refuse before any request is sent.
    call("GET", "/users/%@", {userId}, std::nullopt, mappedForm<User>(userWithLists, std::move(success), failure),
         failure);
}

void UserAPI::follow(std::string_view userId, Success<User> success, Failure failure)
{
    // follow and unfollow share one path and differ only in method: PUT here, DELETE below.
    record<User>("PUT", "/users/%@/follow", {userId}, std::nullopt, std::move(success), std::move(failure));
}

void UserAPI::unfollow(std::string_view userId, Success<User> success, Failure failure)
{
    record<User>("DELETE", "/users/%@/follow", {userId}, std::nullopt, std::move(success), std::move(failure));
}

void UserAPI::following(std::string_view userId, Success<std::vector<User>> success, Failure failure)
{
    // following, followers and topFollowers all take userId as the path's single argument.
    list<User>("GET", "/users/%@/following", {userId}, std::nullopt, std::move(success), std::move(failure));
}

void UserAPI::followers(std::string_view userId, Success<std::vector<User>> success, Failure failure)
{
    list<User>("GET", "/users/%@/followers", {userId}, std::nullopt, std::move(success), std::move(failure));
}

void UserAPI::topFollowers(std::string_view userId, Success<std::vector<User>> success, Failure failure)
{
    list<User>("GET", "/users/%@/top_followers", {userId}, std::nullopt, std::move(success), std::move(failure));
}

void UserAPI::casts(std::string_view userId, Success<std::vector<Cast>> success, Failure failure)
{
    // The user's casts, delivered as Cast records.
    list<Cast>("GET", "/users/%@/casts", {userId}, std::nullopt, std::move(success), std::move(failure));
}

void UserAPI::apps(std::string_view userId, Success<std::vector<App>> success, Failure failure)
{
    list<App>("GET", "/users/%@/apps", {userId}, std::nullopt, std::move(success), std::move(failure));
}

void UserAPI::recommended(Success<std::vector<User>> success, Failure failure)
{
    // Needs no argument and sends no body.
    list<User>("GET", "/users/recommended", {}, std::nullopt, std::move(success), std::move(failure));
}

void UserAPI::leaderboard(const std::optional<std::string>&, Success<std::vector<User>> success, Failure failure)
{
    // The optional argument is unnamed and never read, so every call requests the same path.
    list<User>("GET", "/users/leaderboard", {}, std::nullopt, std::move(success), std::move(failure));
}

void UserAPI::coins(std::string_view userId, const Cash& cash, Success<CashConsume> success, Failure failure)
{
    // The Cash record is sent as the body, and the reply is delivered as a CashConsume rather than
    // as a User.
    record<CashConsume>("PUT", "/users/%@/coins", {userId}, cash.toDictionary(), std::move(success),
                        std::move(failure));
}

void UserAPI::gems(std::string_view userId, const std::optional<std::vector<Gem>>& gems, Success<User> success,
                   Failure failure)
{
    // With gems absent, the request carries no body. A present but empty vector is still turned
    // into dictionaries and sent.
    std::optional<json> body;
    if (gems)
        body = Gem::arrayToDictionaries(*gems);
    record<User>("PUT", "/users/%@/gems", {userId}, std::move(body), std::move(success), std::move(failure));
}

void UserAPI::deleteRole(std::string_view channelUserId, std::string_view userId, Success<User> success,
                         Failure failure)
{
    // The two ids fill the two "%@" in the order given: channelUserId first, then userId.
    record<User>("DELETE", "/users/%@/roles/%@", {channelUserId, userId}, std::nullopt, std::move(success),
                 std::move(failure));
}

void UserAPI::updateRole(std::string_view channelUserId, std::string_view, const Role& role, Success<User> success,
                         Failure failure)
{
    // The second string_view parameter is unnamed and unused. Only channelUserId reaches the path,
    // and the Role record goes in the body.
    record<User>("POST", "/users/%@/roles", {channelUserId}, role.toDictionary(), std::move(success),
                 std::move(failure));
}

void UserAPI::getRole(std::string_view channelUserId, std::string_view userId, Success<User> success, Failure failure)
{
    // Same path as deleteRole, read with GET.
    record<User>("GET", "/users/%@/roles/%@", {channelUserId, userId}, std::nullopt, std::move(success),
                 std::move(failure));
}

void UserAPI::friends(Success<std::vector<User>> success, Failure failure)
{
    // Friends of the signed-in user, whose id reaches the service only through the headers set up
    // in RavoAPIClient.
    list<User>("GET", "/friends", {}, std::nullopt, std::move(success), std::move(failure));
}

void UserAPI::haters(std::string_view userId, Success<std::vector<User>> success, Failure failure)
{
    // Like moderators below, this takes userId as the single path argument and delivers Users.
    list<User>("GET", "/users/%@/haters", {userId}, std::nullopt, std::move(success), std::move(failure));
}

void UserAPI::moderators(std::string_view userId, Success<std::vector<User>> success, Failure failure)
{
    list<User>("GET", "/users/%@/moderators", {userId}, std::nullopt, std::move(success), std::move(failure));
}

void UserAPI::badgeWithCategory(std::string_view category, Success<Badge> success, Failure failure)
{
    // The category is a path argument, so it is encoded as one segment.
    record<Badge>("GET", "/badges/%@", {category}, std::nullopt, std::move(success), std::move(failure));
}

void UserAPI::claimRewardForBadgeCategory(std::string_view category, Success<Badge> success, Failure failure)
{
    // Claiming uses PATCH on the category's claim path, and the updated Badge is delivered.
    record<Badge>("PATCH", "/badges/%@/claim", {category}, std::nullopt, std::move(success), std::move(failure));
}

// ---- MessageAPI -----------------------------------------------------------------------------

void MessageAPI::messages(Success<std::vector<Message>> success, Failure failure)
{
    // With no user, this reads "/messages", the same path that shareCast posts to.
    list<Message>("GET", "/messages", {}, std::nullopt, std::move(success), std::move(failure));
}

void MessageAPI::messages(std::string_view userId, Success<std::vector<Message>> success, Failure failure)
{
    // Reads the path that send posts to.
    list<Message>("GET", "/users/%@/messages", {userId}, std::nullopt, std::move(success), std::move(failure));
}

void MessageAPI::send(std::string_view userId, const Message& message, Success<Message> success, Failure failure)
{
    // The Message dictionary is the body. Its status member is not among the mapped fields.
    record<Message>("POST", "/users/%@/messages", {userId}, message.toDictionary(), std::move(success),
                    std::move(failure));
}

void MessageAPI::shareCast(const ShareCast& share, Success<std::string> success, Failure failure)
{
    // The reply's JSON is ignored, and success always receives an empty string. The request also
    // succeeds when the service returns no body.
    call(
        "POST", "/messages", {}, share.toDictionary(),
        [success = std::move(success)](const std::optional<json>&) {
            // An empty success callback is skipped instead of being called.
            if (success)
                success(std::string());
        },
        std::move(failure));
}

// ---- ServerAPI and PropertyAPI --------------------------------------------------------------

void ServerAPI::servers(Success<std::vector<Server>> success, Failure failure)
{
    // Every server, delivered as Server records.
    list<Server>("GET", "/servers", {}, std::nullopt, std::move(success), std::move(failure));
}

void ServerAPI::serverAddress(std::string_view selector, Success<Server> success, Failure failure)
{
    // The selector is encoded as the last path segment.
    record<Server>("GET", "/servers/select/%@", {selector}, std::nullopt, std::move(success), std::move(failure));
}

void PropertyAPI::properties(Success<Property> success, Failure failure)
{
    // The property name is fixed in the path, so this always delivers that one Property.
    record<Property>("GET", "/properties/luma-cap-release-version", {}, std::nullopt, std::move(success),
                     std::move(failure));
}

}  // namespace ravo
