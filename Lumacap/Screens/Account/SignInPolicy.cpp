#include "Lumacap/Screens/Account/SignInPolicy.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/QueryValue.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/Foundation/ServiceFailure.h"

namespace lumacap {

namespace {

int effectivePort(const QUrl& url) {
    const QString scheme = url.scheme();
    return url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
}

// The service's own words in a refusal's JSON body ("message", else "error"): one line of plain
// text of at most kMaxMessage characters, or none.
constexpr qsizetype kMaxMessage = 200;

QString serviceMessage(const ravo::RavoError& error) {
    if (error.statusCode < 400 || !error.responseData) return {};
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(*error.responseData));
    if (!document.isObject()) return {};
    const QJsonObject body = document.object();
    for (const char* key : {"message", "error"}) {
        QString text = body.value(QLatin1String(key)).toString();
        text.replace(QRegularExpression(QStringLiteral("[\\p{Cc}\\p{Cf}]")), QStringLiteral(" "));
        text = text.simplified();
        if (text.size() > kMaxMessage) text = text.left(kMaxMessage - 1) + QChar(0x2026);
        if (!text.isEmpty()) return text;
    }
    return {};
}

}  // namespace

SignInPolicy::SignInPolicy(QUrl origin) : origin_(std::move(origin)) {}

QUrl SignInPolicy::signInPage() const {
    if (!origin_.isValid() || origin_.host().isEmpty()) return {};
    QUrl page = origin_;
    page.setPath(QString::fromLatin1(kSignInPath));
    return page;
}

bool SignInPolicy::isServiceOrigin(const QUrl& url) const {
    if (!url.isValid() || url.host().isEmpty() || !origin_.isValid() || origin_.host().isEmpty()) return false;
    // QUrl keeps host names in lower case; the scheme's own port counts as no port.
    return url.scheme() == origin_.scheme() && url.host() == origin_.host() &&
           effectivePort(url) == effectivePort(origin_) && url.userInfo().isEmpty();
}

bool SignInPolicy::wantsPurposeHeader(const QUrl& url, bool isPageRequest) const {
    return isPageRequest && isServiceOrigin(url);
}

std::optional<SignInHandBack> SignInPolicy::accountInAddress(const QUrl& url) const {
    if (!isServiceOrigin(url) || url.path() != QLatin1String(kAccountPath) || !url.hasQuery()) return std::nullopt;
    const auto id = queryValue(QStringLiteral("id"), url);
    const auto token = queryValue(QStringLiteral("authentication_token"), url);
    // A link to the account page that carries no account is an ordinary page: a check of empty
    // values would fail and erase every stored setting.
    if (!id || id->isEmpty() || !token || token->isEmpty()) return std::nullopt;
    return SignInHandBack{*id, *token};
}

std::optional<SignInHandBack> SignInPolicy::handBack(const NavigationSource& source) const {
    if (!source.mainFrame || source.hops.isEmpty()) return std::nullopt;
    // A redirect through any other site does not count: the other site chose where it goes.
    for (const QUrl& hop : source.hops)
        if (!isServiceOrigin(hop)) return std::nullopt;
    // A page of another origin, or a frame of one inside the service's page, may not start it.
    if (!source.loadedByScreen && !(isServiceOrigin(source.initiator) && isServiceOrigin(source.document)))
        return std::nullopt;
    return accountInAddress(source.hops.back());
}

QString signInFailureReason(const std::optional<ravo::RavoError>& error) {
    if (error && error->domain != ravo::kURLErrorDomain && error->statusCode >= 400 && error->statusCode <= 499)
        return Localized::sign_in_refused();
    return serviceFailureReason(error);
}

QString accountFailureReason(const std::optional<ravo::RavoError>& error) {
    if (!error) return serviceFailureReason(error);
    if (const QString message = serviceMessage(*error); !message.isEmpty()) return message;
    if (error->domain == ravo::kURLErrorDomain && error->code != ravo::kURLErrorTimedOut && !error->description.empty())
        return Localized::service_unreachable_because(QString::fromStdString(error->description));
    return serviceFailureReason(error);
}

QUrl configuredWebSignInOrigin() {
    const auto& configuration = serviceConfiguration();
    if (!configuration || configuration->webHost.isEmpty()) return {};
    QUrl origin;
    origin.setScheme(QStringLiteral("https"));
    origin.setHost(configuration->webHost);
    return origin;
}

}  // namespace lumacap
