// The receiver's owner on a settings file of its own, with the real receiver and the test peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <mutex>
#include <vector>

#include "Lumacap/Foundation/AirManager.h"
#include "LumacapKit/Receiver/air.h"
#include "Platform/Desktop/UserDefaults.h"
#include "tests/Receiver/support.h"
#include "tools/mirror-sender/MirrorSender.h"
#include "tools/mirror-sender/MirrorSenderVideo.h"
#include "Platform/Core/KitLog.h"

namespace {

using lumacap::AirManager;
using receiver_test::eventually;

// Opens a TCP socket to the loopback address on port and tries a blocking connect, which succeeds
// only while something listens there. The socket is closed either way, so a false result means the
// receiver's control socket is gone.
bool acceptsConnections(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// Each test gets a fresh temporary folder for both the settings file and the key file, so a MAC
// address or key drawn in one test is never seen by another.
class Owner : public ::testing::Test {
protected:
    void SetUp() override {
        // The assertion ends SetUp, and with it the test, unless the support code reports that no
        // system bus is reachable.
        ASSERT_TRUE(receiver_test::kNoSystemBus);  // no advertising leaves the machine
        ASSERT_TRUE(dir.isValid());
        // Every log line written during a test is dropped; TearDown passes nullptr to put the
        // default sink back.
        platform::setLogSink([](std::string_view) {});
    }
    void TearDown() override { platform::setLogSink(nullptr); }

    QString settingsFile() const { return dir.filePath("lumacap.conf"); }
    QString keyFile() const { return dir.filePath("receiver.key"); }
    // The device name is captured by value, so the owner can ask for it at any later time. The
    // receiver name is built from it, as the second test checks with the name in parentheses.
    std::unique_ptr<AirManager> manager(platform::UserDefaults& defaults, QString device = "Office Phone") {
        return std::make_unique<AirManager>(defaults, keyFile(), [device] { return device; });
    }
    // Gives 0 when no receiver is held or no control port appears within eventually's wait.
    // Otherwise it reads the port again, because the polling lambda only reports that the port is
    // nonzero.
    uint16_t controlPort(const AirManager& m) {
        Air* air = m.getAir();
        if (!air || !eventually([&] { return air_get_control_port(air) != 0; })) return 0;
        return air_get_control_port(air);
    }

    QTemporaryDir dir;
};

// The six-byte address is drawn once and stored under MACAddress. A later owner on a new defaults
// object over the same file reads the same address back, and no byte may be 255. Erasing the
// domain makes the next owner draw a new address, which a third launch then finds in the file.
TEST_F(Owner, TheMacAddressIsKeptUntilTheDefaultsAreErased) {
    std::array<uint8_t, 6> first{};
    {
        platform::UserDefaults launch1(settingsFile());
        first = manager(launch1)->macAddress();
    }
    platform::UserDefaults launch2(settingsFile());
    EXPECT_EQ(manager(launch2)->macAddress(), first);
    EXPECT_EQ(launch2.dataForKey("MACAddress")->size(), 6);
    for (uint8_t byte : first) EXPECT_LT(byte, 255);

    launch2.removePersistentDomain();
    // The new owner shares launch2, whose domain was just erased, so it has nothing to read and
    // must draw again.
    const std::array<uint8_t, 6> drawn = manager(launch2)->macAddress();
    EXPECT_NE(drawn, first);
    platform::UserDefaults launch3(settingsFile());
    EXPECT_EQ(manager(launch3)->macAddress(), drawn);
}

TEST_F(Owner, NothingHeldUntilStartedAndAfterStopped) {
    platform::UserDefaults defaults(settingsFile());
    auto owner = manager(defaults);
    // Stopping an owner that never started must be harmless and leave nothing held.
    owner->stopAirPlay();
    EXPECT_FALSE(owner->isMirroring());
    EXPECT_EQ(owner->getAir(), nullptr);

    owner->startAirPlay(854, 480, 30, 0, 1);
    ASSERT_NE(owner->getAir(), nullptr);
    EXPECT_EQ(AirManager::receiverName(), "Lumacap(Office Phone)");
    EXPECT_EQ(AirManager::receiverNameFor("My Desk"), "Lumacap(My Desk)");
    EXPECT_FALSE(owner->isMirroring());  // no phone yet
    const uint16_t port = controlPort(*owner);
    ASSERT_NE(port, 0);

    // A second start replaces the receiver: the first one's port is closed.
    owner->startAirPlay(854, 480, 30, 0, 1);
    const uint16_t second = controlPort(*owner);
    ASSERT_NE(second, 0);
    // The replacement listens on a new port and the old one refuses connections, so the first
    // receiver was torn down rather than kept alongside.
    EXPECT_NE(second, port);
    EXPECT_FALSE(acceptsConnections(port));

    // A second stop in a row is allowed; afterwards the second receiver's port is closed too.
    owner->stopAirPlay();
    owner->stopAirPlay();
    EXPECT_EQ(owner->getAir(), nullptr);
    EXPECT_FALSE(owner->isMirroring());
    EXPECT_FALSE(acceptsConnections(second));
}

// A watched receiver belongs to a session: a second start is refused and says why, the receiver
// and its watch stay; once it is stopped, a start works again.
TEST_F(Owner, AWatchedReceiverIsNeverReplaced) {
    platform::UserDefaults defaults(settingsFile());
    auto owner = manager(defaults);
    ASSERT_TRUE(owner->startAirPlay(854, 480, 30, 0, 1));
    const uint16_t port = controlPort(*owner);
    ASSERT_NE(port, 0);
    // Counts ReceiverEnded events, which must stay at 0 because the refused start may not end the
    // watched receiver.
    std::atomic<int> ended{0};
    ASSERT_TRUE(owner->watchMirroring([&](MirroringWatch::Event event, const std::string&, const auto&) {
        if (event == MirroringWatch::Event::ReceiverEnded) ++ended;
    }));

    // The refusal returns false and leaves its sentence in startFailure, while the watched
    // receiver keeps its port and still accepts connections.
    EXPECT_FALSE(owner->startAirPlay(854, 480, 30, 0, 1));
    EXPECT_EQ(owner->startFailure(), "Another session is using the receiver.");
    EXPECT_EQ(controlPort(*owner), port);
    EXPECT_TRUE(acceptsConnections(port));
    EXPECT_EQ(ended.load(), 0);

    // The stop ends the watched receiver, so the next start is no longer refused and clears
    // startFailure.
    owner->stopAirPlay();
    EXPECT_TRUE(owner->startAirPlay(854, 480, 30, 0, 1));
    EXPECT_TRUE(owner->startFailure().isEmpty());
    EXPECT_NE(controlPort(*owner), 0);
    owner->stopAirPlay();
}

// One thread polls isMirroring without pause while two others start and stop ten times each, in no
// set order. Whatever order they ran in, the final stop on the test thread must leave no receiver,
// and no call may hang.
TEST_F(Owner, MirroringIsPolledWhileOtherThreadsStartAndStop) {
    platform::UserDefaults defaults(settingsFile());
    auto owner = manager(defaults);
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done.load()) (void)owner->isMirroring();
    });
    std::thread starter([&] {
        for (int i = 0; i < 10; ++i) owner->startAirPlay(854, 480, 30, 0, 0);
    });
    std::thread stopper([&] {
        for (int i = 0; i < 10; ++i) owner->stopAirPlay();
    });
    starter.join();
    stopper.join();
    owner->stopAirPlay();
    done = true;
    watch.join();
    EXPECT_EQ(owner->getAir(), nullptr);
}

// A sender from the mirror tool opens a session on the control port and streams a 60-frame 320x240
// clip at 30 frames per second from its own thread. Once isMirroring turns true, stopping must
// make it false at once, even while that thread may still be sending.
TEST_F(Owner, APhoneMirroringToTheStartedReceiver) {
    platform::UserDefaults defaults(settingsFile());
    auto owner = manager(defaults);
    owner->startAirPlay(1280, 720, 30, 0, 0);
    const uint16_t port = controlPort(*owner);
    ASSERT_NE(port, 0);

    std::string error;
    auto session = mirror_sender::openMirrorSession({"127.0.0.1", port, {}}, "Lumacap,1", 77, &error);
    ASSERT_TRUE(session) << error;
    auto sender =
        mirror_sender::VideoStreamSender::connect("127.0.0.1", uint16_t(session->mirror.dataPort), session->keys());
    ASSERT_TRUE(sender);
    auto clip = mirror_sender::makeH264Clip({.width = 320, .height = 240, .frames = 60, .fps = 30}, &error);
    ASSERT_TRUE(clip) << error;
    // The result of streamClip is ignored because the receiver is stopped while the clip plays;
    // the thread is joined only after the stop.
    std::thread phone([&] { (void)sender->streamClip(*clip, 1000000, true); });

    EXPECT_TRUE(eventually([&] { return owner->isMirroring(); }));
    owner->stopAirPlay();
    EXPECT_FALSE(owner->isMirroring());
    phone.join();
}

// A start that leaves no receiver says why, in a sentence the session screen shows.
TEST_F(Owner, AStartThatFailsSaysWhy) {
    platform::UserDefaults defaults(settingsFile());
    // One failing start: the key path given to the owner, the path the failure sentence must
    // contain, and a phrase it must contain.
    struct Row {
        const char* what;
        QString keyPath;
        QString names;  // the file or folder the sentence names
        const char* says;
    };
    // A folder named like a key file, so that reading it as a file fails.
    ASSERT_TRUE(QDir(dir.path()).mkpath("folder.key"));
    const Row rows[] = {
        {"the key file is a folder", dir.filePath("folder.key"), dir.filePath("folder.key"), "cannot be read"},
        {"the key's folder is missing", dir.filePath("missing/receiver.key"), dir.filePath("missing"),
         "does not exist"},
    };
    for (const Row& row : rows) {
        // Each row gets its own owner over the shared defaults. The start must leave no receiver,
        // its sentence must name the path and the phrase, and watchMirroring must refuse because
        // there is nothing to watch.
        AirManager owner(defaults, row.keyPath, [] { return QStringLiteral("Phone"); });
        owner.startAirPlay(1280, 720, 30, 0, 0);
        EXPECT_EQ(owner.getAir(), nullptr) << row.what;
        EXPECT_TRUE(owner.startFailure().contains(row.names)) << owner.startFailure().toStdString();
        EXPECT_TRUE(owner.startFailure().contains(QLatin1String(row.says))) << owner.startFailure().toStdString();
        EXPECT_FALSE(owner.watchMirroring([](MirroringWatch::Event, const std::string&, const auto&) {})) << row.what;
    }
}

// The kit's watch of the held receiver: no DNS-SD here, so "not advertised" with its reason, then
// the phone's mirroring and its end as they happen, both with the stream they tell of; nothing
// after the stop.
TEST_F(Owner, TheWatchTellsWhatBecomesOfTheReceiver) {
    platform::UserDefaults defaults(settingsFile());
    auto owner = manager(defaults);
    owner->startAirPlay(1280, 720, 30, 0, 0);
    EXPECT_TRUE(owner->startFailure().isEmpty());
    std::mutex mutex;
    // Events and their reasons arrive from the receiver's threads, so every access to told and
    // streams holds the mutex.
    std::vector<std::pair<MirroringWatch::Event, std::string>> told;
    std::vector<std::shared_ptr<AirPlayServer>> streams;  // handed over with each event
    // Reports, under the lock, whether any recorded event matches the one asked for.
    auto saw = [&](MirroringWatch::Event event) {
        std::lock_guard lock(mutex);
        return std::ranges::any_of(told, [&](const auto& e) { return e.first == event; });
    };
    ASSERT_TRUE(owner->watchMirroring(
        [&](MirroringWatch::Event event, const std::string& reason, const std::shared_ptr<AirPlayServer>& stream) {
            std::lock_guard lock(mutex);
            told.emplace_back(event, reason);
            streams.push_back(stream);
        }));
    // With no system bus the first event is NotAdvertised, and its reason must contain the quoted
    // phrase.
    ASSERT_TRUE(eventually([&] { return saw(MirroringWatch::Event::NotAdvertised); }));
    EXPECT_NE(told.front().second.find("will not find it by name"), std::string::npos) << told.front().second;

    const uint16_t port = controlPort(*owner);
    std::string error;
    auto session = mirror_sender::openMirrorSession({"127.0.0.1", port, {}}, "Lumacap,1", 78, &error);
    ASSERT_TRUE(session) << error;
    auto sender =
        mirror_sender::VideoStreamSender::connect("127.0.0.1", uint16_t(session->mirror.dataPort), session->keys());
    ASSERT_TRUE(sender);
    auto clip = mirror_sender::makeH264Clip({.width = 320, .height = 240, .frames = 10, .fps = 30}, &error);
    ASSERT_TRUE(clip) << error;
    // The clip is sent to its end on the test thread before MirroringStarted is awaited. Closing
    // the sender and tearing down the session must then produce MirroringLost.
    ASSERT_TRUE(sender->streamClip(*clip, 1000000, false));
    EXPECT_TRUE(eventually([&] { return saw(MirroringWatch::Event::MirroringStarted); }));
    sender->close();
    ASSERT_TRUE(session->teardown());
    EXPECT_TRUE(eventually([&] { return saw(MirroringWatch::Event::MirroringLost); }));
    // After the stop the list must hold exactly these three events, so stopping the receiver told
    // the watch nothing more.
    owner->stopAirPlay();
    std::lock_guard lock(mutex);
    const std::vector<MirroringWatch::Event> order = [&] {
        std::vector<MirroringWatch::Event> events;
        for (const auto& e : told) events.push_back(e.first);
        return events;
    }();
    ASSERT_EQ(order, (std::vector<MirroringWatch::Event>{MirroringWatch::Event::NotAdvertised,
                                                         MirroringWatch::Event::MirroringStarted,
                                                         MirroringWatch::Event::MirroringLost}));
    // The stream the phone mirrored, the same with its start and its end.
    EXPECT_EQ(streams[0], nullptr);
    // NotAdvertised carries no stream, while both mirroring events hand over the same shared
    // stream.
    EXPECT_NE(streams[1], nullptr);
    EXPECT_EQ(streams[2], streams[1]);
}

}  // namespace
