// The web sign-in: the service's own sign-in page in a web view. The screen never sees a
// password: when the service redirects to its account page with the account's id and token, the
// screen confirms them with the service, stores the confirmed account and makes the broadcast
// set-up the window's root. The page runs in a private profile (nothing kept on disk), made
// anew each time the screen loads the sign-in page: no cookie or cached page of before.
// Without a service configuration there is no page to show: the screen says which file to write
// and offers what works without an account. A page that does not load is told, with a way to
// try again, and the same offer.
#pragma once

#include <QPointer>
#include <QUrl>
#include <memory>

#include "Lumacap/Screens/Account/SignInPolicy.h"
#include "Lumacap/UI/BaseViewController.h"
#include "RavoAPI/Models.h"

class QWebEngineProfile;
class QWebEngineUrlRequestInfo;
class QWebEngineView;

namespace lumacap {

class BusyIndicator;
class ProgressOverlay;
class SignInNotice;
class SignInPage;
class SignInRequestInterceptor;

class WebLoginViewController : public BaseViewController {
    Q_OBJECT

public:
    explicit WebLoginViewController(QWidget* parent = nullptr);
    ~WebLoginViewController() override;

    // The web origin of the screens made from now on; an empty one brings back the configured
    // https origin. Tests point it at a server on the loopback.
    static void setWebOrigin(const QUrl& origin);

    [[nodiscard]] QWebEngineView* webView() const { return webView_; }
    [[nodiscard]] BusyIndicator* loadingView() const { return loadingView_; }
    [[nodiscard]] const QUrl& accountRequest() const { return accountRequest_; }
    [[nodiscard]] bool loadFinished() const { return loadFinished_; }
    [[nodiscard]] const SignInPolicy& policy() const { return policy_; }
    [[nodiscard]] QWebEngineProfile* profile() const { return profile_; }

    // Every request of the page, before it is sent: the service's pages get the purpose header;
    // an address holding an account is never fetched, and the account is taken when the
    // service's own pages handed it back.
    void interceptRequest(QWebEngineUrlRequestInfo& info);
    // Takes the account handed back, or refuses it (and loads the sign-in page anew), later.
    void judgeHandBack(const NavigationSource& source);
    // Confirms the account with the service and finishes the sign-in.
    void checkUser(const ravo::Account& account);
    // Makes the broadcast set-up the window's root; nothing without a window.
    void showBroadcastViewController();

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

private:
    // A new private profile and page, loading the sign-in page.
    void startSignInPage();
    void tellNoService();
    void tellLoadFailed(const QString& reason);
    void tryAgain();
    void takeHandBack(const SignInHandBack& handBack);
    void refuseHandBack();
    static void onCheckUserSuccess(QPointer<WebLoginViewController> self, const ravo::User& user);
    static void onCheckUserFailure(QPointer<WebLoginViewController> self, const std::optional<ravo::RavoError>& error);
    void hideProgress();

    SignInPolicy policy_;
    QUrl accountRequest_;
    bool loadFinished_ = false;
    SignInRequestInterceptor* interceptor_ = nullptr;
    QWebEngineProfile* profile_ = nullptr;
    SignInPage* page_ = nullptr;
    QWebEngineView* webView_ = nullptr;
    BusyIndicator* loadingView_ = nullptr;
    SignInNotice* notice_ = nullptr;
    QPointer<ProgressOverlay> progress_;
    bool refusalLogged_ = false;
};

}  // namespace lumacap
