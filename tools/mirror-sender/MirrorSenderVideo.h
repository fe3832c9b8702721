// The video half of the test sender: H.264 made at run time by libx264, a mirror session on the
// control connection, and the data connection that carries the avcC record and the encrypted
// length-prefixed frames behind 128-byte headers.
#pragma once

#include "tools/mirror-sender/MirrorSender.h"
#include "tools/mirror-sender/MirrorSenderSound.h"

#include "LumacapKit/Receiver/airplay.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace mirror_sender {

struct ClipOptions {
    int width = 640;
    int height = 360;
    int frames = 30;
    int fps = 30;
    int keyInterval = 10;
    int64_t bitRate = 0;  // bit/s; 0: constant quality
    int seed = 0;         // shifts the generated picture, so two clips of one size differ
};

struct H264Frame {
    std::vector<uint8_t> units;  // NAL units behind 4-byte big-endian lengths
    bool key = false;
};

// Encoded pictures of a moving test pattern and the avcC record that describes them.
struct H264Clip {
    int width = 0, height = 0, fps = 0;
    std::vector<uint8_t> avcC;
    std::vector<H264Frame> frames;
};
[[nodiscard]] std::optional<H264Clip> makeH264Clip(const ClipOptions& clipOptions, std::string* error = nullptr);

// The header of one stream packet: size, type and the NTP time stamp of `timeUs`, chosen so that
// the receiver's conversion back to microseconds gives `timeUs` exactly.
[[nodiscard]] std::array<uint8_t, kAirPlayHeaderSize> streamHeader(uint32_t payloadSize, uint8_t type, uint64_t timeUs);

// One data connection to a mirror stream.
class VideoStreamSender {
public:
    VideoStreamSender();
    ~VideoStreamSender();
    VideoStreamSender(VideoStreamSender&&) noexcept;
    VideoStreamSender& operator=(VideoStreamSender&&) noexcept;

    // Connects from `sourceHost` when it is not empty (a second loopback address, say).
    [[nodiscard]] static std::optional<VideoStreamSender> connect(const std::string& host, uint16_t dataPort,
                                                                  const AirStreamKeys& keys,
                                                                  const std::string& sourceHost = {});

    // Type 1, in clear.
    [[nodiscard]] bool sendCodecData(std::span<const uint8_t> avcC, uint64_t timeUs);
    // Type 0, encrypted with the stream's running keystream.
    [[nodiscard]] bool sendVideo(std::span<const uint8_t> units, uint64_t timeUs);
    // Any header and payload as given (nothing encrypted).
    [[nodiscard]] bool sendPacket(uint8_t type, std::span<const uint8_t> payload, uint64_t timeUs);
    [[nodiscard]] bool sendRaw(std::span<const uint8_t> bytes);
    // Sends the codec data, then every frame stamped startUs + index / fps. `speed` paces the
    // sending: 1 (or true) sends each frame at its time, 10 ten times faster, 0 (or false) as fast
    // as the receiver takes them. From `firstFrame` > 0 it goes on with a clip begun earlier: no
    // codec data, the rest of the frames paced from now. `jitter` > 0 holds each paced frame back
    // by up to that long (as a busy network would), its time stamp unchanged and the order kept.
    [[nodiscard]] bool streamClip(const H264Clip& clip, uint64_t startUs, double speed, size_t firstFrame = 0,
                                  std::chrono::milliseconds jitter = {});
    // A phone clock that misbehaves: streamClip sends frame `index` stamped `shiftUs` away from
    // its time (before the first frame, or far ahead), the frames after it as usual.
    void shiftStamp(size_t index, int64_t shiftUs) { stampShifts_.emplace_back(index, shiftUs); }
    // True when the receiver closed the connection within `timeout`.
    [[nodiscard]] bool waitClosed(std::chrono::milliseconds timeout);
    void close();
    [[nodiscard]] uint64_t bytesSent() const { return bytesSent_; }

private:
    UniqueFd socket_;
    AirCipherContext cipher_;
    std::vector<uint8_t> scratch_;
    uint64_t bytesSent_ = 0;
    std::vector<std::pair<size_t, int64_t>> stampShifts_;
};

// A control session that has set up the mirror stream: GET /info, SETUP with the wrapped session
// key, SETUP of type 110. The control connection stays open for more requests.
struct MirrorSession {
    ControlConnection control;
    std::unique_ptr<NtpResponder> ntp;
    AirSessionKey sessionKey{};
    uint64_t streamConnectionId = 0;
    StreamPorts mirror;
    Info info;
    std::string host;
    std::array<uint8_t, 16> eiv{};  // the sound stream's IV, sent with the session key

    [[nodiscard]] AirStreamKeys keys() const { return airplay_derive_keys(sessionKey, streamConnectionId); }
    // TEARDOWN of the mirror stream.
    [[nodiscard]] bool teardown();
    // SETUP of type 110 anew on this control session, as a phone that mirrors again: the stream
    // connection id and the mirror ports become the new stream's.
    [[nodiscard]] bool setupMirror(uint64_t streamConnectionId, std::string* error = nullptr);
    // SETUP of a mirrored-sound stream on this same control session (the receiver serves one
    // control connection) and a sender for its ports.
    [[nodiscard]] std::optional<SoundSender> setupSound(std::string* error = nullptr);
    // TEARDOWN of the mirrored-sound stream.
    [[nodiscard]] bool teardownSound();
};
[[nodiscard]] std::optional<MirrorSession> openMirrorSession(const Endpoint& receiver, const std::string& model,
                                                             uint64_t streamConnectionId, std::string* error);

// The program's video run: a mirror session, a clip of `clipOptions`, streamed, then TEARDOWN; prints
// what it sent. True when everything went through.
[[nodiscard]] bool streamVideo(const Endpoint& receiver, const ClipOptions& clipOptions, bool paced,
                               std::chrono::milliseconds jitter = {});

}  // namespace mirror_sender
