// The signed-in account: sign-in, sign-up, password and e-mail, friends, purchases.
#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

// Each call issues one request against the account or session resources and reports through the
// success or failure callback it is given; sending is left to the RavoAPIClient base.
class AccountAPI : public RavoAPIClient {
public:
    RAVO_API_CLASS_SHARED(AccountAPI)

    void check(Success<User> success, Failure failure);
    void update(const Account& account, Success<User> success, Failure failure);
    // Same PATCH and body as update, with the reply read as an Account.
    void updateDeviceToken(const Account& account, Success<Account> success, Failure failure);
    void loginByIdentify(const Account& account, Success<User> success, Failure failure);
    // Sends the same request as signup.
    void loginBySocial(const Account& account, Success<User> success, Failure failure);
    void signup(const Account& account, Success<User> success, Failure failure);
    void recoverPassword(const std::optional<std::string>& email, Success<User> success, Failure failure);
    void resetPassword(const std::optional<std::string>& password, const std::optional<std::string>& resetToken,
                       Success<User> success, Failure failure);
    // Submits a purchase receipt together with the platform text, and the reply is read as a
    // Payment.
    void payments(const std::optional<std::string>& receipt, Success<Payment> success, Failure failure);
    void findFriends(Success<std::vector<User>> success, Failure failure);
    // parameters becomes the whole request body, unchanged.
    void followFriends(const json& parameters, Success<std::vector<User>> success, Failure failure);
    void bindEmail(const std::optional<std::string>& email, Success<User> success, Failure failure);
    void confirmEmail(const std::optional<std::string>& email, const std::optional<std::string>& code,
                      Success<User> success, Failure failure);
    void confirmPhone(const std::optional<std::string>& token, Success<User> success, Failure failure);
};

}  // namespace ravo
