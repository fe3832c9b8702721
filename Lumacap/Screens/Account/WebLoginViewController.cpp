#include "Lumacap/Screens/Account/WebLoginViewController.h"

#include <QVBoxLayout>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Foundation/CrashReportUser.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Screens/Account/AccountScenes.h"
#include "Lumacap/UI/AppWindow.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "Lumacap/UI/BusyIndicator.h"
#include "Lumacap/UI/ProgressOverlay.h"
#include "Lumacap/UI/Storyboard.h"
#include "Lumacap/UI/ViewControllerHelpers.h"
#include "RavoAPI/AccountAPI.h"

namespace lumacap {

namespace {

QUrl& webOriginOverride() {
    static QUrl origin;
    return origin;
}

QUrl webOrigin() { return webOriginOverride().isEmpty() ? configuredWebSignInOrigin() : webOriginOverride(); }

std::optional<std::string> utf8(const QString& text) { return text.toStdString(); }

}  // namespace

// Marks the service's pages as fetched for a sign-in (the service answers them in that form).
class PurposeHeaderInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    PurposeHeaderInterceptor(const SignInPolicy& policy, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), policy_(policy) {}

    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const auto type = info.resourceType();
        const bool page = type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame ||
                          type == QWebEngineUrlRequestInfo::ResourceTypeSubFrame;
        if (policy_.wantsPurposeHeader(info.requestUrl(), page))
            info.setHttpHeader(SignInPolicy::kPurposeHeader, SignInPolicy::kPurposeValue);
    }

private:
    const SignInPolicy& policy_;
};

// Hands every navigation to the screen before it happens.
class SignInPage : public QWebEnginePage {
public:
    SignInPage(QWebEngineProfile* profile, WebLoginViewController* screen)
        : QWebEnginePage(profile, nullptr), screen_(screen) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType /*type*/, bool isMainFrame) override {
        return !screen_ || screen_->shouldStartLoad(url, isMainFrame);
    }

private:
    QPointer<WebLoginViewController> screen_;
};

void WebLoginViewController::setWebOrigin(const QUrl& origin) { webOriginOverride() = origin; }

WebLoginViewController::WebLoginViewController(QWidget* parent)
    : BaseViewController(parent), policy_(webOrigin()), accountRequest_(policy_.signInPage()) {
    setObjectName(QStringLiteral("WebLoginViewController"));
}

WebLoginViewController::~WebLoginViewController() {
    // The page goes before its profile, the profile before its interceptor.
    delete webView_;
    delete page_;
    delete profile_;
}

void WebLoginViewController::viewDidLoad() {
    BaseViewController::viewDidLoad();

    // A new private profile for each load of the screen: no cookie and no cached page of an
    // earlier sign-in, and nothing written to disk. (Clearing a fresh profile has nothing to do,
    // and its asynchronous clearing could cancel the first load.)
    interceptor_ = new PurposeHeaderInterceptor(policy_, this);
    profile_ = new QWebEngineProfile(this);
    profile_->setHttpCacheType(QWebEngineProfile::NoCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile_->setUrlRequestInterceptor(interceptor_);

    setNavigationTitle(Localized::landing_title());

    page_ = new SignInPage(profile_, this);
    webView_ = new QWebEngineView(this);
    webView_->setObjectName(QStringLiteral("webView"));
    webView_->setPage(page_);
    loadingView_ = new BusyIndicator(BusyIndicator::Style::Large, this);
    loadingView_->setObjectName(QStringLiteral("loadingView"));
    loadingView_->setColor(QColor(0x9e, 0x9e, 0x9e));
    loadingView_->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(webView_);

    connect(page_, &QWebEnginePage::loadStarted, this, [this] {
        loadingView_->startAnimating();
        loadingView_->show();
        loadingView_->raise();
    });
    connect(page_, &QWebEnginePage::loadFinished, this, [this](bool) {
        loadFinished_ = true;
        loadingView_->stopAnimating();
        loadingView_->hide();
    });

    if (accountRequest_.isValid()) page_->load(accountRequest_);
}

void WebLoginViewController::viewWillAppear(bool animated) {
    BaseViewController::viewWillAppear(animated);
    if (BaseNavigationController* navigation = navigationController()) navigation->setNavigationBarHidden(false);
    if (webView_) webView_->show();
}

void WebLoginViewController::viewWillDisappear(bool animated) {
    BaseViewController::viewWillDisappear(animated);
    if (webView_) {
        webView_->stop();
        webView_->hide();
    }
}

bool WebLoginViewController::shouldStartLoad(const QUrl& url, bool isMainFrame) {
    const auto handBack = policy_.handBack(url, isMainFrame);
    if (!handBack) return true;
    // The address holds the token: its page is not loaded and nothing of it stays in the history.
    if (webView_) webView_->hide();
    if (page_) page_->history()->clear();
    ravo::Account account;
    account.id = utf8(handBack->id);
    account.authentication_token = utf8(handBack->authenticationToken);
    checkUser(account);
    return false;
}

void WebLoginViewController::checkUser(const ravo::Account& account) {
    if (progress_) progress_->hideAnimated(false);
    progress_ = ProgressOverlay::showOverlayAddedTo(this, true);
    progress_->setRemoveFromSuperViewOnHide(true);

    ravo::AccountAPI& api = ravo::AccountAPI::sharedInstance();
    api.setupUser(account.id, account.authentication_token);
    QPointer<WebLoginViewController> self(this);
    api.check([self](const ravo::User& user) { onCheckUserSuccess(self, user); },
              [self](const std::optional<ravo::RavoError>&) { onCheckUserFailure(self); });
}

void WebLoginViewController::onCheckUserSuccess(QPointer<WebLoginViewController> self, const ravo::User& user) {
    // The service's record, not the one built from the redirect, is the account kept.
    AccountStore::saveAccount(std::make_shared<ravo::User>(user));
    setCrashReportUser(QString::fromStdString(user.id.value_or(std::string())));
    if (!self) return;
    self->hideProgress();
    self->showBroadcastViewController();
}

void WebLoginViewController::onCheckUserFailure(QPointer<WebLoginViewController> self) {
    if (self) {
        self->hideProgress();
        alert(self, Localized::account_toast_sign_in_failed());
    }
    AccountStore::clearAccount();
    ravo::AccountAPI::sharedInstance().setupUser(std::nullopt, std::nullopt);
}

void WebLoginViewController::hideProgress() {
    if (progress_) progress_->hideAnimated(true);
}

void WebLoginViewController::showBroadcastViewController() {
    if (auto* window = qobject_cast<AppWindow*>(Application::window()))
        window->setRootViewController(Storyboard::getBroadcastParamViewController());
}

void registerWebLoginScene() {
    Storyboard::registerScene(Scene::WebLogin, [] { return std::make_unique<WebLoginViewController>(); });
}

}  // namespace lumacap
