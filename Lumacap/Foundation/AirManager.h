// The app's one owner of the mirroring receiver: starts it under the app's name with a stable
// MAC address kept in the user defaults and the receiver key kept beside them, tells whether a
// phone mirrors, lends the handle to the recorder and stops it. The handle is guarded: the
// session's watch polls isMirroring from its own thread while a stop may free the handle.
#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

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
    // video 1 decodes the mirrored video). A receiver still held is stopped first. When the
    // receiver cannot start, none is held and the reason is logged.
    void startAirPlay(int32_t width, int32_t height, int32_t maxFPS, int32_t audio, int32_t video);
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
};

}  // namespace lumacap
