// The launch with a key ring that does not answer (locked, its unlock prompt waiting for the
// user): the window comes at once; when the key ring fails in the end, the app goes on with the
// first screen, says once that the sign-in lasts this run only, and asks the key ring no more.
// A program of its own: the app's secret store reads the key ring once per process.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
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

TEST(KeyRingLaunch, TheWindowComesFirstAndAFailingKeyRingIsToldOnceAndAskedNoMore) {
    lumacap::setServiceConfiguration(std::nullopt);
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
    QMessageBox* box = nullptr;
    for (QMessageBox* b : window->findChildren<QMessageBox*>())
        if (b->isVisible()) box = b;
    EXPECT_EQ(box->text(), "The key ring did not keep your sign-in: you stay signed in until Lumacap quits.");
    box->done(0);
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

}  // namespace
