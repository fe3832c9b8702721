// What the app's services and screens know of the application delegate. The app shell's
// AppDelegate derives from this and registers itself with Application::setAppDelegate.
#pragma once

#include <QString>
#include <functional>

#include "RavoAPI/Models.h"

class QWidget;

namespace lumacap {

class AppDelegateBase {
public:
    static constexpr const char* API_USER_AGENT = "Ravonet/Lumacap/";
    static constexpr const char* LOCAL_NOTIFICATION_CATEGORY_REPLY = "identifier_reply";
    static constexpr const char* LOCAL_NOTIFICATION_CATEGORY_MUTE = "identifier_mute";
    static constexpr const char* LOCAL_NOTIFICATION_USERINFO_KEY_USERNAME = "userinfo_username";
    static constexpr const char* LOCAL_NOTIFICATION_USERINFO_KEY_USER_ID = "userinfo_user_id";
    static constexpr const char* TEXT_ACTION = "TEXT_ACTION";
    static constexpr const char* MUTE_ACTION = "MUTE_ACTION";

    // From the service configuration; empty without one.
    [[nodiscard]] static QString API_BASE_URL();
    [[nodiscard]] static QString API_KEY();
    [[nodiscard]] static QString API_SECRET();
    [[nodiscard]] static QString API_ACCEPT();
    [[nodiscard]] static QString GA_ID();

    virtual ~AppDelegateBase() = default;

    // The main window, none before the launch has made it.
    [[nodiscard]] virtual QWidget* window() const = 0;

    // Receives the answers to chat notifications; set by the session screen, cleared with {}.
    std::function<void(const ravo::Msg&)> messageDelegate;
};

}  // namespace lumacap
