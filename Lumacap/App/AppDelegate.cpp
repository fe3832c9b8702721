#include "Lumacap/App/AppDelegate.h"

#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

#include <QPointer>
#include <utility>

#include "Lumacap/App/AppMenu.h"
#include "Lumacap/App/CrashReporter.h"
#include "Lumacap/App/NetworkReachability.h"
#include "Lumacap/App/ReplyBox.h"
#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/Analytics.h"
#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Foundation/DeviceUtils.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/UI/BaseViewController.h"
#include "Lumacap/UI/BusyIndicator.h"
#include "Lumacap/UI/Storyboard.h"
#include "Lumacap/UI/ViewControllerHelpers.h"
#include "Platform/Desktop/SecretStore.h"
#include "Platform/Desktop/DesktopNotifications.h"
#include "RavoAPI/AccountAPI.h"

namespace lumacap {

namespace {

std::optional<std::string> utf8(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    return text->toStdString();
}

// The value under `key` when it is text.
std::optional<QString> textValue(const QVariantMap& map, const char* key) {
    const auto found = map.constFind(QString::fromLatin1(key));
    if (found == map.constEnd() || found->typeId() != QMetaType::QString) return std::nullopt;
    return found->toString();
}

// What the window shows while the key ring is read (it may be asking the user to unlock it).
class KeyRingWaitScreen : public BaseViewController {
protected:
    void viewDidLoad() override {
        setObjectName(QStringLiteral("keyRingWaitScreen"));
        setNavigationTitle(Localized::product_name());
        auto* layout = new QVBoxLayout(this);
        auto* spinner = new BusyIndicator(BusyIndicator::Style::Large, this);
        spinner->startAnimating();
        auto* text = new QLabel(Localized::keyring_waiting(), this);
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignCenter);
        layout->addStretch(1);
        layout->addWidget(spinner, 0, Qt::AlignHCenter);
        layout->addWidget(text);
        layout->addStretch(1);
    }
};

}  // namespace

AppDelegate::AppDelegate() {
    Application::setAppDelegate(this);

    // The service client is configured once, before any client exists; without a configuration
    // file there is nothing to configure it with, and its clients refuse every request.
    if (serviceConfiguration())
        ravo::RavoAPIClient::setupAPIKey(API_KEY().toStdString(), API_SECRET().toStdString(),
                                         API_BASE_URL().toStdString(), API_ACCEPT().toStdString(), API_USER_AGENT);
    ravo::ReachabilityMonitor::sharedManager().setSource(std::make_shared<NetworkReachabilitySource>());
    // The device record (sent with a sign-in or sign-up) gives the primary screen's size.
    const QSizeF screen = DeviceUtils::nativeScreenSize();
    ravo::Device::setDisplaySize(static_cast<int32_t>(screen.width()), static_cast<int32_t>(screen.height()));

    // The signed-in user, on the shared account client only. The key ring may take long (it
    // can ask the user to unlock it): then this waits for the launch's read.
    if (AccountStore::secretsLoaded()) restoreUser();
}

void AppDelegate::restoreUser() {
    if (userRestored_) return;
    userRestored_ = true;
    if (const auto account = AccountStore::getAccount(); account && AccountStore::hasToken())
        ravo::AccountAPI::sharedInstance().setupUser(account->id, account->authentication_token);
}

void AppDelegate::secretsLoaded() {
    restoreUser();
    if (!window_) return;
    tellKeyRing();
    BaseNavigationController* root = window_->rootViewController();
    if (root && !(waitingScreen_ && root->topViewController() == waitingScreen_)) return;
    // Without the service a broadcast cannot start: the sign-in screen then says what to write
    // and offers what works without an account.
    if (AccountStore::hasToken() && serviceConfiguration())
        window_->setRootViewController(Storyboard::getBroadcastParamViewController());
    else
        window_->setRootViewController(Storyboard::getWebLoginViewController());
}

void AppDelegate::tellKeyRing() {
    // Without a configured service nobody signs in: the window tells of the configuration.
    if (std::exchange(toldKeyRing_, true) || !serviceConfiguration()) return;
    const platform::SecretStore& store = AccountStore::secretStore();
    QString memoryOnly;
    if (!store.isPersistent())
        memoryOnly = store.foundSecretService() ? Localized::keyring_failed() : Localized::keyring_missing();
    toldMemoryOnly_ = !store.isPersistent();
    // On the window, not a screen: the first screen takes the root's place right after.
    if (AccountStore::signInUnreadable())
        alert(window_.get(), Localized::keyring_unreadable(), memoryOnly);
    else if (!memoryOnly.isEmpty())
        alert(window_.get(), memoryOnly);
}

AppDelegate::~AppDelegate() {
    if (Application::appDelegate() == this) Application::setAppDelegate(nullptr);
}

bool AppDelegate::didFinishLaunchingWithOptions() {
    const auto& configuration = serviceConfiguration();
    CrashReporter::start(configuration ? configuration->crashReporterKey : QString());
    Analytics::startSession();
    // The screen-view client: a local log has no shared context to configure and no uncaught
    // exceptions to track; the tracker made here is the default one from now on.
    Analytics::trackerWithTrackingId(GA_ID());
    initNotification();
    // The phone warms up its keyboard here; a desktop has nothing to warm up.

    window_ = std::make_unique<AppWindow>();
    window_->setWindowIcon(QIcon(QStringLiteral(":/lumacap/tv.ravo.lumacap.svg")));
    AppMenu::install(window_.get());

    // A key ring that refuses (its unlock prompt cancelled, say) keeps the sign-in for this run
    // only; told once, and not asked again. A failure of the launch's read is told with it.
    QPointer<AppDelegate> self(this);
    connect(&AccountStore::secretStore(), &platform::SecretStore::fellBackToMemory, this, [this] {
        if (!toldKeyRing_ || std::exchange(toldMemoryOnly_, true) || !window_) return;
        alert(window_.get(), Localized::keyring_memory_only());
    });
    // The first screen needs the stored token; the window does not wait for the key ring.
    AccountStore::loadSecretsAsync([self] {
        if (self) self->secretsLoaded();
    });
    if (!window_->rootViewController()) {
        auto waiting = std::make_unique<KeyRingWaitScreen>();
        waitingScreen_ = waiting.get();
        window_->setRootViewController(std::move(waiting));
    }
    window_->show();
    window_->activateWindow();
    return true;
}

void AppDelegate::initNotification() {
    platform::DesktopNotifications& notifications = platform::DesktopNotifications::shared();
    notifications.registerCategory({QString::fromLatin1(LOCAL_NOTIFICATION_CATEGORY_REPLY),
                                    {{QString::fromLatin1(TEXT_ACTION), Localized::notification_reply(), true},
                                     {QString::fromLatin1(MUTE_ACTION), Localized::notification_mute(), false}}});
    // The desktop has no registration of notification types to ask for.
    QPointer<AppDelegate> self(this);
    notifications.setAnswerHandler([self](const platform::NotificationAnswer& answer) {
        if (self) self->handleActionWithIdentifier(answer.actionIdentifier, answer.userInfo, answer.typedText, {});
    });
    // A server without inline replies: the app asks for the text in a box of its own.
    notifications.setReplyPrompt(
        [self](const QString& actionTitle, const QString& alertBody, std::function<void(const QString&)> done) {
            if (self) ReplyBox::ask(self->window(), actionTitle, alertBody, std::move(done));
        });
}

void AppDelegate::handleActionWithIdentifier(const std::optional<QString>& identifier,
                                             const std::optional<QVariantMap>& userInfo,
                                             const std::optional<QString>& typedText,
                                             const std::function<void()>& completion) {
    if (messageDelegate && identifier && userInfo) {
        const auto userId = textValue(*userInfo, LOCAL_NOTIFICATION_USERINFO_KEY_USER_ID);
        const auto userName = textValue(*userInfo, LOCAL_NOTIFICATION_USERINFO_KEY_USERNAME);
        if (userId && userName) {
            Application::analyticsTrack(QStringLiteral("Notification reply"));
            ravo::Msg message;
            message.user_name = userName->toStdString();
            message.text = utf8(typedText);
            message.type = identifier->toStdString();
            message.user_id = userId->toStdString();
            // A copy: the delegate may clear or replace itself while it runs.
            const auto delegate = messageDelegate;
            delegate(message);
        }
    }
    if (completion) completion();
}

bool AppDelegate::openURL(const QUrl& /*url*/) { return false; }

}  // namespace lumacap
