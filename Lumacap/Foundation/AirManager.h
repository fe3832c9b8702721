// The app's one owner of the mirroring receiver: starts it under the app's name with a stable
// MAC address kept in the user defaults and the receiver key kept beside them, tells whether a
// phone mirrors, lends the handle to the recorder and stops it. The handle is guarded: the
// kit's mirroring watch runs on its own thread while the GUI thread may stop the receiver.
#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "LumacapKit/MirroringWatch.h"

struct Air;

namespace platform {
class UserDefaults;
}

namespace lumacap {

class AirManager {
public:
    static constexpr const char* kMacAddressKey = "MACAddress";

    // The app's instance: the standard user defaults, the key file in their folder, the
    // machine's name.
    static AirManager& sharedInstance();

    AirManager(platform::UserDefaults& defaults, QString keyFilePath, std::function<QString()> deviceName);
    ~AirManager();
    AirManager(const AirManager&) = delete;
    AirManager& operator=(const AirManager&) = delete;

    // Starts a receiver offering width x height at maxFPS (audio 1 keeps the mirrored sound,
    // video 1 decodes the mirrored video). A receiver still held but no longer watched is stopped
    // first; one that is watched belongs to a session and is never replaced under it: the start
    // is refused and that receiver kept. False, with startFailure() saying why, when no new
    // receiver runs (and, unless refused, none is held).
    bool startAirPlay(int32_t width, int32_t height, int32_t maxFPS, int32_t audio, int32_t video);
    // Why the latest start left no receiver running, as one sentence for a person; empty after
    // a start that worked.
    [[nodiscard]] QString startFailure() const;
    // Watches the held receiver with the kit's mirroring watch until stopAirPlay or the next
    // start; `listener` hears its events on the watch's thread, each mirror stream handed over
    // with its start and its loss: the one to record is the one the listener was told of, as
    // later ones may be told before a recorder starts. False, with nothing watched, when no
    // receiver is held.
    bool watchMirroring(MirroringWatch::StreamListener listener);
    // The held receiver, lent: stop its users (the recorder) before stopAirPlay.
    [[nodiscard]] Air* getAir() const;
    // Stops and frees the held receiver; nothing without one.
    void stopAirPlay();
    // A receiver is held, runs, and a phone mirrors to it.
    [[nodiscard]] bool isMirroring() const;

    // The stored MAC address, drawn (bytes 0 to 254) and stored when missing.
    [[nodiscard]] std::array<uint8_t, 6> macAddress();

    // "Lumacap(" + the device's name + ")".
    [[nodiscard]] static QString receiverNameFor(const QString& deviceName);
    // The name of the latest start, empty before the first.
    [[nodiscard]] static QString receiverName();
    // The machine's pretty host name, else its host name.
    [[nodiscard]] static QString deviceName();

private:
    platform::UserDefaults& defaults_;
    const QString keyFilePath_;
    const std::function<QString()> deviceName_;
    std::mutex macMutex_;
    mutable std::mutex airMutex_;
    Air* air_ = nullptr;
    QString startFailure_;
    std::unique_ptr<MirroringWatch> watch_;  // ends before air_ is stopped
};

}  // namespace lumacap
