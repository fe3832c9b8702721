// Users: profiles, following, casts and apps, coins and gems, channel roles, badges.
#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

class UserAPI : public RavoAPIClient {
public:
    RAVO_API_CLASS_SHARED(UserAPI)

    // The user with its followers, apps and badges as records.
    void show(std::string_view userId, Success<User> success, Failure failure);
    void follow(std::string_view userId, Success<User> success, Failure failure);
    void unfollow(std::string_view userId, Success<User> success, Failure failure);
    void following(std::string_view userId, Success<std::vector<User>> success, Failure failure);
    void followers(std::string_view userId, Success<std::vector<User>> success, Failure failure);
    void topFollowers(std::string_view userId, Success<std::vector<User>> success, Failure failure);
    void casts(std::string_view userId, Success<std::vector<Cast>> success, Failure failure);
    void apps(std::string_view userId, Success<std::vector<App>> success, Failure failure);
    void recommended(Success<std::vector<User>> success, Failure failure);
    // The argument is not part of the request.
    void leaderboard(const std::optional<std::string>& argument, Success<std::vector<User>> success, Failure failure);
    void coins(std::string_view userId, const Cash& cash, Success<CashConsume> success, Failure failure);
    // The body is a JSON array of the gems; none sends no body.
    void gems(std::string_view userId, const std::optional<std::vector<Gem>>& gems, Success<User> success,
              Failure failure);
    void deleteRole(std::string_view channelUserId, std::string_view userId, Success<User> success, Failure failure);
    // The role names its user; `userId` is not sent.
    void updateRole(std::string_view channelUserId, std::string_view userId, const Role& role, Success<User> success,
                    Failure failure);
    void getRole(std::string_view channelUserId, std::string_view userId, Success<User> success, Failure failure);
    void friends(Success<std::vector<User>> success, Failure failure);
    void haters(std::string_view userId, Success<std::vector<User>> success, Failure failure);
    void moderators(std::string_view userId, Success<std::vector<User>> success, Failure failure);
    void badgeWithCategory(std::string_view category, Success<Badge> success, Failure failure);
    void claimRewardForBadgeCategory(std::string_view category, Success<Badge> success, Failure failure);
};

}  // namespace ravo
