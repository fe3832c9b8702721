/*
 * Splits an account between two stores. getAccount merges the user-defaults dictionary with
 * secrets from the secret store and keeps the result in a process-wide cache. saveAccount moves
 * the secret fields out of the dictionary into one JSON item tagged with the user's id. secretsOf
 * accepts stored secrets only when their "id" equals the dictionary's. The secret store is loaded
 * before it is read; getAccount skips that load while an async one is under way.
 */
#include "Lumacap/Foundation/AccountStore.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "Lumacap/Foundation/Bundle.h"
#include "Platform/Desktop/SecretStore.h"
#include "Platform/Desktop/UserDefaults.h"

namespace lumacap {

namespace {

// The secret store's item that holds the account's secrets, as one JSON object.
constexpr const char* kSecretsItem = "User";

// A function-local static, so there is one cached account per process. It stays empty until
// getAccount caches one or saveAccount sets it.
std::shared_ptr<ravo::Account>& cachedAccount() {
    static std::shared_ptr<ravo::Account> account;
    return account;
}

platform::UserDefaults& defaults() { return platform::UserDefaults::standardUserDefaults(); }

QVariantMap toVariantMap(const ravo::json& object) {
    // The object round-trips through JSON text. A result that is not a JSON object gives an empty
    // map.
    return QJsonDocument::fromJson(QByteArray::fromStdString(ravo::mapping::dump(object))).object().toVariantMap();
}

ravo::json toJson(const QVariantMap& map) {
    const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
    // Parsed without exceptions. Callers check is_object before using the result.
    return ravo::json::parse(text.toStdString(), nullptr, false);
}

// The stored secrets when they are this stored account's: secrets of another user (left by a
// sign-out whose removal never reached the key ring, say) are not.
std::optional<ravo::json> secretsOf(const ravo::json& dictionary) {
    const auto secrets = AccountStore::secretStore().value(kSecretsItem);
    if (!secrets) return std::nullopt;
    // A non-throwing parse: garbled text fails the is_object test below and counts as no secrets.
    ravo::json parsed = ravo::json::parse(secrets->toStdString(), nullptr, false);
    const bool sameUser =
        parsed.is_object() && parsed.contains("id") && dictionary.contains("id") && parsed["id"] == dictionary["id"];
    if (!sameUser) return std::nullopt;
    return parsed;
}

}  // namespace

// saveAccount moves these fields out of the dictionary, and getAccount copies them back.
const QStringList& AccountStore::secretFields() {
    static const QStringList fields{"authentication_token", "firebase_jwt", "firebase_jwt_v2",
                                    "auth_token",           "password",     "current_password"};
    return fields;
}

platform::SecretStore& AccountStore::secretStore() {
    static platform::SecretStore store(QString::fromLatin1(kAppId));
    return store;
}

void AccountStore::loadSecrets() { secretStore().load({kSecretsItem}); }

// A load still in flight counts as not loaded.
bool AccountStore::secretsLoaded() { return secretStore().isLoaded() && !secretStore().isLoading(); }

void AccountStore::loadSecretsAsync(std::function<void()> done) {
    secretStore().loadAsync({kSecretsItem}, std::move(done));
}

std::shared_ptr<ravo::Account> AccountStore::getAccount() {
    auto& cached = cachedAccount();
    if (cached) return cached;
    const auto stored = defaults().dictionaryForKey(kUserKey);
    if (!stored) return nullptr;
    // While the key ring is being read, the account has no secrets yet and is not kept.
    const bool secretsPending = secretStore().isLoading();
    if (!secretsPending) loadSecrets();
    ravo::json dictionary = toJson(*stored);
    if (!dictionary.is_object()) return nullptr;
    // Only string values are copied back. A field the secrets lack keeps whatever the defaults
    // dictionary holds.
    if (const auto secrets = secretsPending ? std::nullopt : secretsOf(dictionary))
        for (const QString& field : secretFields()) {
            const std::string name = field.toStdString();
            if (secrets->contains(name) && (*secrets)[name].is_string()) dictionary[name] = (*secrets)[name];
        }
    auto account = ravo::Account::initWithDictionary(dictionary);
    // cached is empty at this point (a cached account returned earlier), so an unusable dictionary
    // gives null.
    if (!account) return cached;
    auto made = std::make_shared<ravo::Account>(std::move(*account));
    // Not cached while secrets are pending, so a call after the load rebuilds the account with
    // them.
    if (!secretsPending) cached = made;
    return made;
}

bool AccountStore::hasToken() {
    const auto account = getAccount();
    return account && account->id && !account->id->empty() && account->authentication_token &&
           !account->authentication_token->empty();
}

bool AccountStore::signInUnreadable() {
    // While loading, the secrets are still unknown, so no loss is reported.
    if (secretStore().isLoading()) return false;
    const auto stored = defaults().dictionaryForKey(kUserKey);
    if (!stored) return false;
    const ravo::json dictionary = toJson(*stored);
    const bool hasId = dictionary.is_object() && dictionary.contains("id") && dictionary["id"].is_string() &&
                       !dictionary["id"].get<std::string>().empty();
    if (!hasId) return false;
    loadSecrets();
    // Loaded, yet nothing matches this id: the token cannot be restored.
    return !secretsOf(dictionary);
}

void AccountStore::saveAccount(std::shared_ptr<ravo::Account> account) {
    loadSecrets();
    // getAccount then returns this very object without reading the stores again.
    cachedAccount() = account;
    // A null account gives a value that is not an object. That removes "User" and, since the
    // secrets stay empty, the secret item too.
    ravo::json dictionary = account ? account->toDictionary() : ravo::json();
    ravo::json secrets = ravo::json::object();
    if (dictionary.is_object())
        for (const QString& field : secretFields()) {
            const std::string name = field.toStdString();
            if (dictionary.contains(name)) {
                secrets[name] = dictionary[name];
                dictionary.erase(name);
            }
        }
    if (dictionary.is_object())
        defaults().setObject(toVariantMap(dictionary), kUserKey);
    else
        defaults().removeObjectForKey(kUserKey);
    defaults().synchronize();
    if (secrets.empty()) {
        secretStore().remove(kSecretsItem);
    } else {
        // Kept with the user they belong to: only that user's stored account takes them.
        if (dictionary.is_object() && dictionary.contains("id")) secrets["id"] = dictionary["id"];
        // Example: saving id "42" with token "t" stores {"authentication_token":"t","id":"42"}.
        secretStore().setValue(kSecretsItem, QString::fromStdString(secrets.dump()));
    }
}

void AccountStore::saveVersion(const QString& version) {
    defaults().setObject(version, kVersionKey);
    defaults().synchronize();
}

bool AccountStore::hasVersion() {
    const QVariant version = defaults().objectForKey(kVersionKey);
    // Only a non-empty string counts. A stored number or an empty string gives false.
    return version.typeId() == QMetaType::QString && !version.toString().isEmpty();
}

void AccountStore::clearAccount() {
    // The standard defaults are the persistent domain named by the bundle identifier.
    defaults().removePersistentDomain();
    loadSecrets();
    secretStore().remove(kSecretsItem);
    // Reset last, so the next getAccount rereads the now-empty defaults and returns null.
    cachedAccount().reset();
}

}  // namespace lumacap
