// The receiver handle's fields, for the control session and the stream servers.
#pragma once

#include "LumacapKit/Receiver/air.h"
#include "LumacapKit/Receiver/air_events.h"
#include "LumacapKit/Receiver/air_net.h"
#include "LumacapKit/Receiver/dnssd.h"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

enum class AirState : int32_t { Running = 1, Stopped = 2 };

struct DnsSdDestroy {
    void operator()(DnsSd* table) const { dnssd_destroy(&table); }
};

struct Air {
    std::atomic<AirState> state{AirState::Running};
    std::unique_ptr<DnsSd, DnsSdDestroy> advertising;
    std::array<uint8_t, 6> mac{};
    std::string name;
    // The offered display; the tablet rule may replace width and height once.
    std::atomic<int32_t> width{0};
    std::atomic<int32_t> height{0};
    int32_t maxFps = 0;

    // The stream servers; created, replaced and dropped by the session thread and air_stop,
    // copied out by the accessors, all under streamsMutex.
    std::mutex streamsMutex;
    std::shared_ptr<AirTunesServer> soundStream;
    std::shared_ptr<AirPlayServer> mirrorStream;
    // Set by air_hold_mirror_streams, under streamsMutex: given to every mirror stream made.
    bool holdMirrorStreams = false;

    // Why the receiver is not advertised; empty while it is (or nobody has looked yet).
    std::mutex advertisingMutex;
    std::string advertisingProblem;

    // Told of every change a watcher looks at; its mirror streams tell it too.
    const std::shared_ptr<AirEvents> events = std::make_shared<AirEvents>();

    // Session thread only.
    std::optional<AirSessionKey> sessionKey;
    std::array<uint8_t, 16> soundIv{};
    std::optional<std::string> senderModel;
    uint32_t peerAddress = 0;  // of the connection being answered, network byte order

    std::thread sessionThread;
    std::atomic<uint16_t> controlPort{0};
    StoppableSocket listenSocket;
    // The accepted control connections; air_stop shuts them down to wake the session thread. The
    // session thread closes one only after taking it out, so a descriptor is never reused under it.
    std::mutex connectionsMutex;
    std::vector<int> connectionFds;

    // The time-synchronisation client: started at most once per session.
    std::thread timingThread;
    uint16_t ownTimingPort = 0;
    uint16_t senderTimingPort = 0;
    StoppableSocket timingSocket;

    int32_t soundMode = 0;
    int32_t decodeFlag = 0;
    AirPrivateKey privateKey{};
    AirPublicKey publicKey{};

    [[nodiscard]] bool running() const { return state.load() == AirState::Running; }
};

// The session thread and the time-synchronisation client.
void air_serve(Air* air);
void air_timing_client(Air* air);
