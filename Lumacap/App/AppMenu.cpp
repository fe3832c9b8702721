#include "Lumacap/App/AppMenu.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Screens/Home/AboutViewController.h"
#include "Lumacap/Screens/Session/BroadcastViewController.h"
#include "Lumacap/UI/AlertController.h"
#include "Lumacap/UI/AppWindow.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "Lumacap/UI/Storyboard.h"

namespace lumacap {

namespace {

QAction* addItem(QMenu* menu, const char* objectName, const QString& text, AppMenu* menuOwner, void (AppMenu::*slot)(),
                 const QKeySequence& shortcut = {}) {
    QAction* action = menu->addAction(text);
    action->setObjectName(QString::fromLatin1(objectName));
    if (!shortcut.isEmpty()) action->setShortcut(shortcut);
    QObject::connect(action, &QAction::triggered, menuOwner, [menuOwner, slot] { menuOwner->leaveSessionThen(slot); });
    return action;
}

// The session screen on the window's stack whose session has not ended; one at most, as every
// road to a second goes through the question.
BroadcastViewController* runningSession(AppWindow* window) {
    BaseNavigationController* navigation = window ? window->rootViewController() : nullptr;
    if (!navigation) return nullptr;
    for (ViewController* screen : navigation->viewControllers())
        if (auto* session = qobject_cast<BroadcastViewController*>(screen); session && session->sessionRunning())
            return session;
    return nullptr;
}

}  // namespace

AppMenu* AppMenu::install(AppWindow* window) { return new AppMenu(window); }

AppMenu::AppMenu(AppWindow* window) : QObject(window), window_(window) {
    QMenuBar* bar = window->menuBar();
    bar->setObjectName(QStringLiteral("menuBar"));
    // The window's own bar, also where the desktop would take it into a global one: the
    // shortcuts live on the window.
    bar->setNativeMenuBar(false);

    QMenu* go = bar->addMenu(Localized::menu_go());
    go->setObjectName(QStringLiteral("goMenu"));
    addItem(go, "homeAction", Localized::menu_home(), this, &AppMenu::showHome);
    addItem(go, "recordAction", Localized::menu_record(), this, &AppMenu::showRecord,
            QKeySequence(Qt::CTRL | Qt::Key_R));
    addItem(go, "broadcastAction", Localized::menu_broadcast(), this, &AppMenu::showBroadcast);
    addItem(go, "recordingsAction", Localized::menu_recordings(), this, &AppMenu::showRecordings);
    addItem(go, "guideAction", Localized::menu_guide(), this, &AppMenu::showGuide);
    go->addSeparator();
    addItem(go, "aboutAction", Localized::menu_about(), this, &AppMenu::showAbout);

    QMenu* account = bar->addMenu(Localized::menu_account());
    account->setObjectName(QStringLiteral("accountMenu"));
    addItem(account, "webLoginAction", Localized::menu_web_login(), this, &AppMenu::showWebLogin);
    addItem(account, "loginAction", Localized::menu_login(), this, &AppMenu::showLogin);
    addItem(account, "signupAction", Localized::menu_signup(), this, &AppMenu::showSignup);
    addItem(account, "landingAction", Localized::menu_landing(), this, &AppMenu::showLanding);
    account->addSeparator();
    signOut_ = addItem(account, "signOutAction", Localized::menu_sign_out(), this, &AppMenu::signOut);
    // Whether someone is signed in is asked each time the menu opens (not before: the key
    // ring may still be read).
    connect(account, &QMenu::aboutToShow, this, &AppMenu::updateAccountItems);
    signOut_->setVisible(false);

    QAction* quitAction = bar->addAction(Localized::menu_quit());
    quitAction->setObjectName(QStringLiteral("quitAction"));
    quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quitAction->setShortcutContext(Qt::ApplicationShortcut);
    // A menu bar's own action is not reached by its shortcut unless a widget holds it.
    window->addAction(quitAction);
    connect(quitAction, &QAction::triggered, this, &AppMenu::quit);
}

void AppMenu::leaveSessionThen(void (AppMenu::*item)()) {
    QPointer<BroadcastViewController> session = runningSession(window_);
    if (!session) {
        (this->*item)();
        return;
    }
    QPointer<AppMenu> self(this);
    QMessageBox* box =
        AlertController::present(session, session->leaveQuestion(), {},
                                 {AlertAction{Localized::session_leave_stop(), AlertAction::Style::Destructive,
                                              [self, session, item](const AlertAction&) {
                                                  if (!session) return;
                                                  session->stopSession([self, item] {
                                                      if (self) (self.data()->*item)();
                                                  });
                                              }},
                                  AlertAction{Localized::session_leave_stay(), AlertAction::Style::Cancel, {}}});
    box->setObjectName(QStringLiteral("leaveSession"));
}

void AppMenu::updateAccountItems() { signOut_->setVisible(AccountStore::hasToken()); }

void AppMenu::push(std::unique_ptr<ViewController> screen) {
    if (!window_) return;
    if (BaseNavigationController* navigation = window_->rootViewController())
        navigation->pushViewController(std::move(screen), true);
    else
        window_->setRootViewController(std::move(screen));
}

// The home menu is a root, as the landing scene makes it.
void AppMenu::showHome() {
    if (window_) window_->setRootViewController(Storyboard::getHomeViewController());
}

void AppMenu::showRecord() { push(Storyboard::getRecordParamViewController()); }

// As the home menu's broadcast row: without an account the sign-in comes first.
void AppMenu::showBroadcast() {
    push(AccountStore::hasToken() ? Storyboard::getBroadcastParamViewController()
                                  : Storyboard::instantiate(Scene::WebLogin));
}

void AppMenu::showRecordings() { push(Storyboard::getRecordingsViewController()); }

void AppMenu::showGuide() { push(Storyboard::getGuideViewController()); }

void AppMenu::showAbout() { push(Storyboard::getAboutViewController()); }

void AppMenu::showWebLogin() { push(Storyboard::instantiate(Scene::WebLogin)); }

void AppMenu::showLogin() { push(Storyboard::getLoginViewController()); }

void AppMenu::showSignup() { push(Storyboard::getSignupViewController()); }

// The welcome scene stands alone: its sign-in makes the home menu the root.
void AppMenu::showLanding() {
    if (window_) window_->setRootViewController(Storyboard::getLandingViewController());
}

void AppMenu::signOut() {
    if (AccountStore::hasToken()) AboutViewController::signOut();
}

// Quitting runs the application's own end: a session under way finishes its movie first.
void AppMenu::quit() { QCoreApplication::quit(); }

}  // namespace lumacap
