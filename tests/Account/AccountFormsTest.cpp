// The native sign-in and sign-up forms against a fake service: what they send, what they
// refuse to send, what a confirmed account leaves stored, and their pictures.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/Bundle.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/Screens/Account/LoginViewController.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "Lumacap/UI/ProgressOverlay.h"
#include "Platform/Desktop/UserDefaults.h"
#include "ScreenTestSupport.h"

namespace {

using lumacap::AccountStore;
using lumacap::LoginViewController;
using lumacap::SignupViewController;
using lumacap_test::waitFor;
using testing_support::FakeHttpServer;
using testing_support::FakeReply;

// The text of the toast shown on `screen`, or "".
QString toastText(QWidget* screen) {
    // Returns the first shown overlay in text mode. A spinner overlay, as while a request is
    // pending, yields an empty string.
    for (auto* overlay : screen->findChildren<lumacap::ProgressOverlay*>())
        if (overlay->isShown() && overlay->mode() == lumacap::ProgressOverlay::Mode::Text) return overlay->labelText();
    return {};
}

class AccountFormsTest : public testing::Test {
protected:
    // Also called at the start of each table case, which resets the fake service and rebinds the
    // handler. The handler returns whatever reply_ holds when a request arrives, so changing
    // reply_ changes the next answer.
    void SetUp() override {
        lumacap_test::useFakeService();
        server_.setHandler([this](const testing_support::RecordedRequest&) { return reply_; });
    }
    // Destroys the screens first so no form outlives the test. Then clears the stored account and
    // the client's header values so the next test starts signed out.
    void TearDown() override {
        stack_.reset();
        AccountStore::clearAccount();
        ravo::RavoAPIClient::setupHttpHeader(std::nullopt, std::nullopt);
    }

    // Replaces any earlier stack and destroys its screens. Spins the event loop for 20 ms so the
    // screen is shown and laid out before its fields are used. Returns null if the top screen is
    // not a Screen.
    template <class Screen>
    Screen* open() {
        stack_ = std::make_unique<lumacap::BaseNavigationController>(std::make_unique<Screen>());
        stack_->resize(420, 640);
        stack_->show();
        lumacap_test::spinFor(20);
        return qobject_cast<Screen*>(stack_->topViewController());
    }

    // A sign-in form (identity "ann") or a sign-up form (e-mail "a@b.c", user name "ann") with
    // the password "pw", filled in and not sent.
    lumacap::ViewController* openFilledForm(bool signUp) {
        if (signUp) {
            auto* form = open<SignupViewController>();
            form->emailTextField()->setText("a@b.c");
            form->usernameTextField()->setText("ann");
            form->passwordTextField()->setText("pw");
            return form;
        }
        auto* form = open<LoginViewController>();
        form->identifyTextField()->setText("ann");
        form->passwordTextField()->setText("pw");
        return form;
    }

    // Waits for the request the form sent after `before` others; its body as JSON.
    nlohmann::json sentBody(const char* path, size_t before) {
        // Checks only the newest request. Returns empty JSON if none arrived, and a discarded
        // value when the body is not JSON, since parse is called without exceptions.
        EXPECT_TRUE(waitFor([&] { return server_.requests().size() > before; }));
        if (server_.requests().size() <= before) return {};
        const auto request = server_.requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, path);
        return nlohmann::json::parse(request.body, nullptr, false);
    }

    // The fake service is shared, so requests accumulate across cases; tests compare against a
    // count taken beforehand, never against zero.
    FakeHttpServer& server_ = lumacap_test::fakeService();
    // The default answer is a successful user with id u7 and token tok7.
    FakeReply reply_ = FakeReply::json(200, lumacap_test::userJson("u7", "tok7", "ann"));
    std::unique_ptr<lumacap::BaseNavigationController> stack_;
};

TEST_F(AccountFormsTest, SignInSendsTheTrimmedIdentityWithTheDeviceOrRefusesEmptyFields) {
    const struct {
        const char* identity;
        const char* password;
        const char* sentIdentity;  // null: refused, no request
        const char* sentPassword;
    } cases[] = {
        {"  ann@example.org \n", " pw1 ", "ann@example.org", "pw1"},
        {"ann", "secret", "ann", "secret"},
        {"   ", "secret", nullptr, nullptr},
        {"ann", "  ", nullptr, nullptr},
        {"", "", nullptr, nullptr},
    };
    // Each case restarts with SetUp and a new screen. The count is taken after opening, so
    // requests from earlier cases are excluded.
    for (const auto& c : cases) {
        SetUp();
        auto* screen = open<LoginViewController>();
        const size_t before = server_.requests().size();
        screen->identifyTextField()->setText(QString::fromUtf8(c.identity));
        screen->passwordTextField()->setText(QString::fromUtf8(c.password));
        QTest::mouseClick(screen->findChild<QPushButton*>("loginButton"), Qt::LeftButton);
        // A refused case must show the toast at once and still have sent nothing after 50 ms of
        // event processing. A field holding only whitespace counts as empty.
        if (!c.sentIdentity) {
            EXPECT_EQ(toastText(screen), "Invalid identify or password") << c.identity;
            lumacap_test::spinFor(50);
            EXPECT_EQ(server_.requests().size(), before) << c.identity;
            continue;
        }
        const auto body = sentBody("/sessions", before);
        EXPECT_EQ(body.value("identity", ""), c.sentIdentity);
        EXPECT_EQ(body.value("password", ""), c.sentPassword);
        ASSERT_TRUE(body.contains("device")) << body.dump();
        EXPECT_EQ(body["device"].value("platform", ""), "iOS");
        // Waiting for the stored token lets the answer be handled before the next case's SetUp.
        ASSERT_TRUE(waitFor([&] { return AccountStore::hasToken(); }));
    }
}

TEST_F(AccountFormsTest, SignUpSendsWhatWasTypedAndRefusesAnyEmptyField) {
    const struct {
        const char* email;
        const char* username;
        const char* password;
        bool sent;
    } cases[] = {
        {" ann@example.org ", " ann ", "pw", true},
        {"not-an-address", "ann", "pw", true},  // no format check: the service decides
        {"", "ann", "pw", false},
        {"ann@example.org", " ", "pw", false},
        {"ann@example.org", "ann", "", false},
    };
    // Unlike sign-in, the password goes out exactly as typed while e-mail and user name are
    // trimmed. A user name of one space counts as empty and is refused.
    for (const auto& c : cases) {
        SetUp();
        auto* screen = open<SignupViewController>();
        const size_t before = server_.requests().size();
        screen->emailTextField()->setText(QString::fromUtf8(c.email));
        screen->usernameTextField()->setText(QString::fromUtf8(c.username));
        screen->passwordTextField()->setText(QString::fromUtf8(c.password));
        QTest::mouseClick(screen->findChild<QPushButton*>("signupButton"), Qt::LeftButton);
        if (!c.sent) {
            EXPECT_EQ(toastText(screen), "Failed to sign up with provided information") << c.email;
            lumacap_test::spinFor(50);
            EXPECT_EQ(server_.requests().size(), before);
            continue;
        }
        const auto body = sentBody("/account", before);
        EXPECT_EQ(body.value("email", ""), QString::fromUtf8(c.email).trimmed().toStdString());
        EXPECT_EQ(body.value("username", ""), QString::fromUtf8(c.username).trimmed().toStdString());
        EXPECT_EQ(body.value("password", ""), c.password);
        EXPECT_TRUE(body.contains("device"));
    }
}

// Calls loginAction directly instead of clicking. Success stores the account from the reply, sets
// the shared client's id and token, and records the app version under the store's version key.
TEST_F(AccountFormsTest, AConfirmedAccountIsStoredWithTheVersionAndSetOnTheClient) {
    auto* screen = open<LoginViewController>();
    screen->identifyTextField()->setText("ann");
    screen->passwordTextField()->setText("pw");
    screen->loginAction();
    ASSERT_TRUE(waitFor([] { return AccountStore::hasToken(); }));
    const auto account = AccountStore::getAccount();
    EXPECT_EQ(account->id, "u7");
    EXPECT_EQ(account->username, "ann");
    EXPECT_EQ(ravo::AccountAPI::sharedInstance().userId(), "u7");
    EXPECT_EQ(ravo::AccountAPI::sharedInstance().userToken(), "tok7");
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults().stringForKey(AccountStore::kVersionKey),
              lumacap::Bundle::applicationVersion());
    // The form stays; nothing is pushed.
    EXPECT_EQ(stack_->topViewController(), screen);
}

// A failed request says why under the form's failure: the service's own words when its refusal
// carries them (one line of plain text, cut when long), the transport's reason, or the status;
// nothing is stored. Without a service nothing is sent, and the form says which file to write.
TEST_F(AccountFormsTest, AFailureSaysWhyAndStoresNothing) {
    // 300 characters, so the reason should be cut to its first 199 plus an ellipsis, 200
    // characters in all.
    const QString longWords(300, QLatin1Char('w'));
    const struct {
        const char* name;
        FakeReply reply;
        QString reason;  // the second line; one that ends in "(" is a beginning
        bool configured = true;
    } cases[] = {
        {"the service's error", FakeReply::json(401, R"({"error":"Wrong user name or password."})"),
         "Wrong user name or password."},
        {"the service's message", FakeReply::json(422, R"({"message":"That e-mail is taken.","error":"x"})"),
         "That e-mail is taken."},
        {"its words on one line, as plain text", FakeReply::json(400, R"({"error":"two\nlines <b>bold</b>\u0007"})"),
         "two lines <b>bold</b>"},
        {"its long words cut", FakeReply::json(400, R"({"error":")" + longWords.toStdString() + R"("})"),
         longWords.left(199) + QChar(0x2026)},
        {"no words: the status", FakeReply::json(500, "oops", "text/plain"),
         "The service failed (HTTP 500). Please try again."},
        {"no words in its JSON: the status", FakeReply::json(403, R"({"error":42})"),
         "The service failed (HTTP 403). Please try again."},
        {"not reached: the transport's reason", FakeReply::close(), "The service could not be reached ("},
        {"no service configured", FakeReply::json(200, lumacap_test::userJson("u7", "tok7", "ann")),
         lumacap::Localized::config_missing({lumacap::userServiceConfigurationPath()}), false},
    };
    // Every case runs on both forms. The toast's first line is the form's failure title and the
    // second its reason, so exactly two lines are required.
    for (const auto& c : cases) {
        for (const bool signUp : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (signUp ? ", sign-up" : ", sign-in"));
            SetUp();
            reply_ = c.reply;
            // Clearing the configuration after SetUp leaves the form without a service. The
            // request count must then stay put, and the reason names the configuration file path.
            if (!c.configured) lumacap::setServiceConfiguration(std::nullopt);
            const size_t before = server_.requests().size();
            lumacap::ViewController* screen = openFilledForm(signUp);
            QTest::mouseClick(screen->findChild<QPushButton*>(signUp ? "signupButton" : "loginButton"), Qt::LeftButton);
            const QString title = signUp ? "Failed to sign up with provided information" : "Log in failed";
            ASSERT_TRUE(waitFor([&] { return toastText(screen).startsWith(title); }));
            const QStringList lines = toastText(screen).split('\n');
            ASSERT_EQ(lines.size(), 2) << toastText(screen).toStdString();
            // A transport reason depends on the system, so only its prefix is matched, with at
            // least three more characters required after it.
            if (c.reason.endsWith('('))
                EXPECT_TRUE(lines[1].startsWith(c.reason) && lines[1].size() > c.reason.size() + 2)
                    << lines[1].toStdString();
            else
                EXPECT_EQ(lines[1], c.reason);
            // Exactly one request when configured and none otherwise; in every case nothing is
            // stored and the client holds no user id.
            EXPECT_EQ(server_.requests().size(), before + (c.configured ? 1 : 0));
            EXPECT_FALSE(AccountStore::hasToken());
            EXPECT_FALSE(ravo::AccountAPI::sharedInstance().userId());
        }
    }
}

// Return in any field of a form sends it, as its button does.
TEST_F(AccountFormsTest, ReturnInAnyFieldSendsTheForm) {
    const struct {
        bool signUp;
        const char* field;
    } cases[] = {
        {false, "identifyTextField"}, {false, "passwordTextField"}, {true, "emailTextField"},
        {true, "usernameTextField"},  {true, "passwordTextField"},
    };
    // Each case uses a fresh form. The account is cleared after each send, so the next case's
    // token wait can only pass on its own answer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        SetUp();
        lumacap::ViewController* screen = openFilledForm(c.signUp);
        auto* field = screen->findChild<QLineEdit*>(c.field);
        ASSERT_NE(field, nullptr);
        const size_t before = server_.requests().size();
        QTest::keyClick(field, Qt::Key_Return);
        const auto body = sentBody(c.signUp ? "/account" : "/sessions", before);
        EXPECT_EQ(body.value("password", ""), "pw");
        ASSERT_TRUE(waitFor([] { return AccountStore::hasToken(); }));
        AccountStore::clearAccount();
    }
}

// The handler sleeps 300 ms on the server side, delaying the answer. The test destroys the stack
// as soon as the request is seen, then spins 800 ms so the late answer arrives with no form to
// receive it.
TEST_F(AccountFormsTest, AFormClosedBeforeTheAnswerStoresNothing) {
    // The answer comes a moment after the screen has gone.
    server_.setHandler([this](const testing_support::RecordedRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return reply_;
    });
    auto* screen = open<LoginViewController>();
    screen->identifyTextField()->setText("ann");
    screen->passwordTextField()->setText("pw");
    const size_t before = server_.requests().size();
    screen->loginAction();
    ASSERT_TRUE(waitFor([&] { return server_.requests().size() > before; }));
    stack_.reset();
    lumacap_test::spinFor(800);
    EXPECT_FALSE(AccountStore::hasToken());
    EXPECT_FALSE(ravo::AccountAPI::sharedInstance().userId());
}

// Saves four pictures: a filled sign-in form, a sign-up form with only an e-mail, that sign-up
// after a local refusal, and a sign-in after a 401 whose service words show in the toast. Each
// open replaces the previous stack.
TEST_F(AccountFormsTest, PicturesOfTheForms) {
    lumacap::applyAppStyle(*qApp);
    auto* login = open<LoginViewController>();
    login->identifyTextField()->setText("ann@example.org");
    login->passwordTextField()->setText("secret");
    lumacap_test::savePicture(stack_.get(), LUMACAP_PICTURE_DIR, "login");
    auto* signup = open<SignupViewController>();
    signup->emailTextField()->setText("ann@example.org");
    lumacap_test::savePicture(stack_.get(), LUMACAP_PICTURE_DIR, "signup");
    // User name and password are empty, so the send is refused locally. The 400 ms spin lets the
    // toast appear before the picture.
    signup->signupAction();
    lumacap_test::spinFor(400);
    lumacap_test::savePicture(stack_.get(), LUMACAP_PICTURE_DIR, "signup-refused");
    reply_ = FakeReply::json(401, R"({"error":"Wrong user name or password."})");
    login = open<LoginViewController>();
    login->identifyTextField()->setText("ann@example.org");
    login->passwordTextField()->setText("wrong");
    QTest::keyClick(login->passwordTextField(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return toastText(login).contains("Wrong"); }));
    lumacap_test::spinFor(400);
    lumacap_test::savePicture(stack_.get(), LUMACAP_PICTURE_DIR, "login-refused");
}

}  // namespace
