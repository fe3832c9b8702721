// The sound half of the test sender: sets up a mirrored-sound stream and sends RTP datagrams
// whose payloads are encrypted as the receiver expects (AES-128-CBC over the whole 16-byte blocks
// with a fresh IV per datagram, the tail in the clear).
//
// No AAC-ELD encoder exists on this platform, so the payloads it offers are frames that decode to
// silence (all zero bytes) and garbage; real sound cannot be made here.
#pragma once

#include "tools/mirror-sender/MirrorSender.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mirror_sender {

inline constexpr size_t kRtpHeaderSize = 12;
// An AAC-ELD payload of this many zero bytes decodes to one frame of silence.
inline constexpr size_t kSilentFrameSize = 100;

// An RTP header (version 2, payload type 96) with the sequence number, a time stamp of 480
// samples per frame and a fixed source id.
[[nodiscard]] std::array<uint8_t, kRtpHeaderSize> rtpHeader(uint16_t sequence);

// The payload as sent: whole blocks encrypted with AES-128-CBC from `iv`, the tail as it is.
[[nodiscard]] std::vector<uint8_t> encryptPayload(std::span<const uint8_t> payload, const AirSessionKey& key,
                                                  const std::array<uint8_t, 16>& iv);

// Sends datagrams to a sound stream's two ports, from `sourceAddress` (any local address when
// empty).
class SoundSender {
public:
    [[nodiscard]] static std::optional<SoundSender> open(const std::string& host, uint16_t dataPort,
                                                         uint16_t controlPort, const AirSessionKey& key,
                                                         const std::array<uint8_t, 16>& iv,
                                                         const std::string& sourceAddress = {});

    // One RTP datagram with the payload encrypted.
    [[nodiscard]] bool sendFrame(uint16_t sequence, std::span<const uint8_t> payload) const;
    // Bytes as they are, to the data or the control port.
    [[nodiscard]] bool sendData(std::span<const uint8_t> datagram) const;
    [[nodiscard]] bool sendControl(std::span<const uint8_t> datagram) const;

private:
    [[nodiscard]] bool sendTo(uint16_t port, std::span<const uint8_t> datagram) const;
    UniqueFd socket_;
    std::string host_;
    uint16_t dataPort_ = 0;
    uint16_t controlPort_ = 0;
    AirSessionKey key_{};
    std::array<uint8_t, 16> iv_{};
};

// A control connection with a mirrored-sound stream set up: GET /info, SETUP with a freshly
// wrapped session key and eiv, SETUP of stream type 96.
struct SoundSession {
    std::string host;
    ControlConnection control;
    AirSessionKey sessionKey{};
    std::array<uint8_t, 16> eiv{};
    StreamPorts ports;

    // Sets the stream up again (a replacing SETUP); false when the receiver refused.
    [[nodiscard]] bool setupStream(std::string* error = nullptr);
    [[nodiscard]] std::optional<SoundSender> sender(const std::string& sourceAddress = {}) const;
    [[nodiscard]] bool teardown();
};
[[nodiscard]] std::optional<SoundSession> openSoundSession(const Endpoint& receiver, std::string* error);

// Sets up a sound stream, sends `frames` silent frames and tears it down.
[[nodiscard]] bool runSoundDialogue(const Endpoint& receiver, int frames, std::string* error);

}  // namespace mirror_sender
