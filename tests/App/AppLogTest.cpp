// The app's log: the media kit's own lines (the receiver's, the muxer's) under a category of their
// own, so that Qt's logging rules select or silence them, and nothing on standard output; the
// receiver's control port told for the test peer.
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Lumacap/App/AppDelegate.h"
#include "Lumacap/App/Launch.h"
#include "Lumacap/Foundation/AirManager.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "LumacapKit/Receiver/air.h"
#include "Platform/Core/KitLog.h"
#include "QtLogCapture.h"
#include "tests/Receiver/support.h"
#include "tools/mirror-sender/MirrorSender.h"

namespace {

using Message = testing_support::QtLogCapture::Message;

// The messages of `category` whose text begins with `start`.
std::vector<Message> logged(const std::vector<Message>& messages, const char* category, const QString& start) {
    std::vector<Message> found;
    for (const Message& m : messages)
        if (m.category == QLatin1String(category) && m.text.startsWith(start)) found.push_back(m);
    return found;
}

// The receiver's own line for a SETUP without streams, logged before its answer; false when the
// receiver could not be reached.
bool setUpWithoutStreams(uint16_t port) {
    auto peer = mirror_sender::ControlConnection::open("127.0.0.1", port);
    return peer && peer->sendRaw("SETUP * RTSP/1.0\r\nCSeq: 1\r\n\r\n") && peer->readReply();
}

TEST(AppLog, KitLinesGoThroughTheirCategoryAndTheControlPortIsTold) {
    ASSERT_TRUE(receiver_test::kNoSystemBus);  // no advertising leaves the machine
    struct Case {
        const char* rules;
        bool kitShown;
        uint16_t port = 0;
        bool answered = false;
        std::vector<Message> messages;
    };
    Case cases[] = {
        {"", true},
        {"lumacap.kit=false", false},
    };
    // Standard output is looked at only once the app is gone (the checks' own words go there).
    testing::internal::CaptureStdout();
    std::unique_ptr<lumacap::AppDelegate> delegate = lumacap::launchApp();
    lumacap::AirManager& manager = lumacap::AirManager::sharedInstance();
    for (Case& c : cases) {
        QLoggingCategory::setFilterRules(QString::fromLatin1(c.rules));
        testing_support::QtLogCapture log;
        manager.startAirPlay(1280, 720, 30, 0, 0);
        c.port = air_get_control_port(manager.getAir());
        c.answered = c.port != 0 && setUpWithoutStreams(c.port);
        KIT_LOGE("muxer line %d", 7);  // a line as the muxer writes it
        manager.stopAirPlay();
        c.messages = log.messages();
    }
    QLoggingCategory::setFilterRules(QString());
    delegate.reset();
    platform::setLogSink(nullptr);
    lumacap::setServiceConfiguration(std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        EXPECT_TRUE(c.answered);
        const QString portLine = QStringLiteral("control port: %1").arg(c.port);
        const auto told = logged(c.messages, "lumacap.foundation", portLine);
        EXPECT_EQ(told.size(), 1u);
        for (const Message& m : told) {
            EXPECT_EQ(m.text, portLine);
            EXPECT_EQ(m.type, QtInfoMsg);
        }
        const auto receiverLines = logged(c.messages, "lumacap.kit", "invalid stream type to setup 0");
        const auto muxerLines = logged(c.messages, "lumacap.kit", "[Ravo_iOS[");
        EXPECT_EQ(receiverLines.size(), c.kitShown ? 1u : 0u);
        EXPECT_EQ(std::count_if(muxerLines.begin(), muxerLines.end(),
                                [](const Message& m) { return m.text.endsWith("} muxer line 7"); }),
                  c.kitShown ? 1 : 0);
    }
}

}  // namespace
