/*
 * Maps each account action to one service request. record<T> is used when the reply is read as one
 * T and list<T> when it is read as an array. Each call passes the method, the path, the path
 * arguments, an optional JSON body and the success and failure callbacks, which are moved on.
 * Calls that take an Account send account.toDictionary() as the body; the others build their
 * bodies with namedValues from optional strings.
 */
#include "RavoAPI/AccountAPI.h"

namespace ravo {

void AccountAPI::check(Success<User> success, Failure failure)
{
    // No body here: std::nullopt, as distinct from the empty {} path arguments.
    record<User>("GET", "/account", {}, std::nullopt, std::move(success), std::move(failure));
}

void AccountAPI::update(const Account& account, Success<User> success, Failure failure)
{
    record<User>("PATCH", "/account", {}, account.toDictionary(), std::move(success), std::move(failure));
}

void AccountAPI::updateDeviceToken(const Account& account, Success<Account> success, Failure failure)
{
    // Same request and body as update; only the reply is read as an Account rather than a User.
    record<Account>("PATCH", "/account", {}, account.toDictionary(), std::move(success), std::move(failure));
}

void AccountAPI::loginByIdentify(const Account& account, Success<User> success, Failure failure)
{
    record<User>("POST", "/sessions", {}, account.toDictionary(), std::move(success), std::move(failure));
}

void AccountAPI::loginBySocial(const Account& account, Success<User> success, Failure failure)
{
    // Sends exactly the same request as signup; the two differ only in name.
    record<User>("POST", "/account", {}, account.toDictionary(), std::move(success), std::move(failure));
}

void AccountAPI::signup(const Account& account, Success<User> success, Failure failure)
{
    record<User>("POST", "/account", {}, account.toDictionary(), std::move(success), std::move(failure));
}

void AccountAPI::recoverPassword(const std::optional<std::string>& email, Success<User> success, Failure failure)
{
    record<User>("POST", "/account/recover", {}, namedValues({{"email", email}}), std::move(success),
                 std::move(failure));
}

void AccountAPI::resetPassword(const std::optional<std::string>& password, const std::optional<std::string>& resetToken,
                               Success<User> success, Failure failure)
{
    // The token is sent under the key "reset_password_token".
    record<User>("POST", "/account/password", {},
                 namedValues({{"password", password}, {"reset_password_token", resetToken}}), std::move(success),
                 std::move(failure));
}

void AccountAPI::payments(const std::optional<std::string>& receipt, Success<Payment> success, Failure failure)
{
    // The body pairs the receipt with kPlatformText under the key "platform".
    record<Payment>("POST", "payments", {}, namedValues({{"platform", kPlatformText}, {"receipt", receipt}}),
                    std::move(success), std::move(failure));
}

void AccountAPI::findFriends(Success<std::vector<User>> success, Failure failure)
{
    list<User>("GET", "/account/find_friends", {}, std::nullopt, std::move(success), std::move(failure));
}

void AccountAPI::followFriends(const json& parameters, Success<std::vector<User>> success, Failure failure)
{
    // The caller's JSON is sent unchanged as the whole body.
    list<User>("POST", "/account/follow_friends", {}, parameters, std::move(success), std::move(failure));
}

void AccountAPI::bindEmail(const std::optional<std::string>& email, Success<User> success, Failure failure)
{
    record<User>("PUT", "/account/email", {}, namedValues({{"email", email}}), std::move(success), std::move(failure));
}

void AccountAPI::confirmEmail(const std::optional<std::string>& email, const std::optional<std::string>& code,
                              Success<User> success, Failure failure)
{
    // The email and the code are sent together in one body.
    record<User>("PUT", "/account/email/confirm", {}, namedValues({{"email", email}, {"code", code}}),
                 std::move(success), std::move(failure));
}

void AccountAPI::confirmPhone(const std::optional<std::string>& token, Success<User> success, Failure failure)
{
    // The token is sent under the key "auth_token".
    record<User>("PUT", "/account/phone/confirm", {}, namedValues({{"auth_token", token}}), std::move(success),
                 std::move(failure));
}

}  // namespace ravo
