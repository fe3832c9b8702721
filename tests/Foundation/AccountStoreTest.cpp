/*
 * Tests the account store, which reads an account from the user defaults and joins it with secrets
 * held in a separate secret store. The store keeps a cached account and its state in static
 * members and the shared standard defaults. That is why each test clears it before and after. The
 * cases cover which stored entries give an account and a token, that the settings file never holds
 * a secret, what clearing removes, and the in-memory fallback of the secret store.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "AccountStoreSupport.h"
#include "Lumacap/Foundation/AccountStore.h"
#include "Platform/Desktop/SecretStore.h"
#include "Platform/Desktop/UserDefaults.h"

using lumacap::AccountStore;
using platform::UserDefaults;

namespace {

// The process-wide defaults the store reads and writes under kUserKey.
UserDefaults& standard() { return UserDefaults::standardUserDefaults(); }

class AccountStoreTest : public testing::Test {
protected:
    // Clearing at both ends keeps a cached account or stored secrets from leaking into the next
    // test.
    void SetUp() override { AccountStore::clearAccount(); }
    void TearDown() override { AccountStore::clearAccount(); }
};

TEST_F(AccountStoreTest, StoredAccountsAndTheirToken) {
    const struct {
        const char* what;
        QVariant stored;
        const char* secrets;  // in the secret store, as it would be after a restart
        bool hasAccount;
        bool hasToken;
        bool signInLost;  // an account with an id is stored, its secrets were not had
    } cases[] = {
        {"nothing", QVariant(), nullptr, false, false, false},
        {"id and token", QVariantMap{{"id", "7"}, {"username", "u"}}, R"({"id":"7","authentication_token":"t"})", true,
         true, false},
        {"id, no secrets", QVariantMap{{"id", "7"}}, nullptr, true, false, true},
        {"id, an empty token", QVariantMap{{"id", "7"}}, R"({"id":"7","authentication_token":""})", true, false, false},
        {"empty id", QVariantMap{{"id", ""}}, nullptr, true, false, false},
        {"not a dictionary", QString("User"), nullptr, false, false, false},
        {"a field of the wrong type", QVariantMap{{"id", QVariantList{1}}}, nullptr, false, false, false},
        // Secrets are this account's only when they say so.
        {"another user's secrets", QVariantMap{{"id", "7"}}, R"({"id":"8","authentication_token":"t"})", true, false,
         true},
        {"secrets of nobody", QVariantMap{{"id", "7"}}, R"({"authentication_token":"t"})", true, false, true},
        {"garbled secrets", QVariantMap{{"id", "7"}}, R"({"id":"7","authentication_to)", true, false, true},
    };
    // Cleared for each case so the cached account of the previous case cannot answer.
    for (const auto& c : cases) {
        AccountStore::clearAccount();
        standard().setObject(c.stored, AccountStore::kUserKey);
        // The secrets are JSON text under the "User" key; a token counts only when their "id"
        // matches the account's and the token is not empty.
        if (c.secrets) AccountStore::secretStore().setValue("User", QString::fromUtf8(c.secrets));
        const auto account = AccountStore::getAccount();
        EXPECT_EQ(account != nullptr, c.hasAccount) << c.what;
        EXPECT_EQ(AccountStore::hasToken(), c.hasToken) << c.what;
        // An empty id gives no lost sign-in; neither does an empty token whose id matches.
        EXPECT_EQ(AccountStore::signInUnreadable(), c.signInLost) << c.what;
    }
}

// A null answer is not cached: fixing the entry makes the next call find the account.
TEST_F(AccountStoreTest, AnUnusableEntryIsReadAgainNextTime) {
    standard().setObject(QString("garbage"), AccountStore::kUserKey);
    EXPECT_EQ(AccountStore::getAccount(), nullptr);
    standard().setObject(QVariantMap{{"id", "9"}, {"username", "later"}}, AccountStore::kUserKey);
    const auto account = AccountStore::getAccount();
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(account->username, "later");
}

TEST_F(AccountStoreTest, SaveKeepsTheVeryObjectAndNoSecretInTheFile) {
    ::umask(0);
    const auto account = lumacap_test::signedInAccount();
    AccountStore::saveAccount(account);
    // The store hands back the very object it was given, not a copy read from the defaults.
    EXPECT_EQ(AccountStore::getAccount().get(), account.get());
    // The cache answers without reading the defaults again.
    standard().removeObjectForKey(AccountStore::kUserKey);
    EXPECT_EQ(AccountStore::getAccount().get(), account.get());
    EXPECT_TRUE(AccountStore::hasToken());
    AccountStore::saveAccount(account);

    const QString path = standard().filePath();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // With the umask cleared, 0600 shows the store sets the file's mode itself.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // This positive check proves the search works, so the misses below mean something.
    EXPECT_TRUE(lumacap_test::fileHolds(path, "ann_user")) << "the look into the file finds the name";
    for (const char* secret : {"tok-SECRET-0001", "jwt-SECRET-0002", "jwt2-SECRET-0003", "auth-SECRET-0004"})
        EXPECT_FALSE(lumacap_test::fileHolds(path, secret)) << secret;
    const auto stored = standard().dictionaryForKey(AccountStore::kUserKey);
    ASSERT_TRUE(stored);
    for (const QString& field : AccountStore::secretFields()) EXPECT_FALSE(stored->contains(field));
    // Fields that are not secret stay in the stored dictionary.
    EXPECT_EQ(stored->value("followers_count").toLongLong(), 12);
}

TEST_F(AccountStoreTest, ClearWipesTheDomainAndTheSecrets) {
    AccountStore::saveAccount(lumacap_test::signedInAccount());
    AccountStore::saveVersion("0.6.0");
    EXPECT_TRUE(AccountStore::hasVersion());
    for (const char* key : {"MACAddress", "broadcast_params", "record_params", "message_key", "REMIND"})
        standard().setObject(QString("x"), key);
    // A separate suite; clearing the account must leave its values alone.
    UserDefaults* banner = UserDefaults::suite("com.lumacap.ios.vantrel");
    banner->setObject(qint64(99), "last_close_time");
    // Written to disk first, so clearing must remove the stored keys too.
    standard().synchronize();

    AccountStore::clearAccount();
    EXPECT_EQ(AccountStore::getAccount(), nullptr);
    EXPECT_FALSE(AccountStore::hasToken());
    EXPECT_FALSE(AccountStore::hasVersion());
    for (const char* key :
         {"User", "Version", "MACAddress", "broadcast_params", "record_params", "message_key", "REMIND"})
        EXPECT_FALSE(standard().objectForKey(key).isValid()) << key;
    EXPECT_FALSE(AccountStore::secretStore().value("User").has_value());
    EXPECT_EQ(banner->integerForKey("last_close_time"), 99);
}

TEST_F(AccountStoreTest, VersionTexts) {
    // An empty text counts as no version.
    AccountStore::saveVersion("");
    EXPECT_FALSE(AccountStore::hasVersion());
    AccountStore::saveVersion("1.0");
    EXPECT_TRUE(AccountStore::hasVersion());
    EXPECT_EQ(standard().stringForKey("Version"), QString("1.0"));
}

TEST(SecretStore, WithoutASecretServiceSecretsStayInMemory) {
    // Stops the test if a secret service exists, since the fallback would then not be used.
    ASSERT_FALSE(platform::SecretStore::secretServiceAvailable()) << "the test bus has none";
    platform::SecretStore store("tv.ravo.lumacap.test");
    store.load({"a"});
    EXPECT_TRUE(store.isLoaded());
    EXPECT_FALSE(store.isPersistent());
    store.setValue("a", "secret");
    EXPECT_EQ(store.value("a"), QString("secret"));
    // With nothing to persist, flush still reports success.
    EXPECT_TRUE(store.flush(100));
    // A second store under the same name stands for a restart; memory-only values do not come
    // back.
    platform::SecretStore nextStart("tv.ravo.lumacap.test");
    nextStart.load({"a"});
    EXPECT_FALSE(nextStart.value("a").has_value());
    store.remove("a");
    EXPECT_FALSE(store.value("a").has_value());
}

}  // namespace
