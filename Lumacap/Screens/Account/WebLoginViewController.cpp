#include "Lumacap/Screens/Account/WebLoginViewController.h"

#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Foundation/CrashReportUser.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/Screens/Account/AccountLog.h"
#include "Lumacap/Screens/Account/AccountScenes.h"
#include "Lumacap/Screens/Account/SignInNotice.h"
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

// The engine's codes of a load that was stopped on purpose (a navigation this screen refused, an
// account address it blocked), not a page that failed.
constexpr int kLoadAborted = -3;
constexpr int kLoadBlockedByClient = -20;

// Why the sign-in page did not load, in one sentence with the engine's own words.
QString loadFailureReason(const QWebEngineLoadingInfo& info) {
    switch (info.errorDomain()) {
    case QWebEngineLoadingInfo::CertificateErrorDomain: return Localized::sign_in_page_untrusted(info.errorString());
    case QWebEngineLoadingInfo::HttpStatusCodeDomain:
        return Localized::sign_in_page_error(QStringLiteral("HTTP %1").arg(info.errorCode()));
    default: return Localized::sign_in_page_unreachable(info.errorString());
    }
}

}  // namespace

// Hands every request of the screen's pages to the screen (on the main thread).
class SignInRequestInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    explicit SignInRequestInterceptor(WebLoginViewController* screen)
        : QWebEngineUrlRequestInterceptor(screen), screen_(screen) {}

    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        if (screen_) screen_->interceptRequest(info);
    }

private:
    QPointer<WebLoginViewController> screen_;
};

// Keeps where the main frame's navigation went: every address since the last document it
// showed (a redirect is no navigation of its own), what sent the last request, and that
// document. An address holding an account never loads in a frame; in the main frame a redirect
// to it is judged here and never fetched, and a navigation that starts there is judged by the
// screen when its request comes, which names who started it.
class SignInPage : public QWebEnginePage {
public:
    SignInPage(QWebEngineProfile* profile, WebLoginViewController* screen, const SignInPolicy& policy)
        : QWebEnginePage(profile, nullptr), screen_(screen), policy_(policy) {
        connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
            document_ = url;
            hops_.clear();
        });
    }

    // What is known of the main frame's navigation now.
    [[nodiscard]] NavigationSource source() const {
        NavigationSource source = lastRequest_;
        source.mainFrame = true;
        source.document = document_;
        source.hops = hops_;
        return source;
    }
    // The main frame's request that the engine is about to send.
    void noteRequest(const NavigationSource& request) { lastRequest_ = request; }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        if (isMainFrame) {
            // Only the screen loads a page this way; what went before is left behind.
            if (type == NavigationTypeTyped) hops_.clear();
            hops_.append(url);
        }
        if (!screen_ || !policy_.accountInAddress(url)) return true;
        if (!isMainFrame) {
            screen_->judgeHandBack(NavigationSource{});
            return false;
        }
        if (hops_.size() == 1) return true;
        screen_->judgeHandBack(source());
        return false;
    }

private:
    QPointer<WebLoginViewController> screen_;
    const SignInPolicy& policy_;
    NavigationSource lastRequest_;
    QUrl document_;
    QList<QUrl> hops_;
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
    setNavigationTitle(Localized::landing_title());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    notice_ = new SignInNotice(this, this);
    notice_->hide();
    layout->addWidget(notice_);
    // No service, no page: the web engine is not even started.
    if (!accountRequest_.isValid()) {
        tellNoService();
        return;
    }

    interceptor_ = new SignInRequestInterceptor(this);
    webView_ = new QWebEngineView(this);
    webView_->setObjectName(QStringLiteral("webView"));
    loadingView_ = new BusyIndicator(BusyIndicator::Style::Large, this);
    loadingView_->setObjectName(QStringLiteral("loadingView"));
    loadingView_->hide();
    layout->addWidget(webView_);

    startSignInPage();
}

void WebLoginViewController::tellNoService() {
    notice_->tellNoService();
    notice_->show();
}

void WebLoginViewController::tellLoadFailed(const QString& reason) {
    QPointer<WebLoginViewController> self(this);
    notice_->tellPageNotLoaded(reason, [self] {
        if (self) self->tryAgain();
    });
    webView_->hide();
    notice_->show();
    if (QWidget* button = notice_->findChild<QWidget*>(QStringLiteral("tryAgainButton"))) button->setFocus();
}

void WebLoginViewController::tryAgain() {
    notice_->hide();
    startSignInPage();
    webView_->show();
}

void WebLoginViewController::startSignInPage() {
    // A new private profile: no cookie and no cached page of before (a page of another site may
    // have signed the service's pages into an account of its own), and nothing written to disk.
    // (Clearing a profile is asynchronous and could race the load.)
    QWebEnginePage* oldPage = page_;
    QWebEngineProfile* oldProfile = profile_;
    profile_ = new QWebEngineProfile(this);
    profile_->setHttpCacheType(QWebEngineProfile::NoCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile_->setUrlRequestInterceptor(interceptor_);
    page_ = new SignInPage(profile_, this, policy_);
    webView_->setPage(page_);
    delete oldPage;
    delete oldProfile;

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
    // A page that does not load says why instead of leaving a blank view; not while the account
    // handed back is checked (the page is hidden then).
    connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus) return;
        if (info.errorCode() == kLoadAborted || info.errorCode() == kLoadBlockedByClient) return;
        if (progress_ || !webView_->isVisibleTo(this)) return;
        qCInfo(lcAccount) << "web sign-in: the page did not load:" << info.errorDomain() << info.errorCode()
                          << info.errorString();
        tellLoadFailed(loadFailureReason(info));
    });
    if (accountRequest_.isValid()) page_->load(accountRequest_);
}

void WebLoginViewController::viewWillAppear(bool animated) {
    BaseViewController::viewWillAppear(animated);
    if (BaseNavigationController* navigation = navigationController()) navigation->setNavigationBarHidden(false);
    // The page again, unless the screen tells why it did not load.
    if (webView_ && !notice_->isVisibleTo(this)) webView_->show();
}

void WebLoginViewController::viewWillDisappear(bool animated) {
    BaseViewController::viewWillDisappear(animated);
    if (webView_) {
        webView_->stop();
        webView_->hide();
    }
}

void WebLoginViewController::interceptRequest(QWebEngineUrlRequestInfo& info) {
    const auto type = info.resourceType();
    const bool mainFrame = type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame;
    const QUrl url = info.requestUrl();
    NavigationSource request;
    request.initiator = info.initiator();
    request.loadedByScreen =
        request.initiator.isEmpty() && info.navigationType() == QWebEngineUrlRequestInfo::NavigationTypeTyped;
    if (policy_.accountInAddress(url)) {
        // The address holds a token: never fetched, whatever asks for it. (Only a navigation's
        // first request is stopped here for sure: the page has stopped every redirect to it.)
        info.block(true);
        if (mainFrame && page_) {
            NavigationSource source = page_->source();
            source.initiator = request.initiator;
            source.loadedByScreen = request.loadedByScreen;
            judgeHandBack(source);
        }
        return;
    }
    if (mainFrame && page_) page_->noteRequest(request);
    // The service's pages are marked as fetched for a sign-in (it answers them in that form).
    const bool page = mainFrame || type == QWebEngineUrlRequestInfo::ResourceTypeSubFrame;
    if (policy_.wantsPurposeHeader(url, page))
        info.setHttpHeader(SignInPolicy::kPurposeHeader, SignInPolicy::kPurposeValue);
}

void WebLoginViewController::judgeHandBack(const NavigationSource& source) {
    // Later, out of the engine's call.
    QPointer<WebLoginViewController> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, handBack = policy_.handBack(source)] {
            if (!self) return;
            if (handBack)
                self->takeHandBack(*handBack);
            else
                self->refuseHandBack();
        },
        Qt::QueuedConnection);
}

void WebLoginViewController::takeHandBack(const SignInHandBack& handBack) {
    if (webView_) webView_->hide();
    ravo::Account account;
    account.id = utf8(handBack.id);
    account.authentication_token = utf8(handBack.authenticationToken);
    checkUser(account);
}

void WebLoginViewController::refuseHandBack() {
    if (!refusalLogged_) {
        refusalLogged_ = true;
        qCWarning(lcAccount,
                  "web sign-in: an account sent to the account page by a page not of the service was refused");
    }
    startSignInPage();
}

void WebLoginViewController::checkUser(const ravo::Account& account) {
    if (progress_) progress_->hideAnimated(false);
    progress_ = ProgressOverlay::showOverlayAddedTo(this, true);
    progress_->setRemoveFromSuperViewOnHide(true);

    ravo::AccountAPI& api = ravo::AccountAPI::sharedInstance();
    api.setupUser(account.id, account.authentication_token);
    QPointer<WebLoginViewController> self(this);
    api.check([self](const ravo::User& user) { onCheckUserSuccess(self, user); },
              [self](const std::optional<ravo::RavoError>& error) { onCheckUserFailure(self, error); });
}

void WebLoginViewController::onCheckUserSuccess(QPointer<WebLoginViewController> self, const ravo::User& user) {
    // The service's record, not the one built from the redirect, is the account kept.
    AccountStore::saveAccount(std::make_shared<ravo::User>(user));
    setCrashReportUser(QString::fromStdString(user.id.value_or(std::string())));
    if (!self) return;
    self->hideProgress();
    self->showBroadcastViewController();
}

void WebLoginViewController::onCheckUserFailure(QPointer<WebLoginViewController> self,
                                                const std::optional<ravo::RavoError>& error) {
    if (self) {
        self->hideProgress();
        alert(self, Localized::account_toast_sign_in_failed(), signInFailureReason(error));
        // The sign-in page again, in a new profile: a session the service's pages kept would only
        // hand back the same account.
        self->tryAgain();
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
