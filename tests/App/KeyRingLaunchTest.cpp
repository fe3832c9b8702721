// The launch with a key ring that does not answer (locked, its unlock prompt waiting for the
// user): the window comes at once; when the key ring fails in the end, the app goes on with the
// first screen, says once that the sign-in was lost and lasts this run only, and asks the key
// ring no more. Then the launch with gnome-keyring's Secret Service holding the stored sign-in
// whole, garbled, or locked away. A program of its own, each case in a process of its own (as
// ctest runs them): the app's secret store reads the key ring once per process.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QMessageBox>
#include <atomic>

#include "Lumacap/App/AppDelegate.h"
#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/UI/PlaceholderScreen.h"
#include "Platform/Desktop/SecretStore.h"
#include "Platform/Desktop/UserDefaults.h"
#include "QtTestPictures.h"
#include "QtTestWait.h"
#include "ScreenTestSupport.h"
#include "SecretServiceDaemon.h"

namespace {

using lumacap::AccountStore;
using lumacap_test::waitUntil;

// Owns the Secret Service's name on the private bus and answers nothing.
class SilentSecretService : public QDBusVirtualObject {
public:
    explicit SilentSecretService(const QString& connectionName)
        : name_(connectionName), bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName)) {
        ok_ = bus_.isConnected() && bus_.registerVirtualObject("/", this, QDBusConnection::SubPath) &&
              bus_.registerService(QStringLiteral("org.freedesktop.secrets"));
    }
    ~SilentSecretService() override { leave(); }
    // The service leaves the bus: calls still waiting on it fail.
    void leave() {
        if (!bus_.isConnected()) return;
        bus_.unregisterService(QStringLiteral("org.freedesktop.secrets"));
        bus_.unregisterObject("/", QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(name_);
        bus_ = QDBusConnection(QString());
    }
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override {
        ++calls;
        return true;  // taken, never answered
    }
    QString introspect(const QString&) const override { return {}; }
    [[nodiscard]] bool ok() const { return ok_; }
    std::atomic<int> calls{0};

private:
    QString name_;
    QDBusConnection bus_;
    bool ok_ = false;
};

QString topClass(const lumacap::AppDelegate& delegate) {
    lumacap::ViewController* top = delegate.appWindow()->rootViewController()->topViewController();
    if (auto* placeholder = qobject_cast<lumacap::PlaceholderScreen*>(top)) return placeholder->className();
    return top ? top->objectName() : QString();
}

int shownBoxes(QWidget* window) {
    int shown = 0;
    for (QMessageBox* box : window->findChildren<QMessageBox*>()) shown += box->isVisible();
    return shown;
}

// The visible message boxes of the window, by their text and informative text, a line each.
std::string toldTexts(QWidget* window) {
    QStringList told;
    for (QMessageBox* box : window->findChildren<QMessageBox*>())
        if (box->isVisible())
            told << (box->informativeText().isEmpty() ? box->text() : box->text() + " | " + box->informativeText());
    return told.join('\n').toStdString();
}

const QString kUnreadable = "Your sign-in could not be read from the key ring. Please sign in again.";

// The launch reads the key ring once in a process.
void expectFirstRead() {
    ASSERT_FALSE(AccountStore::secretStore().isLoaded()) << "run each case in a process of its own, as ctest does";
}

TEST(KeyRingLaunch, TheWindowComesFirstAndAFailingKeyRingIsToldOnceAndAskedNoMore) {
    expectFirstRead();
    lumacap::setServiceConfiguration(lumacap_test::screenTestConfiguration());
    // Signed in at the last run: the account is stored, its token is in the key ring.
    platform::UserDefaults::standardUserDefaults().setObject(QVariantMap{{"id", "u1"}, {"username", "ann"}}, "User");
    auto service = std::make_unique<SilentSecretService>(QStringLiteral("silent-secrets"));
    ASSERT_TRUE(service->ok());
    ASSERT_TRUE(platform::SecretStore::secretServiceAvailable());

    lumacap::AppDelegate delegate;
    EXPECT_TRUE(delegate.didFinishLaunchingWithOptions());
    QWidget* window = delegate.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(topClass(delegate), "keyRingWaitScreen");
    ASSERT_TRUE(waitUntil([&] { return service->calls > 0; }, 10000)) << "the key ring was never asked";
    lumacap_test::spinFor(100);
    lumacap_test::savePicture(window, LUMACAP_PICTURE_DIR, "launch-waiting-for-the-key-ring");

    // The key ring gives up: the first screen comes (no token known), told once.
    service->leave();
    ASSERT_TRUE(waitUntil([&] { return topClass(delegate) == "WebLoginViewController"; }, 60000));
    ASSERT_TRUE(waitUntil([&] { return shownBoxes(window) == 1; }));
    lumacap_test::spinFor(100);
    EXPECT_EQ(toldTexts(window),
              (kUnreadable + " | The key ring did not answer: a sign-in lasts until Lumacap quits.").toStdString());
    for (QMessageBox* box : window->findChildren<QMessageBox*>()) box->done(0);
    EXPECT_FALSE(AccountStore::secretStore().isPersistent());

    // A sign-in afterwards stays in memory: nothing more is asked of a key ring.
    auto again = std::make_unique<SilentSecretService>(QStringLiteral("silent-secrets-again"));
    ASSERT_TRUE(again->ok());
    auto account = std::make_shared<ravo::Account>();
    account->id = "u1";
    account->authentication_token = "t1";
    AccountStore::saveAccount(account);
    AccountStore::clearAccount();
    AccountStore::saveAccount(account);
    lumacap_test::spinFor(300);
    EXPECT_EQ(again->calls, 0);
    EXPECT_TRUE(AccountStore::hasToken());
    EXPECT_EQ(shownBoxes(window), 0);
}

// What the key ring holds of the sign-in stored at the last run, and what the launch makes of it.
struct KeyRingCase {
    const char* name;
    const char* item;  // the secrets item, as the last run left it
    bool locked;       // the key ring locked, with nothing on the bus to ask the user to unlock it
    const char* firstScreen;
    QStringList told;
};

void PrintTo(const KeyRingCase& c, std::ostream* os) { *os << c.name; }

class KeyRingHolding : public ::testing::TestWithParam<KeyRingCase> {};

TEST_P(KeyRingHolding, AStoredSignInTheKeyRingDoesNotGiveBackIsToldOnce) {
    const KeyRingCase& c = GetParam();
    expectFirstRead();
    lumacap::setServiceConfiguration(lumacap_test::screenTestConfiguration());
    lumacap_test::SecretServiceDaemon daemon;
    ASSERT_TRUE(daemon.started()) << "gnome-keyring-daemon did not start";
    {
        // The last run: the account in the settings, its secrets in the key ring.
        platform::SecretStore lastRun(QStringLiteral("tv.ravo.lumacap"));
        lastRun.load({QStringLiteral("User")});
        lastRun.setValue(QStringLiteral("User"), QString::fromUtf8(c.item));
        ASSERT_TRUE(lastRun.flush());
    }
    platform::UserDefaults::standardUserDefaults().setObject(QVariantMap{{"id", "u1"}, {"username", "ann"}}, "User");
    if (c.locked) {
        QDBusMessage lock = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                           "org.freedesktop.Secret.Service", "Lock");
        lock << QVariant::fromValue(
            QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/aliases/default")});
        const QDBusMessage locked = QDBusConnection::sessionBus().call(lock);
        ASSERT_NE(locked.type(), QDBusMessage::ErrorMessage) << locked.errorMessage().toStdString();
    }

    lumacap::AppDelegate delegate;
    delegate.didFinishLaunchingWithOptions();
    QWidget* window = delegate.window();
    ASSERT_TRUE(waitUntil([&] { return topClass(delegate) == c.firstScreen; }, 60000))
        << topClass(delegate).toStdString();
    waitUntil([&] { return shownBoxes(window) > 0; }, c.told.isEmpty() ? 300 : 5000);
    lumacap_test::spinFor(100);
    EXPECT_EQ(toldTexts(window), c.told.join('\n').toStdString());
    EXPECT_TRUE(AccountStore::secretStore().isPersistent()) << "the key ring keeps the next sign-in";
    if (QMessageBox* box = window->findChild<QMessageBox*>())
        lumacap_test::savePictureWithDialog(window, box, LUMACAP_PICTURE_DIR,
                                            QStringLiteral("launch-key-ring-%1").arg(c.name));
}

INSTANTIATE_TEST_SUITE_P(
    Launch, KeyRingHolding,
    ::testing::Values(
        KeyRingCase{"whole", R"({"id":"u1","authentication_token":"t1"})", false, "BroadcastPrepareViewController", {}},
        KeyRingCase{"garbled", "{\"id\":\"u1\",\"authentication_tok", false, "WebLoginViewController", {kUnreadable}},
        KeyRingCase{"of-another-user",
                    R"({"id":"u2","authentication_token":"t2"})",
                    false,
                    "WebLoginViewController",
                    {kUnreadable}},
        KeyRingCase{
            "locked", R"({"id":"u1","authentication_token":"t1"})", true, "WebLoginViewController", {kUnreadable}}),
    [](const ::testing::TestParamInfo<KeyRingCase>& test) {
        return QString::fromLatin1(test.param.name).replace('-', '_').toStdString();
    });

}  // namespace
