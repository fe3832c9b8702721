// The session screen fed by the test peer: the app's receiver, its port once it listens, and the
// phone mirroring the test clip until the screen records. Shared by the session's, the
// broadcast's and the journeys' end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <cstdint>
#include <memory>

#include "Lumacap/Foundation/AirManager.h"
#include "Lumacap/Screens/Session/BroadcastViewController.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "LumacapKit/RVRecorder.h"
#include "LumacapKit/Receiver/air.h"
#include "QtTestWait.h"
#include "tests/Muxer/MediaFixture.h"
#include "tests/Recorder/EndToEndSupport.h"

namespace lumacap_test {

inline constexpr int kSessionPatienceMs = 30000;

// The control port of the app's receiver, once it listens; 0 when it never does.
inline uint16_t receiverPort(int patienceMs = kSessionPatienceMs) {
    uint16_t port = 0;
    spinUntil(
        [&] {
            Air* air = lumacap::AirManager::sharedInstance().getAir();
            port = air ? air_get_control_port(air) : 0;
            return port != 0;
        },
        patienceMs);
    return port;
}

// A session screen pushed over a root screen in a window of its own, as the set-up screens push
// it; the phone mirrors a clip of `frames` pictures at 320x240.
class SessionEndToEndFixture : public ::testing::Test {
protected:
    explicit SessionEndToEndFixture(int frames) : frames_(frames) {}

    void TearDown() override {
        stack.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        lumacap::AirManager::sharedInstance().stopAirPlay();
    }

    void open(std::unique_ptr<lumacap::BroadcastViewController> made) {
        screen = made.get();
        stack = std::make_unique<lumacap::BaseNavigationController>(std::make_unique<Root>());
        stack->resize(420, 720);
        stack->show();
        stack->pushViewController(std::move(made), true);
    }

    // The phone mirrors the clip in real time and stays; the recorder records.
    void mirrorUntilRecording(e2e::Phone& phone) {
        const uint16_t port = receiverPort();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(phone.connect(port, false));
        phone.mirror(receivertest::clip(320, 240, frames_), false);
        ASSERT_TRUE(recording());
    }

    bool recording() {
        return spinUntil([&] { return screen && screen->recorderState() == RVRecorderStateRecording; },
                         kSessionPatienceMs);
    }
    bool atRoot() const { return stack->viewControllers().size() == 1; }

    std::unique_ptr<lumacap::BaseNavigationController> stack;
    QPointer<lumacap::BroadcastViewController> screen;

private:
    class Root : public lumacap::BaseViewController {};
    int frames_;
};

}  // namespace lumacap_test
