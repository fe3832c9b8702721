// What the running view of a broadcast needs beyond the recording road: the chat's services,
// analytics with parameters, the desktop's handler of the viewer app's links, the switches'
// images and the chat link.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>

#include "Lumacap/Foundation/Analytics.h"
#include "Lumacap/Screens/Session/ChatNotifications.h"

class QAbstractButton;

namespace lumacap {

struct BroadcastServices {
    ChatServices chat;
    std::function<void(const QString& event, const AnalyticsParameters& parameters)> analyticsTrack;
    // Whether an installed application takes links of this scheme (the viewer app).
    std::function<bool(const QString& scheme)> hasSchemeHandler;

    [[nodiscard]] static BroadcastServices standard();
};

// The images of the three switches, by their state.
[[nodiscard]] QString messageImageName(bool messagesOn);
[[nodiscard]] QString privacyImageName(bool disablePrivacy);
[[nodiscard]] QString muteImageName(bool disableMute);
// The bundle image of that name on the button.
void setButtonImage(QAbstractButton* button, const QString& imageName);

// The viewer app's chat with the user: "ravo://chat?user_id=<id>"; none without an id.
[[nodiscard]] QUrl chatURL(const QString& accountId);

// A desktop entry of the applications folders lists "x-scheme-handler/<scheme>", or a
// mimeapps.list names a handler for it.
[[nodiscard]] bool desktopHasSchemeHandler(const QString& scheme);

}  // namespace lumacap
