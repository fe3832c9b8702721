// What the journeys share: the world set up before the application exists (the web engine, the
// player's back end, no system bus), finding what the window shows, clicks and pictures.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <cstdlib>
#include <unistd.h>

#include "Lumacap/App/AppDelegate.h"
#include "Lumacap/UI/AppWindow.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "Platform/Desktop/MediaBackend.h"
#include "QtTestPictures.h"
#include "QtTestWait.h"
#include "SessionEndToEnd.h"

namespace journey {

inline constexpr int kPatienceMs = lumacap_test::kSessionPatienceMs;

// Before the application exists, as the program's entry does it: the engine shares GL contexts
// and runs without its sandbox as root (as CI does) and without a GPU; the player's back end;
// no system bus.
inline bool prepareWorld() {
    static const bool ready = [] {
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
        setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
        platform::chooseMediaBackend();
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        return true;
    }();
    return ready;
}

// Layouts settle on the event loop's turns: a few of them before the picture.
inline void picture(QWidget* what, const char* step) {
    lumacap_test::spinFor(100);
    lumacap_test::savePicture(what, LUMACAP_PICTURE_DIR, QString::fromLatin1(step));
}

inline lumacap::ViewController* top(lumacap::AppDelegate& delegate) {
    lumacap::BaseNavigationController* root = delegate.appWindow()->rootViewController();
    return root ? root->topViewController() : nullptr;
}

// The screen of that class on top of the window, once it is.
template <class T>
T* waitForTop(lumacap::AppDelegate& delegate) {
    T* screen = nullptr;
    lumacap_test::waitUntil([&] { return (screen = qobject_cast<T*>(top(delegate))) != nullptr; }, kPatienceMs);
    return screen;
}

// The visible message box of the window or of a screen, once it shows.
inline QMessageBox* shownBox() {
    QMessageBox* shown = nullptr;
    lumacap_test::waitUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) shown = box;
        if (!shown)
            for (QWidget* w : QApplication::topLevelWidgets())
                for (QMessageBox* box : w->findChildren<QMessageBox*>())
                    if (box->isVisible()) shown = box;
        return shown != nullptr;
    });
    return shown;
}

// The control port of the app's receiver, once it listens; 0 when it never does.
using lumacap_test::receiverPort;

inline void click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
}

inline void clickAction(QMessageBox* box, int action) {
    ASSERT_NE(box, nullptr);
    click(box->findChild<QAbstractButton*>(QStringLiteral("alertAction%1").arg(action)));
}

}  // namespace journey
