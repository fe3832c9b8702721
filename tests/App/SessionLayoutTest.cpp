// The session screen's running view at twice the scale, in the app's window at its smallest size
// and maximised: the note that no microphone could be opened says its sentence once, whole, and
// clear of the stop button.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <cstdlib>

#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/AppWindow.h"
#include "QtTestPictures.h"
#include "QtTestWait.h"
#include "tests/Screens/SessionTestSupport.h"

namespace {

using lumacap::ParameterType;
using lumacap_test::spinFor;
using lumacap_test::waitUntil;

// A namespace-scope initialiser runs before main creates the application, which reads
// QT_SCALE_FACTOR when it starts; referring to kScaled below keeps the initialiser in use.
const bool kScaled = [] {
    setenv("QT_SCALE_FACTOR", "2", 1);
    return true;
}();

// The recorder's report; comparing the label with it exactly shows the sentence is neither
// repeated nor wrapped in other text.
const QString kNoMicrophone = "No microphone could be opened (No such device), so the sound is silent.";

// `widget`'s place in `window`.
QRect placeIn(QWidget* window, QWidget* widget) { return {widget->mapTo(window, QPoint(0, 0)), widget->size()}; }

TEST(SessionLayout, TheNoMicrophoneNoteIsSaidOnceWholeAndClearOfTheStopButton) {
    ASSERT_TRUE(kScaled);
    ASSERT_DOUBLE_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0);
    lumacap::applyAppStyle(*qApp);
    // The same checks for both session kinds, each with its own fake world and window.
    for (const ParameterType kind : {ParameterType::record, ParameterType::broadcast}) {
        const QString name = kind == ParameterType::record ? "record" : "broadcast";
        SCOPED_TRACE(name.toStdString());
        session_test::FakeWorld world;
        // A signed-in account, so the session screen has a user to start for.
        world.account = std::make_shared<ravo::Account>();
        world.account->id = "42";
        world.account->authentication_token = "token";
        world.account->username = "streamer";
        lumacap::AppWindow window;
        // A plain root under the session screen, so the screen sits on a stack as it does in the
        // app.
        window.setRootViewController(std::make_unique<lumacap::BaseViewController>());
        auto made = std::make_unique<lumacap::BroadcastViewController>(world.services());
        // Watches the screen once ownership moves into the window's stack.
        QPointer<lumacap::BroadcastViewController> screen = made.get();
        made->type = kind;
        made->param->title = "silent";
        window.rootViewController()->pushViewController(std::move(made), false);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Already at its smallest when the note comes, as a person leaves it.
        window.resize(window.minimumSize());

        // The fake receiver's mirroring starts the session: a recording makes a recorder at once,
        // while a broadcast first looks up a server.
        world.receiver->mirroring = true;
        ASSERT_TRUE(waitUntil([&] { return !world.recorders.empty() || !world.lookups.empty(); }));
        // Answering the lookup with a server is what lets the broadcast make its recorder.
        if (kind == ParameterType::broadcast) {
            ravo::Server server;
            server.address = "rlsp://localhost/live";
            world.lookupSuccess(server);
            ASSERT_TRUE(waitUntil([&] { return !world.recorders.empty(); }));
        }
        // The microphone note comes before the recording state, as the recorder reports them.
        world.recorder()->reportMicrophoneUnavailable(kNoMicrophone);
        world.recorder()->report(RVRecorderStateRecording);
        auto* note = screen->findChild<QLabel*>("microphoneLabel");
        auto* stop = screen->findChild<QPushButton*>("stopButton");
        ASSERT_TRUE(note && stop);
        ASSERT_TRUE(waitUntil([&] { return note->isVisible(); }));
        EXPECT_EQ(note->text().toStdString(), kNoMicrophone.toStdString());  // said once

        for (const bool maximised : {false, true}) {
            SCOPED_TRACE(maximised ? "maximised" : "smallest");
            if (maximised) {
                window.showMaximized();
            } else {
                window.showNormal();
                window.resize(window.minimumSize());
            }
            spinFor(150);
            // placeIn maps the label's origin into the window, so both rectangles share one
            // coordinate system.
            const QRect noteAt = placeIn(&window, note);
            EXPECT_FALSE(noteAt.intersects(placeIn(&window, stop)));
            EXPECT_TRUE(window.rect().contains(noteAt));
            // A label shorter than its heightForWidth at its current width would cut its last
            // line.
            EXPECT_GE(note->height(), note->heightForWidth(note->width()));
            // In view whole, not cut by the running view's scrolling edge.
            auto* area = screen->findChild<QScrollArea*>("broadcastView");
            ASSERT_NE(area, nullptr);
            // In viewport coordinates, where a rectangle outside the viewport's own rect is
            // scrolled out or clipped.
            const QRect inView(note->mapTo(area->viewport(), QPoint(0, 0)), note->size());
            EXPECT_TRUE(area->viewport()->rect().contains(inView))
                << inView.x() << "," << inView.y() << " " << inView.width() << "x" << inView.height() << " in "
                << area->viewport()->width() << "x" << area->viewport()->height();
            lumacap_test::savePicture(
                &window, LUMACAP_PICTURE_DIR,
                QStringLiteral("scale2-session-%1-no-microphone%2").arg(name, maximised ? "-maximised" : "-smallest"));
        }
        // Stops the session before this round's window and fake world go out of scope, and spinFor
        // lets the stop's events run first.
        screen->findChild<QPushButton*>("stopButton")->click();
        spinFor(20);
    }
}

}  // namespace
