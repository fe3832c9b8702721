// The web sign-in: the service's own sign-in page in a web view. The screen never sees a
// password: when the service redirects to its account page with the account's id and token, the
// screen confirms them with the service, stores the confirmed account and makes the broadcast
// set-up the window's root. The page runs in a private profile (nothing kept on disk), its
// cookies and cache emptied each time the screen loads.
#pragma once

#include <QPointer>
#include <QUrl>
#include <memory>

#include "Lumacap/Screens/Account/SignInPolicy.h"
#include "Lumacap/UI/BaseViewController.h"
#include "RavoAPI/Models.h"

class QWebEngineProfile;
class QWebEngineView;

namespace lumacap {

class BusyIndicator;
class ProgressOverlay;
class SignInPage;
class PurposeHeaderInterceptor;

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

    // Whether a frame may go to `url`: the account handed back is taken (and its page not
    // loaded); everything else loads.
    bool shouldStartLoad(const QUrl& url, bool isMainFrame);
    // Confirms the account with the service and finishes the sign-in.
    void checkUser(const ravo::Account& account);
    // Makes the broadcast set-up the window's root; nothing without a window.
    void showBroadcastViewController();

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

private:
    static void onCheckUserSuccess(QPointer<WebLoginViewController> self, const ravo::User& user);
    static void onCheckUserFailure(QPointer<WebLoginViewController> self);
    void hideProgress();

    SignInPolicy policy_;
    QUrl accountRequest_;
    bool loadFinished_ = false;
    PurposeHeaderInterceptor* interceptor_ = nullptr;
    QWebEngineProfile* profile_ = nullptr;
    SignInPage* page_ = nullptr;
    QWebEngineView* webView_ = nullptr;
    BusyIndicator* loadingView_ = nullptr;
    QPointer<ProgressOverlay> progress_;
};

}  // namespace lumacap
