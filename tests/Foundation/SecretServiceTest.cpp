// Against a real Secret Service: gnome-keyring's daemon on the private bus, checked from outside
// with secret-tool.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>
#include <QSignalSpy>

#include "AccountStoreSupport.h"
#include "Lumacap/Foundation/AccountStore.h"
#include "Platform/Desktop/SecretStore.h"
#include "SecretServiceDaemon.h"

using platform::SecretStore;

namespace {

// What secret-tool finds for the item QtKeychain writes (attributes server and user), or none.
std::optional<QString> lookUp(const QString& service, const QString& name) {
    QProcess tool;
    tool.start("secret-tool", {"lookup", "server", service, "user", name});
    if (!tool.waitForFinished(10000) || tool.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// One daemon for the program: the Secret Service's client library keeps its session with the
// daemon it first met, and a second daemon would not know it.
class SecretServiceTest : public testing::Test {
protected:
    static lumacap_test::SecretServiceDaemon& daemon() {
        static lumacap_test::SecretServiceDaemon running;
        return running;
    }
    void SetUp() override { ASSERT_TRUE(daemon().started()) << "gnome-keyring-daemon did not start"; }
};
TEST_F(SecretServiceTest, SecretsOutliveTheStoreAndAreRemoved) {
    {
        SecretStore store("tv.ravo.lumacap.test");
        store.load({"first", "second"});
        ASSERT_TRUE(store.isPersistent());
        EXPECT_FALSE(store.value("first").has_value());
        store.setValue("first", "one");
        store.setValue("second", QString::fromUtf8("zwei \xE2\x9C\x93"));
        store.setValue("first", "uno");  // in call order: the later value wins
        ASSERT_TRUE(store.flush());
    }
    EXPECT_EQ(lookUp("tv.ravo.lumacap.test", "first"), QString("uno"));

    SecretStore nextStart("tv.ravo.lumacap.test");
    nextStart.load({"first", "second", "third"});
    EXPECT_TRUE(nextStart.isPersistent());
    EXPECT_EQ(nextStart.value("first"), QString("uno"));
    EXPECT_EQ(nextStart.value("second"), QString::fromUtf8("zwei \xE2\x9C\x93"));
    EXPECT_FALSE(nextStart.value("third").has_value());
    nextStart.remove("first");
    nextStart.remove("third");  // never stored: not a failure
    ASSERT_TRUE(nextStart.flush());
    EXPECT_EQ(lookUp("tv.ravo.lumacap.test", "first"), std::nullopt);
    EXPECT_EQ(lookUp("tv.ravo.lumacap.test", "second"), QString::fromUtf8("zwei \xE2\x9C\x93"));
}

TEST_F(SecretServiceTest, TheAccountsSecretsGoToTheSecretService) {
    using lumacap::AccountStore;
    AccountStore::loadSecrets();
    ASSERT_TRUE(AccountStore::secretStore().isPersistent());
    AccountStore::saveAccount(lumacap_test::signedInAccount());
    ASSERT_TRUE(AccountStore::secretStore().flush());
    const auto stored = lookUp("tv.ravo.lumacap", "User");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->contains("tok-SECRET-0001") && stored->contains("jwt-SECRET-0002"));
    EXPECT_FALSE(stored->contains("ann_user")) << "only the secrets";

    AccountStore::clearAccount();
    ASSERT_TRUE(AccountStore::secretStore().flush());
    EXPECT_EQ(lookUp("tv.ravo.lumacap", "User"), std::nullopt);
}

}  // namespace

namespace {

// The key ring locked while the app runs refuses a change, as when the user cancels its unlock
// prompt. (Last in the program: the key ring stays locked.)
TEST_F(SecretServiceTest, ARefusedChangeKeepsTheSecretsInMemoryToldOnceAndAsksNoMore) {
    SecretStore store("tv.ravo.lumacap.test");
    store.load({"locked"});
    ASSERT_TRUE(store.isPersistent());
    QDBusMessage lock = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                       "org.freedesktop.Secret.Service", "Lock");
    lock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/aliases/default")});
    const QDBusMessage locked = QDBusConnection::sessionBus().call(lock);
    ASSERT_NE(locked.type(), QDBusMessage::ErrorMessage) << locked.errorMessage().toStdString();

    QSignalSpy told(&store, &SecretStore::fellBackToMemory);
    store.setValue("locked", "one");
    EXPECT_FALSE(store.flush(60000));
    EXPECT_EQ(told.count(), 1);
    EXPECT_FALSE(store.isPersistent());
    EXPECT_EQ(store.value("locked"), QString("one"));  // kept for this run

    store.setValue("locked", "two");
    store.remove("other");
    EXPECT_TRUE(store.flush(1000));
    EXPECT_EQ(told.count(), 1) << "asked again";
    EXPECT_EQ(store.value("locked"), QString("two"));
}

}  // namespace
