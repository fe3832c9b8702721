// The welcome scene: a notice and two buttons. Sign-in makes the home screen the window's root;
// the other button fades the window out and ends the app the orderly way (the receiver stopped,
// the event loop left), never by ending the process on the spot.
#pragma once

#include "Lumacap/UI/BaseViewController.h"

class QLabel;
class QPushButton;

namespace lumacap {

class LandingViewController : public BaseViewController {
    Q_OBJECT

public:
    static constexpr int kFadeMilliseconds = 300;

    explicit LandingViewController(QWidget* parent = nullptr);

    [[nodiscard]] QLabel* titleLabel() const { return titleLabel_; }
    [[nodiscard]] QPushButton* signinButton() const { return signinButton_; }
    [[nodiscard]] QPushButton* signupButton() const { return signupButton_; }

    void signinClicked();
    void signupAction();

protected:
    void viewDidLoad() override;
    void resizeEvent(QResizeEvent* event) override;
    // Stops the receiver and leaves the application's event loop.
    virtual void endApp();

private:
    QWidget* markView_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QPushButton* signinButton_ = nullptr;
    QPushButton* signupButton_ = nullptr;
};

}  // namespace lumacap
