// The signed-in account kept across starts: what the app adds to the service client's
// AccountAPI. The account's dictionary form goes to the standard user defaults under "User"
// without its bearer secrets (token, realtime-database tokens, password), which go to the secret
// store. One cached account for the process. Main thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "RavoAPI/Models.h"

namespace platform {
class SecretStore;
}

namespace lumacap {

class AccountStore {
public:
    AccountStore() = delete;

    static constexpr const char* kUserKey = "User";
    static constexpr const char* kVersionKey = "Version";
    // The fields of an account that are never written to a settings file.
    [[nodiscard]] static const QStringList& secretFields();

    // Reads the stored secrets from the secret store (waiting for it), so that getAccount stays
    // synchronous. The app calls it once at start; getAccount calls it when nobody has.
    static void loadSecrets();
    // The same without waiting (the key ring may ask the user first): `done` runs once they are
    // in. Until then getAccount answers the stored account without its secrets, not cached.
    static void loadSecretsAsync(std::function<void()> done);
    // The secrets have been read (or there is nowhere to read them from).
    [[nodiscard]] static bool secretsLoaded();
    [[nodiscard]] static platform::SecretStore& secretStore();

    // The cached account, else the one stored under "User" (then cached); none when nothing
    // usable is stored (read again on the next call).
    [[nodiscard]] static std::shared_ptr<ravo::Account> getAccount();
    // An account is stored whose id and authentication_token are both non-empty.
    [[nodiscard]] static bool hasToken();
    // An account with an id is stored but the secret store holds no secrets of it (none came
    // from the key ring, or garbled ones, or another user's): its sign-in is lost. False while
    // the secrets are being read.
    [[nodiscard]] static bool signInUnreadable();
    // Stores this account and makes this very object the cached one.
    static void saveAccount(std::shared_ptr<ravo::Account> account);
    static void saveVersion(const QString& version);
    // A non-empty version text is stored.
    [[nodiscard]] static bool hasVersion();
    // Forgets every value of the app's standard user defaults (the account, "Version",
    // "MACAddress", the stored settings, the screens' flags...), the account's secrets and the
    // cached account. Suites are left alone.
    static void clearAccount();
};

}  // namespace lumacap
