/*
 * Implements the account forms. AccountFormViewController holds what both forms share: adding
 * fields and the filled button to the layout, toasts, the progress overlay, the configuration
 * check, and storing a signed-in user. LoginViewController and SignupViewController build their
 * columns on it. Each form reads its trimmed fields into account_ and refuses empty fields or an
 * unconfigured service with a toast; otherwise it shows the overlay and calls AccountAPI. The
 * answer reaches static callbacks through a QPointer; success stores the user, and failure hides
 * the overlay and shows why.
 */
#include "Lumacap/Screens/Account/LoginViewController.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/Bundle.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/Screens/Account/SignInPolicy.h"
#include "Lumacap/UI/AppArt.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "Lumacap/UI/ProgressOverlay.h"
#include "Lumacap/UI/ViewControllerHelpers.h"
#include "RavoAPI/AccountAPI.h"

namespace lumacap {

namespace {

// Every toast on these forms stays three seconds.
constexpr double kToastSeconds = 3.0;

// The password is trimmed too, so leading or trailing spaces in it never reach the service.
std::string trimmed(const QLineEdit* field) { return field->text().trimmed().toStdString(); }

// A missing value counts as empty, the same as an empty string.
bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

}  // namespace

// ---- shared -------------------------------------------------------------------------------

void AccountFormViewController::viewWillAppear(bool animated) {
    BaseViewController::viewWillAppear(animated);
    // Shows the bar each time a form appears, whatever state the previous screen left it in.
    if (BaseNavigationController* navigation = navigationController()) navigation->setNavigationBarHidden(false);
}

QLineEdit* AccountFormViewController::addField(const char* objectName, const QString& placeholder, bool secret) {
    auto* field = new QLineEdit(this);
    field->setObjectName(QString::fromLatin1(objectName));
    field->setPlaceholderText(placeholder);
    field->setMinimumHeight(40);
    field->setTextMargins(8, 0, 8, 0);
    if (secret) field->setEchoMode(QLineEdit::Password);
    // Return in any field sends the form, as its button does.
    connect(field, &QLineEdit::returnPressed, this, &AccountFormViewController::submit);
    // layout() must already exist (startForm makes it); each field goes below whatever was added
    // before.
    layout()->addWidget(field);
    return field;
}

QPushButton* AccountFormViewController::addButton(const char* objectName, const QString& title) {
    auto* button = new QPushButton(title, this);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setMinimumHeight(44);
    setLook(button, "filled");
    layout()->addWidget(button);
    return button;
}

void AccountFormViewController::showToast(const QString& text) { showTextToast(this, text, kToastSeconds, false); }

void AccountFormViewController::showFailure(const QString& title, const std::optional<ravo::RavoError>& error) {
    // Ends the progress first, then shows the title and the reason on two lines.
    hideProgress();
    showToast(title + QLatin1Char('\n') + accountFailureReason(error));
}

bool AccountFormViewController::serviceConfigured(const QString& title) {
    // Without a configuration, the toast names the file to write and the caller sends nothing.
    if (serviceConfiguration()) return true;
    showToast(title + QLatin1Char('\n') + serviceConfigurationProblem());
    return false;
}

void AccountFormViewController::showProgress() {
    // An overlay still on screen is hidden at once, without animation, before the new one replaces
    // it, so only one is shown.
    if (progress_) progress_->hideAnimated(false);
    progress_ = ProgressOverlay::showOverlayAddedTo(this, true);
    progress_->setRemoveFromSuperViewOnHide(true);
}

void AccountFormViewController::hideProgress() {
    if (progress_) progress_->hideAnimated(true);
}

void AccountFormViewController::signedIn(const ravo::User& user) {
    hideProgress();
    // The API session gets the user's id and token before the account and the app version are
    // saved.
    ravo::AccountAPI::sharedInstance().setupUser(user.id, user.authentication_token);
    AccountStore::saveAccount(std::make_shared<ravo::User>(user));
    AccountStore::saveVersion(Bundle::applicationVersion());
}

// Lays the form out in a column: the app's mark, then the fields and the button.
static void startForm(QWidget* screen) {
    // Sets the layout on the screen, so this must run before addField and addButton.
    auto* layout = new QVBoxLayout(screen);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(14);
    addAppMark(layout, 72, 0);
    layout->addSpacing(12);
}

// ---- sign-in ------------------------------------------------------------------------------

LoginViewController::LoginViewController(QWidget* parent) : AccountFormViewController(parent) {
    setObjectName(QStringLiteral("LoginViewController"));
}

void LoginViewController::viewDidLoad() {
    AccountFormViewController::viewDidLoad();
    setNavigationTitle(Localized::login_title());
    startForm(this);
    identifyTextField_ = addField("identifyTextField", Localized::login_identify_placeholder(), false);
    passwordTextField_ = addField("passwordTextField", Localized::login_password_placeholder(), true);
    connect(addButton("loginButton", Localized::login_button()), &QPushButton::clicked, this,
            &LoginViewController::loginAction);
    // The stretch after the button keeps the form at the top of the screen.
    static_cast<QVBoxLayout*>(layout())->addStretch(1);
}

void LoginViewController::viewDidAppear(bool animated) {
    AccountFormViewController::viewDidAppear(animated);
    identifyTextField_->setFocus();
}

void LoginViewController::loginAction() {
    // The fields and the device record are read again on every press.
    account_.identity = trimmed(identifyTextField_);
    account_.password = trimmed(passwordTextField_);
    account_.device = std::make_shared<ravo::Device>(ravo::Device::currentDevice());
    // Checked after trimming, so a field holding only spaces counts as empty.
    if (isEmpty(account_.identity) || isEmpty(account_.password)) {
        showToast(Localized::login_invalid());
        return;
    }
    // The configuration is checked only after the fields pass, so an empty form gets the
    // invalid-input toast even without a configuration.
    if (!serviceConfigured(Localized::account_toast_sign_in_failed())) return;
    identifyTextField_->clearFocus();
    passwordTextField_->clearFocus();
    showProgress();
    // The callbacks hold only a QPointer, so the screen may be destroyed before the answer
    // arrives.
    QPointer<LoginViewController> self(this);
    ravo::AccountAPI::sharedInstance().loginByIdentify(
        account_, [self](const ravo::User& user) { onLoginSuccess(self, user); },
        [self](const std::optional<ravo::RavoError>& error) { onLoginFailure(self, error); });
}

void LoginViewController::onLoginSuccess(QPointer<LoginViewController> self, const ravo::User& user) {
    // A screen closed before the answer stores nothing.
    if (self) self->signedIn(user);
}

void LoginViewController::onLoginFailure(QPointer<LoginViewController> self,
                                         const std::optional<ravo::RavoError>& error) {
    // A screen closed before the failure shows nothing.
    if (self) self->showFailure(Localized::account_toast_sign_in_failed(), error);
}

// ---- sign-up ------------------------------------------------------------------------------

SignupViewController::SignupViewController(QWidget* parent) : AccountFormViewController(parent) {
    setObjectName(QStringLiteral("SignupViewController"));
}

void SignupViewController::viewDidLoad() {
    AccountFormViewController::viewDidLoad();
    setNavigationTitle(Localized::signup_title());
    startForm(this);
    emailTextField_ = addField("emailTextField", Localized::signup_email_placeholder(), false);
    usernameTextField_ = addField("usernameTextField", Localized::signup_username_placeholder(), false);
    passwordTextField_ = addField("passwordTextField", Localized::login_password_placeholder(), true);
    connect(addButton("signupButton", Localized::signup_button()), &QPushButton::clicked, this,
            &SignupViewController::signupAction);
    static_cast<QVBoxLayout*>(layout())->addStretch(1);
}

void SignupViewController::viewDidAppear(bool animated) {
    AccountFormViewController::viewDidAppear(animated);
    emailTextField_->setFocus();
}

void SignupViewController::signupAction() {
    account_.username = trimmed(usernameTextField_);
    account_.password = trimmed(passwordTextField_);
    account_.email = trimmed(emailTextField_);
    account_.device = std::make_shared<ravo::Device>(ravo::Device::currentDevice());
    // All three fields are required; the same sign-up-failed text covers empty fields, a missing
    // configuration and a failed request.
    if (isEmpty(account_.username) || isEmpty(account_.password) || isEmpty(account_.email)) {
        showToast(Localized::signup_failed());
        return;
    }
    if (!serviceConfigured(Localized::signup_failed())) return;
    // Focus leaves every field before the request is sent.
    for (QLineEdit* field : {usernameTextField_, passwordTextField_, emailTextField_}) field->clearFocus();
    showProgress();
    QPointer<SignupViewController> self(this);
    ravo::AccountAPI::sharedInstance().signup(
        account_, [self](const ravo::User& user) { onSignupSuccess(self, user); },
        [self](const std::optional<ravo::RavoError>& error) { onSignupFailure(self, error); });
}

void SignupViewController::onSignupSuccess(QPointer<SignupViewController> self, const ravo::User& user) {
    // Same path as sign-in: the new user is signed in and stored.
    if (self) self->signedIn(user);
}

void SignupViewController::onSignupFailure(QPointer<SignupViewController> self,
                                           const std::optional<ravo::RavoError>& error) {
    if (self) self->showFailure(Localized::signup_failed(), error);
}

}  // namespace lumacap
