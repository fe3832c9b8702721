/*
 * Carries the mirrored-sound half of the sender. openSoundSession fetches GET /info, wraps a
 * random session key for the receiver's public key, sends it with a random eiv and sets up stream
 * type 96. SoundSession or MirrorSession then open a SoundSender on the data and control ports
 * from that reply. Each SoundSender owns one UDP socket and sends every frame as an rtpHeader
 * followed by a payload from encryptPayload under the session key and eiv. The stream SETUP and
 * TEARDOWN requests go through shared helpers, so a mirror session and a sound-only session send
 * them the same way.
 */
#include "tools/mirror-sender/MirrorSenderSound.h"
#include "tools/mirror-sender/MirrorSenderVideo.h"

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <thread>

namespace mirror_sender {
namespace {

constexpr uint8_t kRtpVersion2 = 0x80;
constexpr uint8_t kRtpPayloadType = 0x60;  // 96
constexpr uint32_t kSourceId = 0x4C4D4331;
// Each sequence step advances the RTP time stamp by this many samples, so sequence 3 gives time
// stamp 1440.
constexpr uint32_t kSamplesPerFrame = 480;
// Only whole multiples of this size are encrypted, because the CBC cipher runs without padding.
constexpr size_t kAesBlock = 16;

void putBigEndian32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// Only this exact status line counts as success; a missing reply, a non-200 status or different
// reason text all fail.
bool ok(const std::optional<Reply>& reply)
{
    return reply && reply->statusLine() == "RTSP/1.0 200 OK";
}

// SETUP of stream type 96 on `control`: its ports, or nullopt with *error set.
std::optional<StreamPorts> setupSoundStream(ControlConnection& control, const std::string& host, std::string* error)
{
    auto fail = [error](const std::string& what) -> std::optional<StreamPorts> {
        if (error)
            *error = what;
        return std::nullopt;
    };
    if (!control.sendRequest("SETUP", "rtsp://" + host + "/1", streamBody(96, 0, 0)))
        return fail("cannot send the SETUP of the mirrored sound");
    auto reply = control.readReply();
    auto parsed = ok(reply) ? parseStreamReply(reply->body) : std::nullopt;
    // The reply must be 200 and parse as a stream reply naming type 96 with both a data and a
    // control port; anything else gets the same message.
    if (!parsed || parsed->type != 96 || parsed->dataPort == 0 || parsed->controlPort == 0)
        return fail("SETUP of the mirrored sound failed");
    return parsed;
}

// Sends TEARDOWN with the same type-96 body the SETUP used; true only when the request goes out
// and the reply is exactly 200 OK.
bool teardownSoundStream(ControlConnection& control, const std::string& host)
{
    return control.sendRequest("TEARDOWN", "rtsp://" + host + "/1", streamBody(96, 0, 0)) && ok(control.readReply());
}

}  // namespace

std::array<uint8_t, kRtpHeaderSize> rtpHeader(uint16_t sequence)
{
    // Bytes 0–1 hold version 2 and payload type 96, bytes 2–3 the sequence big-endian, bytes 4–7
    // the time stamp and bytes 8–11 the source id.
    std::array<uint8_t, kRtpHeaderSize> header{kRtpVersion2, kRtpPayloadType, static_cast<uint8_t>(sequence >> 8),
                                               static_cast<uint8_t>(sequence)};
    // The product is taken in 32 bits, so sequence 65535 gives 31456800, and the stamp starts over
    // when the sequence wraps.
    putBigEndian32(header.data() + 4, sequence * kSamplesPerFrame);
    putBigEndian32(header.data() + 8, kSourceId);
    return header;
}

std::vector<uint8_t> encryptPayload(std::span<const uint8_t> payload, const AirSessionKey& key,
                                    const std::array<uint8_t, 16>& iv)
{
    std::vector<uint8_t> out(payload.begin(), payload.end());
    // Rounds down to whole blocks: a 100-byte payload has its first 96 bytes encrypted and its
    // last 4 left as they are.
    size_t whole = payload.size() / kAesBlock * kAesBlock;
    if (whole == 0)
        return out;
    AirCipherContext cipher(EVP_CIPHER_CTX_new());
    int length = 0;
    // With padding off, EVP_EncryptUpdate writes exactly `whole` bytes over the front of the copy
    // and no final call is needed; each call restarts the CBC chain from `iv`.
    if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1
        || EVP_CIPHER_CTX_set_padding(cipher.get(), 0) != 1
        || EVP_EncryptUpdate(cipher.get(), out.data(), &length, payload.data(), static_cast<int>(whole)) != 1)
        return {};
    return out;
}

std::optional<SoundSender> SoundSender::open(const std::string& host, uint16_t dataPort, uint16_t controlPort,
                                             const AirSessionKey& key, const std::array<uint8_t, 16>& iv,
                                             const std::string& sourceAddress)
{
    SoundSender sender;
    sender.socket_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sender.socket_)
        return std::nullopt;
    // Binding fixes the local address the datagrams leave from; the port stays zero, so the system
    // picks it.
    if (!sourceAddress.empty()) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr) != 1
            || bind(sender.socket_.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
            return std::nullopt;
    }
    sender.host_ = host;
    sender.dataPort_ = dataPort;
    sender.controlPort_ = controlPort;
    sender.key_ = key;
    sender.iv_ = iv;
    return sender;
}

bool SoundSender::sendFrame(uint16_t sequence, std::span<const uint8_t> payload) const
{
    auto header = rtpHeader(sequence);
    std::vector<uint8_t> datagram(header.begin(), header.end());
    std::vector<uint8_t> encrypted = encryptPayload(payload, key_, iv_);
    // A successful encryptPayload returns exactly the payload's size, so any other size means the
    // cipher failed.
    if (encrypted.size() != payload.size())
        return false;
    datagram.insert(datagram.end(), encrypted.begin(), encrypted.end());
    return sendData(datagram);
}

bool SoundSender::sendData(std::span<const uint8_t> datagram) const
{
    return sendTo(dataPort_, datagram);
}

bool SoundSender::sendControl(std::span<const uint8_t> datagram) const
{
    return sendTo(controlPort_, datagram);
}

bool SoundSender::sendTo(uint16_t port, std::span<const uint8_t> datagram) const
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1)
        return false;
    ssize_t n = sendto(socket_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                       sizeof address);
    // A datagram sent only in part counts as a failure.
    return n == static_cast<ssize_t>(datagram.size());
}

bool SoundSession::setupStream(std::string* error)
{
    // On failure `ports` keeps its earlier values, and *error tells why.
    auto parsed = setupSoundStream(control, host, error);
    if (!parsed)
        return false;
    ports = *parsed;
    return true;
}

std::optional<SoundSender> SoundSession::sender(const std::string& sourceAddress) const
{
    return SoundSender::open(host, static_cast<uint16_t>(ports.dataPort), static_cast<uint16_t>(ports.controlPort),
                             sessionKey, eiv, sourceAddress);
}

bool SoundSession::teardown()
{
    return teardownSoundStream(control, host);
}

std::optional<SoundSender> MirrorSession::setupSound(std::string* error)
{
    auto ports = setupSoundStream(control, host, error);
    if (!ports)
        return std::nullopt;
    auto sender = SoundSender::open(host, static_cast<uint16_t>(ports->dataPort),
                                    static_cast<uint16_t>(ports->controlPort), sessionKey, eiv);
    // Only a socket failure reaches here, because a failed stream SETUP has already returned with
    // its own message.
    if (!sender && error)
        *error = "cannot open a UDP socket";
    return sender;
}

bool MirrorSession::teardownSound()
{
    return teardownSoundStream(control, host);
}

std::optional<SoundSession> openSoundSession(const Endpoint& receiver, std::string* error)
{
    auto fail = [error](const std::string& what) -> std::optional<SoundSession> {
        if (error)
            *error = what;
        return std::nullopt;
    };
    auto connection = ControlConnection::open(receiver.host, receiver.port);
    if (!connection)
        return fail("cannot connect to " + receiver.host + ":" + std::to_string(receiver.port));
    SoundSession session{receiver.host, std::move(*connection)};
    if (!session.control.sendRequest("GET", "/info"))
        return fail("cannot send GET /info");
    auto info = session.control.readReply();
    auto parsed = ok(info) ? parseInfo(info->body) : std::nullopt;
    if (!parsed)
        return fail("GET /info failed");

    // The session key and eiv are fresh for each session; the eiv becomes the CBC IV of every
    // sound payload.
    if (RAND_bytes(session.sessionKey.data(), static_cast<int>(session.sessionKey.size())) != 1
        || RAND_bytes(session.eiv.data(), static_cast<int>(session.eiv.size())) != 1)
        return fail("no random session key");
    auto ephemeral = air_generate_private_key();
    auto ekey = ephemeral ? ekey_wrap(parsed->pk, session.sessionKey, *ephemeral) : std::nullopt;
    if (!ekey)
        return fail("cannot wrap the session key");
    // The key SETUP carries timing port 0 and an empty model.
    if (!session.control.sendRequest("SETUP", "rtsp://" + receiver.host + "/1", keysBody(*ekey, session.eiv, 0, ""))
        || !ok(session.control.readReply()))
        return fail("SETUP with the session key failed");
    std::string why;
    if (!session.setupStream(&why))
        return fail(why);
    return session;
}

bool runSoundDialogue(const Endpoint& receiver, int frames, std::string* error)
{
    auto session = openSoundSession(receiver, error);
    if (!session)
        return false;
    auto sender = session->sender();
    if (!sender) {
        if (error)
            *error = "cannot open a UDP socket";
        return false;
    }
    const std::vector<uint8_t> silence(kSilentFrameSize, 0);
    // A zero or negative frame count sends nothing and goes straight to the TEARDOWN.
    for (int i = 0; i < frames; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // about one frame's length
        // Sequence numbers start at 1, and the cast wraps them after 65535.
        if (!sender->sendFrame(static_cast<uint16_t>(i + 1), silence)) {
            if (error)
                *error = "cannot send a sound datagram";
            return false;
        }
    }
    // A failed send returns before this point, so TEARDOWN is sent only after every frame went
    // out.
    if (!session->teardown()) {
        if (error)
            *error = "TEARDOWN of the mirrored sound failed";
        return false;
    }
    return true;
}

}  // namespace mirror_sender
