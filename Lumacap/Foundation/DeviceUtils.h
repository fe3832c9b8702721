// Small questions about the machine (idiom, screen size, orientation, cameras, microphone) and
// one action: a local notification posted at once. Nothing is cached; each asks afresh. The
// questions are asked on the main thread (Qt's screen and device lists live there).
#pragma once

#include <QSizeF>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "Platform/Desktop/DesktopNotifications.h"

namespace lumacap {

struct DeviceUtils {
    // The platform's default notification sound, for notices that have one.
    static QString defaultSoundName() { return platform::kDefaultNotificationSound; }

    // A desktop is neither a tablet nor a phone.
    static bool isPad();
    static bool isPhone();

    // The primary screen's size in device pixels (logical size times its pixel ratio).
    static QSizeF nativeScreenSize();
    static bool isScreenHeight960();
    static bool isScreenHeight1136();
    static bool isScreen750x1334();
    static bool isScreen1242x2208();
    // The same questions of a given size, compared exactly in its current orientation.
    static bool isScreenHeight960(QSizeF native);
    static bool isScreenHeight1136(QSizeF native);
    static bool isScreen750x1334(QSizeF native);
    static bool isScreen1242x2208(QSizeF native);

    // The primary screen is in a landscape orientation (a desktop has no orientation sensor).
    static bool isLandscape();

    static bool hasFrontCamera();
    static bool hasBackCamera();
    // A desktop asks no permission for its cameras: authorised when one exists.
    static bool isCameraAuthorized();

    // Always granted (a desktop has no such permission); the answer comes on the main queue.
    static void requestMicrophonePermission(std::function<void(bool granted)> completion);

    // Posts a notification at once: no sound name means silent; a category gives it that
    // category's actions; the user info comes back with the user's answer. Any thread.
    static void sendLocalNotification(const QString& alertBody, const std::optional<QString>& soundName = std::nullopt,
                                      const std::optional<QString>& category = std::nullopt,
                                      const std::optional<QVariantMap>& userInfo = std::nullopt);
};

}  // namespace lumacap
