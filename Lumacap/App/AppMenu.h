// The window's menu bar: the desktop's road to every scene of the app. Go (home, the set-up
// screens, the recordings, the mirroring guide, about), Account (the sign-in scenes, the
// landing scene, signing out while signed in) and Quit. Each item makes its screen through the
// screen factory, as the screens themselves do, and puts it where they would.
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

private:
    explicit AppMenu(AppWindow* window);
    void push(std::unique_ptr<ViewController> screen);
    void updateAccountItems();

    QPointer<AppWindow> window_;
    QAction* signOut_ = nullptr;
};

}  // namespace lumacap
