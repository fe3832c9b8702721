/*
 * Builds the welcome screen in viewDidLoad as a vertical column: the app mark, a notice and two
 * buttons. resizeEvent hides the mark whenever the window is too short to show all of it. The
 * sign-in button makes the home screen the window's root. The other button fades the window to
 * transparent over kFadeMilliseconds, then calls endApp, which stops AirPlay and leaves the event
 * loop.
 */
#include "Lumacap/Screens/Account/LandingViewController.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

#include "Lumacap/Foundation/AirManager.h"
#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/UI/AppArt.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/AppWindow.h"
#include "Lumacap/UI/Storyboard.h"

namespace lumacap {

LandingViewController::LandingViewController(QWidget* parent) : BaseViewController(parent) {
    setObjectName(QStringLiteral("LandingViewController"));
}

void LandingViewController::viewDidLoad() {
    BaseViewController::viewDidLoad();
    setNavigationTitle(QString());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 24, 32, 16);
    layout->setSpacing(10);
    // This stretch and the one after the notice share the spare height, keeping the mark and
    // notice centred above the buttons.
    layout->addStretch(1);
    // The app's mark gives way in a short window: the notice is read whole, never scrolled.
    markView_ = new QWidget(this);
    markView_->setObjectName(QStringLiteral("markView"));
    auto* mark = new QVBoxLayout(markView_);
    mark->setContentsMargins(0, 0, 0, 8);
    mark->setSpacing(10);
    addAppMark(mark, 96, 26);
    layout->addWidget(markView_);

    titleLabel_ = new QLabel(this);
    titleLabel_->setObjectName(QStringLiteral("titleLabel"));
    titleLabel_->setTextFormat(Qt::PlainText);
    titleLabel_->setText(Localized::recordings_attention());
    titleLabel_->setWordWrap(true);
    titleLabel_->setAlignment(Qt::AlignCenter);
    setLook(titleLabel_, "secondary");
    layout->addWidget(titleLabel_);
    layout->addStretch(1);

    signinButton_ = new QPushButton(Localized::landing_btn_sign_in(), this);
    signinButton_->setObjectName(QStringLiteral("signinButton"));
    signinButton_->setMinimumHeight(46);
    setLook(signinButton_, "filled");
    layout->addWidget(signinButton_);
    signupButton_ = new QPushButton(Localized::landing_quit(), this);
    signupButton_->setObjectName(QStringLiteral("signupButton"));
    setLook(signupButton_, "link");
    layout->addWidget(signupButton_);

    connect(signinButton_, &QPushButton::clicked, this, &LandingViewController::signinClicked);
    connect(signupButton_, &QPushButton::clicked, this, &LandingViewController::signupAction);
}

void LandingViewController::resizeEvent(QResizeEvent* event) {
    BaseViewController::resizeEvent(event);
    // A resize can come before viewDidLoad builds the layout; there is nothing to measure then.
    if (!markView_ || !layout()) return;
    // The height the screen needs with the mark shown, whether it is shown now or not.
    const int markHeight = markView_->minimumSizeHint().height() + layout()->spacing();
    // The minimum height leaves out a hidden mark, so its height is added back; without that, a
    // hidden mark would lower the need and be shown again on the next resize.
    const int need = layout()->minimumHeightForWidth(width()) + (markView_->isHidden() ? markHeight : 0);
    markView_->setVisible(height() >= need);
}

void LandingViewController::signinClicked() {
    // Does nothing when the window is not an AppWindow.
    if (auto* window = qobject_cast<AppWindow*>(Application::window()))
        window->setRootViewController(Storyboard::getHomeViewController());
}

void LandingViewController::signupAction() {
    QWidget* window = Application::window();
    if (!window) return;
    // The window owns the animation, and DeleteWhenStopped frees it once it ends.
    auto* fade = new QPropertyAnimation(window, "windowOpacity", window);
    fade->setObjectName(QStringLiteral("landingFade"));
    fade->setDuration(kFadeMilliseconds);
    fade->setEndValue(0.0);
    // The screen may be destroyed during the fade: the connection's context is the window, and the
    // QPointer makes the callback do nothing once the screen is gone.
    QPointer<LandingViewController> self(this);
    connect(fade, &QPropertyAnimation::finished, window, [self] {
        if (self) self->endApp();
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void LandingViewController::endApp() {
    // Nothing records while the landing scene is the root; the receiver may still be held.
    AirManager::sharedInstance().stopAirPlay();
    QCoreApplication::quit();
}

}  // namespace lumacap
