// What the web sign-in makes of each page the service's web site asks for: the service's own
// pages are fetched with the header that marks them as part of a sign-in, and the redirect to
// the account page hands back the signed-in account. Only the configured origin (scheme, host
// and port, exactly) is the service: a look-alike host, a subdomain or plain http is any other
// site. Only a navigation that the service's own pages started counts as the hand-back: any
// other page could send the app to the account page with an account of its choosing.
#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

#include "RavoAPI/RavoError.h"

namespace lumacap {

// The account the service's page hands back: both values present and not empty.
struct SignInHandBack {
    QString id;
    QString authenticationToken;
};

// Where a navigation to the account page came from, as the web engine tells it.
struct NavigationSource {
    bool mainFrame = false;
    // The origin of the document that started the navigation; empty when no document did, or
    // when that document's origin is opaque (a sandboxed frame, a data: page).
    QUrl initiator;
    // The screen's own load of a page (which no page can start).
    bool loadedByScreen = false;
    // The document the main frame showed when the navigation began.
    QUrl document;
    // Every address the navigation went through, its redirects included, the account page last.
    QList<QUrl> hops;
};

class SignInPolicy {
public:
    static constexpr const char* kPurposeHeader = "X-Ravo-Purpose";
    static constexpr const char* kPurposeValue = "Authentication";
    static constexpr const char* kSignInPath = "/account/signin";
    static constexpr const char* kAccountPath = "/account";

    // `origin`: "https://host" (a port when not the scheme's own); an invalid one matches nothing.
    explicit SignInPolicy(QUrl origin);

    [[nodiscard]] const QUrl& origin() const { return origin_; }
    // The sign-in page on the origin.
    [[nodiscard]] QUrl signInPage() const;
    [[nodiscard]] bool isServiceOrigin(const QUrl& url) const;
    // A page (a frame's document) of the service gets the purpose header.
    [[nodiscard]] bool wantsPurposeHeader(const QUrl& url, bool isPageRequest) const;
    // The account in an address of the origin's account page: a non-empty id and token. Such
    // an address is never fetched, whoever asks for it.
    [[nodiscard]] std::optional<SignInHandBack> accountInAddress(const QUrl& url) const;
    // The account handed back: in the main frame, every address of the navigation on the
    // origin, started by the screen itself or by a page of the origin shown in the main frame.
    [[nodiscard]] std::optional<SignInHandBack> handBack(const NavigationSource& source) const;

private:
    QUrl origin_;
};

// Why the service did not confirm a sign-in, in one sentence for the person: a sign-in it
// refused is told apart from a failure of the service or the network.
[[nodiscard]] QString signInFailureReason(const std::optional<ravo::RavoError>& error);

// Why a sign-in or sign-up form's request failed, for the person: the service's own message
// when its refusal carries one, the transport's reason when the service was not reached, else
// what the status says.
[[nodiscard]] QString accountFailureReason(const std::optional<ravo::RavoError>& error);

// "https://" + the configured web host; invalid without a configuration.
[[nodiscard]] QUrl configuredWebSignInOrigin();

}  // namespace lumacap
