// The session screen fed by the test peer: the app's receiver, its port once it listens, and the
// phone mirroring the test clip until the screen records. Shared by the session's, the
// broadcast's and the journeys' end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdint>

#include "Lumacap/Foundation/AirManager.h"
#include "LumacapKit/RVRecorder.h"
#include "LumacapKit/Receiver/air.h"
#include "QtTestWait.h"
#include "SessionStack.h"
#include "tests/Muxer/MediaFixture.h"
#include "tests/Recorder/EndToEndSupport.h"

namespace lumacap_test {

inline constexpr int kSessionPatienceMs = 30000;

// The control port of the app's receiver, once it listens; 0 when it never does.
inline uint16_t receiverPort(int patienceMs = kSessionPatienceMs)
{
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

// The app's session screen pushed as the set-up screens push it; the phone mirrors a clip of
// `frames` pictures at 320x240.
class SessionEndToEndFixture : public SessionStackFixture {
protected:
    static constexpr int kPatienceMs = kSessionPatienceMs;

    explicit SessionEndToEndFixture(int frames) : frames_(frames) {}

    void TearDown() override
    {
        stack.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        lumacap::AirManager::sharedInstance().stopAirPlay();
    }

    // The phone connects to the app's receiver and mirrors the clip in real time, leaving at its
    // end when `leave`.
    void startMirroring(e2e::Phone& phone, bool leave = false)
    {
        const uint16_t port = receiverPort();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(phone.connect(port, false));
        phone.mirror(receivertest::clip(320, 240, frames_), leave);
    }

    // The phone mirrors; the recorder records.
    void mirrorUntilRecording(e2e::Phone& phone, bool leave = false)
    {
        ASSERT_NO_FATAL_FAILURE(startMirroring(phone, leave));
        ASSERT_TRUE(recording());
    }

    bool recording()
    {
        return spinUntil([&] { return screen && screen->recorderState() == RVRecorderStateRecording; },
                         kSessionPatienceMs);
    }

private:
    int frames_;
};

}  // namespace lumacap_test
