// The application delegate: configures the service client once and restores the signed-in user
// when it is made, runs the launch (crash reports, analytics, the chat notification actions, the
// window and its first screen), and turns the answer to a chat notification into a Msg for the
// session screen's messageDelegate. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "Lumacap/Foundation/AppDelegateBase.h"
#include "Lumacap/UI/AppWindow.h"

namespace lumacap {

class AppDelegate : public QObject, public AppDelegateBase {
    Q_OBJECT

public:
    // Registers itself as the application's delegate for its lifetime.
    AppDelegate();
    ~AppDelegate() override;

    // The launch; always true.
    bool didFinishLaunchingWithOptions();

    // The user's answer to a notification: `identifier` is the action, `userInfo` what the
    // notification carried, `typedText` a reply's text. `completion` runs once, whatever happens.
    void handleActionWithIdentifier(const std::optional<QString>& identifier,
                                    const std::optional<QVariantMap>& userInfo, const std::optional<QString>& typedText,
                                    const std::function<void()>& completion);

    // Opening the app through an address changes nothing, and says so: no address is handled,
    // so the answer is always false.
    bool openURL(const QUrl& url);

    [[nodiscard]] QWidget* window() const override { return window_.get(); }
    [[nodiscard]] AppWindow* appWindow() const { return window_.get(); }

private:
    void initNotification();
    // The signed-in user on the shared account client, once the key ring has given the secrets.
    void restoreUser();
    // The first screen by the stored token (the sign-in screen while the service is not
    // configured), once the secrets are in: unless the user has gone elsewhere meanwhile.
    void secretsLoaded();
    // Once the launch's read is done: a stored sign-in the key ring did not give back, or a
    // sign-in that can last this run only, told once in the window.
    void tellKeyRing();

    std::unique_ptr<AppWindow> window_;
    QPointer<QWidget> waitingScreen_;
    bool userRestored_ = false;
    bool toldKeyRing_ = false;
    bool toldMemoryOnly_ = false;
};

}  // namespace lumacap
