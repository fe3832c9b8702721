// The native sign-in and sign-up forms: an identity (user name or e-mail) and a password, or an
// e-mail, a user name and a password, sent with this machine's device record. A confirmed
// account becomes the signed-in one; the screen stays where it is. Return in a field sends the
// form; a failure says why.
#pragma once

#include <QPointer>

#include "Lumacap/UI/BaseViewController.h"
#include "RavoAPI/Models.h"
#include "RavoAPI/RavoError.h"

class QLineEdit;
class QPushButton;

namespace lumacap {

class ProgressOverlay;

// What both forms share: the overlay while a request runs, the toasts, the success steps.
class AccountFormViewController : public BaseViewController {
    Q_OBJECT

public:
    using BaseViewController::BaseViewController;

    // Every attempt writes into this one record.
    [[nodiscard]] const ravo::Account& account() const { return account_; }

protected:
    void viewWillAppear(bool animated) override;

    // A text field of the form, named for the tests.
    QLineEdit* addField(const char* objectName, const QString& placeholder, bool secret);
    QPushButton* addButton(const char* objectName, const QString& title);
    void showToast(const QString& text);
    // The request failed: `title`, and why on the line below it.
    void showFailure(const QString& title, const std::optional<ravo::RavoError>& error);
    // Without a service nothing is sent: `title`, and which file to write.
    [[nodiscard]] bool serviceConfigured(const QString& title);
    // The form's action (its button, or Return in a field).
    virtual void submit() = 0;
    void showProgress();
    void hideProgress();
    // Stores the confirmed account and sets it on the service client.
    void signedIn(const ravo::User& user);

    ravo::Account account_;

private:
    QPointer<ProgressOverlay> progress_;
};

class LoginViewController : public AccountFormViewController {
    Q_OBJECT

public:
    explicit LoginViewController(QWidget* parent = nullptr);

    [[nodiscard]] QLineEdit* identifyTextField() const { return identifyTextField_; }
    [[nodiscard]] QLineEdit* passwordTextField() const { return passwordTextField_; }

    void loginAction();

protected:
    void submit() override { loginAction(); }
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

private:
    static void onLoginSuccess(QPointer<LoginViewController> self, const ravo::User& user);
    static void onLoginFailure(QPointer<LoginViewController> self, const std::optional<ravo::RavoError>& error);

    QLineEdit* identifyTextField_ = nullptr;
    QLineEdit* passwordTextField_ = nullptr;
};

class SignupViewController : public AccountFormViewController {
    Q_OBJECT

public:
    explicit SignupViewController(QWidget* parent = nullptr);

    [[nodiscard]] QLineEdit* emailTextField() const { return emailTextField_; }
    [[nodiscard]] QLineEdit* usernameTextField() const { return usernameTextField_; }
    [[nodiscard]] QLineEdit* passwordTextField() const { return passwordTextField_; }

    void signupAction();

protected:
    void submit() override { signupAction(); }
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

private:
    static void onSignupSuccess(QPointer<SignupViewController> self, const ravo::User& user);
    static void onSignupFailure(QPointer<SignupViewController> self, const std::optional<ravo::RavoError>& error);

    QLineEdit* emailTextField_ = nullptr;
    QLineEdit* usernameTextField_ = nullptr;
    QLineEdit* passwordTextField_ = nullptr;
};

}  // namespace lumacap
