// The web sign-in's rules: which pages get the purpose header and which address hands the
// account back, for the configured https origin only.
#include <gtest/gtest.h>

#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/Screens/Account/SignInPolicy.h"
#include "ScreenTestSupport.h"

namespace {

using lumacap::SignInPolicy;

// One policy serves every table, built on an https origin with no port and no path.
const SignInPolicy kPolicy(QUrl(QStringLiteral("https://www.ravonet.test")));

TEST(SignInPolicy, TheSignInPageIsOnTheOrigin) {
    EXPECT_EQ(kPolicy.signInPage(), QUrl("https://www.ravonet.test/account/signin"));
    // An empty origin yields an empty sign-in page rather than a bare relative path.
    EXPECT_TRUE(SignInPolicy(QUrl()).signInPage().isEmpty());
}

TEST(SignInPolicy, ThePurposeHeaderGoesToTheServicesPagesOnly) {
    const struct {
        const char* url;
        bool page;
        bool header;
    } cases[] = {
        {"https://www.ravonet.test/account/signin", true, true},
        {"https://www.ravonet.test/account", true, true},
        {"https://www.ravonet.test:443/sessions", true, true},
        {"https://WWW.RAVONET.TEST/account/signin", true, true},   // host names have no case
        {"https://www.ravonet.test/app.js", false, false},         // not a page
        {"https://api.ravonet.test/account/signin", true, false},  // a subdomain is another host
        {"https://ravonet.test/account/signin", true, false},
        {"https://www.ravonet.test.evil.example/account", true, false},
        {"http://www.ravonet.test/account/signin", true, false},  // not https
        {"https://www.ravonet.test:8443/account/signin", true, false},
        {"https://user@www.ravonet.test/account/signin", true, false},
        {"https://other.example/", true, false},
    };
    // The second argument says whether the request is a page; non-pages never get the header. A
    // page gets it only when scheme, host (case ignored) and port match the origin, with :443
    // matching the https default. User info, subdomains, the parent domain, longer hosts, plain
    // http and other ports are all refused.
    for (const auto& c : cases)
        EXPECT_EQ(kPolicy.wantsPurposeHeader(QUrl(QString::fromLatin1(c.url)), c.page), c.header) << c.url;
}

TEST(SignInPolicy, OnlyTheOriginsAccountPageWithIdAndTokenHoldsAnAccount) {
    const struct {
        const char* url;
        bool mainFrame;
        const char* id;  // null: no account
        const char* token;
    } cases[] = {
        {"https://www.ravonet.test/account?id=u1&authentication_token=t%2B1", true, "u1", "t+1"},
        {"https://www.ravonet.test/account?authentication_token=t1&id=u1&x=y", true, "u1", "t1"},
        {"https://www.ravonet.test/account?id=u1&id=u2&authentication_token=t1", true, "u1", "t1"},
        {"http://www.ravonet.test/account?id=u1&authentication_token=t1", true, nullptr, nullptr},
        {"https://api.ravonet.test/account?id=u1&authentication_token=t1", true, nullptr, nullptr},
        {"https://www.ravonet.test.evil.example/account?id=u1&authentication_token=t1", true, nullptr, nullptr},
        {"https://www.ravonet.test/account/?id=u1&authentication_token=t1", true, nullptr, nullptr},
        {"https://www.ravonet.test/accounts?id=u1&authentication_token=t1", true, nullptr, nullptr},
        {"https://www.ravonet.test/account", true, nullptr, nullptr},
        {"https://www.ravonet.test/account?tab=settings", true, nullptr, nullptr},
        {"https://www.ravonet.test/account?id=u1", true, nullptr, nullptr},
        {"https://www.ravonet.test/account?authentication_token=t1", true, nullptr, nullptr},
        {"https://www.ravonet.test/account?id=&authentication_token=t1", true, nullptr, nullptr},
        {"https://www.ravonet.test/account?id=u1&authentication_token=", true, nullptr, nullptr},
        {"https://www.ravonet.test/account?id=u1&authentication_token", true, nullptr, nullptr},
    };
    // An account needs the origin and exactly /account, with no trailing slash and no plural, plus
    // a non-empty id and authentication_token. Parameter order and extra parameters don't matter,
    // and a repeated id takes the first value. The token is percent-decoded, so t%2B1 gives t+1.
    for (const auto& c : cases) {
        const auto handBack = kPolicy.accountInAddress(QUrl(QString::fromLatin1(c.url)));
        if (!c.id) {
            EXPECT_FALSE(handBack) << c.url;
            continue;
        }
        ASSERT_TRUE(handBack) << c.url;
        EXPECT_EQ(handBack->id, QString::fromLatin1(c.id)) << c.url;
        EXPECT_EQ(handBack->authenticationToken, QString::fromLatin1(c.token)) << c.url;
    }
}

// Only a navigation that the service's own pages started, every address of it on the origin,
// hands the account back.
TEST(SignInPolicy, OnlyTheServicesOwnPagesHandTheAccountBack) {
    const QUrl service("https://www.ravonet.test/");
    const QUrl signIn("https://www.ravonet.test/account/signin");
    const QUrl account("https://www.ravonet.test/account?id=u1&authentication_token=t1");
    const QUrl other("https://evil.example/");
    const QUrl otherPage("https://evil.example/page");
    const struct {
        const char* name;
        lumacap::NavigationSource source;
        bool taken;
    } cases[] = {
        {"the screen's load, redirected", {true, {}, true, {}, {signIn, account}}, true},
        {"the service's page", {true, service, false, signIn, {account}}, true},
        {"the service's form, redirected", {true, service, false, signIn, {signIn, account}}, true},
        {"a frame", {false, service, false, signIn, {account}}, false},
        {"another origin's page", {true, other, false, otherPage, {account}}, false},
        {"another origin's frame in the service's page", {true, other, false, signIn, {account}}, false},
        {"a frame with no origin in the service's page", {true, {}, false, signIn, {account}}, false},
        {"the service's frame in another origin's page", {true, service, false, otherPage, {account}}, false},
        {"a redirect from another origin", {true, service, false, signIn, {otherPage, account}}, false},
        {"a redirect through the service", {true, service, false, signIn, {otherPage, signIn, account}}, false},
        {"the screen's load through another origin", {true, {}, true, {}, {otherPage, account}}, false},
        {"no address", {true, service, false, signIn, {}}, false},
        {"not the account page", {true, service, false, signIn, {signIn}}, false},
    };
    // Only the cases marked taken hand back the account. Each is a main-frame navigation started
    // by the screen or by the origin within an origin page, and every address in its chain is on
    // the origin with an account address last. One off-origin hop refuses it, even when the chain
    // returns to the service, and so does an empty chain.
    for (const auto& c : cases) EXPECT_EQ(kPolicy.handBack(c.source).has_value(), c.taken) << c.name;
    // The first case's chain ends at the account address, so its id and token come from there: u1
    // and t1.
    const auto handBack = kPolicy.handBack(cases[0].source);
    ASSERT_TRUE(handBack);
    EXPECT_EQ(handBack->id, "u1");
    EXPECT_EQ(handBack->authenticationToken, "t1");
}

TEST(SignInPolicy, TheOriginIsTheConfiguredWebHostOverHttps) {
    lumacap::setServiceConfiguration(lumacap_test::screenTestConfiguration());
    // The origin is the configured web host over https. With no configuration it is an invalid
    // URL, and a policy built on it accepts no address, even one on the earlier origin.
    EXPECT_EQ(lumacap::configuredWebSignInOrigin(), QUrl("https://www.ravonet.test"));
    lumacap::setServiceConfiguration(std::nullopt);
    EXPECT_FALSE(lumacap::configuredWebSignInOrigin().isValid());
    // Without an origin nothing is the service.
    EXPECT_FALSE(
        SignInPolicy(QUrl()).accountInAddress(QUrl("https://www.ravonet.test/account?id=u&authentication_token=t")));
}

}  // namespace
