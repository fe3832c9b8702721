// The window's menu bar: the desktop's road to every scene of the app. Go (home, the set-up
// screens, the recordings, the mirroring guide, about), Account (the sign-in scenes, the
// landing scene, signing out while signed in) and Quit. Each item makes its screen through the
// screen factory, as the screens themselves do, and puts it where they would. While a session
// runs, an item that would cover or replace its screen asks first: stop it and go on, or stay.
#pragma once

#include <QObject>
#include <QPointer>

class QAction;
class QMenu;

namespace lumacap {

class AppWindow;
class ViewController;

class AppMenu : public QObject {
    Q_OBJECT

public:
    // Builds the menu bar of `window`; the menu lives as long as the window.
    static AppMenu* install(AppWindow* window);

    [[nodiscard]] QAction* signOutAction() const { return signOut_; }

    // The items' work, also for callers without a menu.
    void showHome();
    void showRecord();
    void showBroadcast();
    void showRecordings();
    void showGuide();
    void showAbout();
    void showWebLogin();
    void showLogin();
    void showSignup();
    void showLanding();
    void signOut();
    static void quit();

    // Runs `item` at once when no session runs; else asks whether to stop the session first, and
    // runs it once the session has ended. Every item of the menu but Quit comes here.
    void leaveSessionThen(void (AppMenu::*item)());

private:
    explicit AppMenu(AppWindow* window);
    void push(std::unique_ptr<ViewController> screen);
    void updateAccountItems();

    QPointer<AppWindow> window_;
    QAction* signOut_ = nullptr;
};

}  // namespace lumacap
