/*
 * Answers each question from Qt's current primary screen or media-device lists at call time. On
 * the desktop, isPad and isPhone always answer false and the microphone is always granted. Both
 * the permission answer and notifications posted from other threads go through the main queue, so
 * callbacks and the shared notifier run on the GUI thread.
 */
#include "Lumacap/Foundation/DeviceUtils.h"

#include <QAudioDevice>
#include <QCameraDevice>
#include <QFile>
#include <QGuiApplication>
#include <QMediaDevices>
#include <QScreen>
#include <algorithm>

#include "Platform/Core/Dispatch.h"

namespace lumacap {

namespace {

// True when any listed camera reports that position; cameras reporting an unspecified position
// never match.
bool someCameraFaces(QCameraDevice::Position position) {
    const QList<QCameraDevice> cameras = QMediaDevices::videoInputs();
    return std::any_of(cameras.begin(), cameras.end(),
                       [&](const QCameraDevice& c) { return c.position() == position; });
}

}  // namespace

bool DeviceUtils::isPad() { return false; }

bool DeviceUtils::isPhone() { return false; }

QSizeF DeviceUtils::nativeScreenSize() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return {};
    // Logical size times pixel ratio: 1280x720 at ratio 2 gives 2560x1440. With no primary screen
    // the size is empty, so none of the screen questions match.
    return QSizeF(screen->size()) * screen->devicePixelRatio();
}

// An exact floating comparison: a logical height of 768 at ratio 1.25 gives 960 and matches.
bool DeviceUtils::isScreenHeight960(QSizeF native) { return native.height() == 960; }
bool DeviceUtils::isScreenHeight1136(QSizeF native) { return native.height() == 1136; }
// Width and height are compared as given, so a rotated 1334x750 does not match.
bool DeviceUtils::isScreen750x1334(QSizeF native) { return native == QSizeF(750, 1334); }
bool DeviceUtils::isScreen1242x2208(QSizeF native) { return native == QSizeF(1242, 2208); }
bool DeviceUtils::isScreenHeight960() { return isScreenHeight960(nativeScreenSize()); }
bool DeviceUtils::isScreenHeight1136() { return isScreenHeight1136(nativeScreenSize()); }
bool DeviceUtils::isScreen750x1334() { return isScreen750x1334(nativeScreenSize()); }
bool DeviceUtils::isScreen1242x2208() { return isScreen1242x2208(nativeScreenSize()); }

bool DeviceUtils::isLandscape() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return false;
    const Qt::ScreenOrientation o = screen->orientation();
    // Any portrait orientation answers false.
    return o == Qt::LandscapeOrientation || o == Qt::InvertedLandscapeOrientation;
}

bool DeviceUtils::hasFrontCamera() { return someCameraFaces(QCameraDevice::FrontFace); }

bool DeviceUtils::hasBackCamera() { return someCameraFaces(QCameraDevice::BackFace); }

// Any listed video input counts as authorised; none means not authorised.
bool DeviceUtils::isCameraAuthorized() { return !QMediaDevices::videoInputs().isEmpty(); }

void DeviceUtils::requestMicrophonePermission(std::function<void(bool)> completion) {
    // A desktop asks no permission for its sound inputs: granted. A machine without any still
    // records, with silence in place of the microphone. Answered on the main queue.
    platform::MainQueue::post([completion = std::move(completion)] {
        // A null completion is skipped.
        if (completion) completion(true);
    });
}

void DeviceUtils::sendLocalNotification(const QString& alertBody, const std::optional<QString>& soundName,
                                        const std::optional<QString>& category,
                                        const std::optional<QVariantMap>& userInfo) {
    // Built once before the thread check, so both paths post the same notification.
    const platform::LocalNotification notification{alertBody, soundName, category, userInfo};
    // On the main thread it is posted at once; from elsewhere a copy is queued to the main thread.
    if (platform::MainQueue::isMainThread()) {
        platform::DesktopNotifications::shared().post(notification);
        return;
    }
    // The shared notifier lives on the main thread, where it is made.
    platform::MainQueue::post([notification] { platform::DesktopNotifications::shared().post(notification); });
}

}  // namespace lumacap
