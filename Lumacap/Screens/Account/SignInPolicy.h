// What the web sign-in makes of each page the service's web site asks for: the service's own
// pages are fetched with the header that marks them as part of a sign-in, and the redirect to
// the account page hands back the signed-in account. Only the configured origin (scheme, host
// and port, exactly) is the service: a look-alike host, a subdomain or plain http is any other
// site.
#pragma once

#include <QString>
#include <QUrl>
#include <optional>

namespace lumacap {

// The account the service's page hands back: both values present and not empty.
struct SignInHandBack {
    QString id;
    QString authenticationToken;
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
    // The main frame sent to the account page with a non-empty id and token.
    [[nodiscard]] std::optional<SignInHandBack> handBack(const QUrl& url, bool isMainFrame) const;

private:
    QUrl origin_;
};

// "https://" + the configured web host; invalid without a configuration.
[[nodiscard]] QUrl configuredWebSignInOrigin();

}  // namespace lumacap
