/*
 * Builds an H.264 test clip with libx264 and streams it over the mirrored-video data connection.
 * makeH264Clip encodes drawn pictures and turns the encoder's output into an avcC record and
 * length-prefixed frames. openMirrorSession runs GET /info, the key SETUP and the type-110 stream
 * SETUP on a control connection that has its own NtpResponder. VideoStreamSender then connects to
 * the returned data port and sends each payload behind a streamHeader. Video payloads are
 * encrypted with one AES-128-CTR context whose counter runs on from frame to frame. streamVideo
 * chains these steps and tears the stream down at the end.
 */
#include "tools/mirror-sender/MirrorSenderVideo.h"

#include "Platform/Core/H264Encoder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <cstdio>
#include <random>
#include <sys/socket.h>
#include <thread>

namespace mirror_sender {
namespace {

using Clock = std::chrono::steady_clock;

// Writes the bytes least significant first, the order the stream header's size and time fields
// use.
void putLe32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void appendBe(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A picture that moves with `index`; `noise` adds texture that does not compress.
void drawPicture(AVFrame* frame, int index, int seed, bool noise)
{
    // Mixes index and seed into the starting state, so the noise differs from frame to frame.
    uint32_t state = static_cast<uint32_t>(index * 2654435761u + seed);
    for (int plane = 0; plane < 3; ++plane) {
        // The two chroma planes are half size rounded up, as YUV420P requires: a width of 1281
        // gives 641 chroma samples.
        const int width = plane ? (frame->width + 1) / 2 : frame->width;
        const int height = plane ? (frame->height + 1) / 2 : frame->height;
        for (int y = 0; y < height; ++y) {
            uint8_t* row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
            for (int x = 0; x < width; ++x) {
                // Luma is a diagonal ramp that moves by 3 per frame and chroma is two 64-step
                // ramps, so the pictures change and the encoder has motion to code; values above
                // 255 wrap in the byte cast.
                int value = plane == 0   ? x + 2 * y + 3 * index + 40 * seed
                            : plane == 1 ? 128 + ((x + index) & 63)
                                         : 96 + ((y + seed * 7) & 63);
                if (noise) {
                    state = state * 1664525u + 1013904223u;
                    value += static_cast<int>(state >> 27);
                }
                row[x] = static_cast<uint8_t>(value);
            }
        }
    }
}

// An avcC record from one SPS and one PPS (4-byte lengths).
std::vector<uint8_t> avcCFrom(std::span<const uint8_t> sps, std::span<const uint8_t> pps)
{
    // Version 1, then profile, compatibility and level from SPS bytes 1–3, then 0xFF for 4-byte
    // NAL lengths and 0xE1 for one SPS, each followed by a 2-byte length.
    std::vector<uint8_t> record = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    appendBe(record, static_cast<uint32_t>(sps.size()), 2);
    record.insert(record.end(), sps.begin(), sps.end());
    record.push_back(1);
    appendBe(record, static_cast<uint32_t>(pps.size()), 2);
    record.insert(record.end(), pps.begin(), pps.end());
    return record;
}

// Replaces Annex B start codes with 4-byte big-endian lengths, the length size the avcC record
// announces.
std::vector<uint8_t> lengthPrefixed(std::span<const uint8_t> annexB)
{
    std::vector<uint8_t> out;
    for (std::span<const uint8_t> unit : platform::splitAnnexB(annexB)) {
        appendBe(out, static_cast<uint32_t>(unit.size()), 4);
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

}  // namespace

std::optional<H264Clip> makeH264Clip(const ClipOptions& clipOptions, std::string* error)
{
    auto fail = [error](const std::string& what) -> std::optional<H264Clip> {
        if (error)
            *error = what;
        return std::nullopt;
    };
    platform::H264EncoderConfig config;
    config.width = clipOptions.width;
    config.height = clipOptions.height;
    config.timeBase = {1, clipOptions.fps};
    config.frameRate = {clipOptions.fps, 1};
    config.keyFrameInterval = clipOptions.keyInterval;
    config.averageBitRate = clipOptions.bitRate;
    platform::AVCodecContextPtr encoder;
    if (platform::openH264Encoder(config, encoder) < 0)
        return fail("libx264 does not open");

    H264Clip clip{clipOptions.width, clipOptions.height, clipOptions.fps, {}, {}};
    std::span<const uint8_t> sps, pps;
    // Takes the first SPS (NAL type 7) and the first PPS (type 8); the low five bits of a unit's
    // first byte are its type.
    for (std::span<const uint8_t> unit :
         platform::splitAnnexB(std::span(encoder->extradata, static_cast<size_t>(encoder->extradata_size)))) {
        if ((unit[0] & 0x1f) == 7 && sps.empty())
            sps = unit;
        else if ((unit[0] & 0x1f) == 8 && pps.empty())
            pps = unit;
    }
    // An SPS shorter than 4 bytes would leave avcCFrom without profile, compatibility and level.
    if (sps.size() < 4 || pps.empty())
        return fail("no parameter sets from libx264");
    clip.avcC = avcCFrom(sps, pps);

    platform::AVFramePtr frame(av_frame_alloc());
    platform::AVPacketPtr packet(av_packet_alloc());
    frame->width = clipOptions.width;
    frame->height = clipOptions.height;
    frame->format = AV_PIX_FMT_YUV420P;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return fail("no picture buffer");
    // Collects every packet the encoder has ready, in output order, each with its key-frame flag.
    auto drain = [&]() {
        while (avcodec_receive_packet(encoder.get(), packet.get()) >= 0) {
            clip.frames.push_back({lengthPrefixed(std::span(packet->data, static_cast<size_t>(packet->size))),
                                   (packet->flags & AV_PKT_FLAG_KEY) != 0});
            av_packet_unref(packet.get());
        }
    };
    for (int i = 0; i < clipOptions.frames; ++i) {
        // The encoder may still hold a reference to the last picture's buffer, so the frame must
        // be made writable before it is drawn over.
        if (av_frame_make_writable(frame.get()) < 0)
            return fail("picture buffer busy");
        drawPicture(frame.get(), i, clipOptions.seed, clipOptions.bitRate > 0);
        frame->pts = i;
        if (avcodec_send_frame(encoder.get(), frame.get()) < 0)
            return fail("libx264 refused a picture");
        drain();
    }
    // A null frame flushes the encoder, and this last drain collects the frames it held back.
    avcodec_send_frame(encoder.get(), nullptr);
    drain();
    return clip;
}

std::array<uint8_t, kAirPlayHeaderSize> streamHeader(uint32_t payloadSize, uint8_t type, uint64_t timeUs)
{
    std::array<uint8_t, kAirPlayHeaderSize> header{};
    putLe32(header.data(), payloadSize);
    header[4] = type;
    // Rounded up, so that the receiver's (fraction × 10^6) >> 32 gives the microseconds back.
    uint64_t fraction = (((timeUs % 1000000) << 32) + 999999) / 1000000;
    // Example: 3,000,500 µs gives ((500 << 32) + 999999) / 10^6 = 2147484, which the receiver
    // turns back into 500 µs; truncating to 2147483 would give 499.
    putLe32(header.data() + 8, static_cast<uint32_t>(fraction));
    putLe32(header.data() + 12, static_cast<uint32_t>(timeUs / 1000000));
    return header;
}

VideoStreamSender::VideoStreamSender() = default;
VideoStreamSender::~VideoStreamSender() = default;
VideoStreamSender::VideoStreamSender(VideoStreamSender&&) noexcept = default;
VideoStreamSender& VideoStreamSender::operator=(VideoStreamSender&&) noexcept = default;

std::optional<VideoStreamSender> VideoStreamSender::connect(const std::string& host, uint16_t dataPort,
                                                            const AirStreamKeys& keys, const std::string& sourceHost)
{
    VideoStreamSender sender;
    sender.socket_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sender.socket_)
        return std::nullopt;
    if (!sourceHost.empty()) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (inet_pton(AF_INET, sourceHost.c_str(), &source.sin_addr) != 1
            || bind(sender.socket_.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
            return std::nullopt;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(dataPort);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1
        || ::connect(sender.socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    // One CTR context serves the whole connection, so its counter carries on across frames and
    // frames must be encrypted in the order they are sent.
    sender.cipher_.reset(EVP_CIPHER_CTX_new());
    if (!sender.cipher_
        || EVP_EncryptInit_ex(sender.cipher_.get(), EVP_aes_128_ctr(), nullptr, keys.key.data(), keys.iv.data()) != 1)
        return std::nullopt;
    return sender;
}

bool VideoStreamSender::sendRaw(std::span<const uint8_t> bytes)
{
    if (!send_all(socket_.get(), bytes))
        return false;
    // Counts every byte sent, headers and codec data included, for the summary streamVideo prints.
    bytesSent_ += bytes.size();
    return true;
}

bool VideoStreamSender::sendPacket(uint8_t type, std::span<const uint8_t> payload, uint64_t timeUs)
{
    auto header = streamHeader(static_cast<uint32_t>(payload.size()), type, timeUs);
    return sendRaw(header) && sendRaw(payload);
}

bool VideoStreamSender::sendCodecData(std::span<const uint8_t> avcC, uint64_t timeUs)
{
    // Codec data is type 1 and goes out unencrypted, so it does not advance the CTR counter.
    return sendPacket(1, avcC, timeUs);
}

bool VideoStreamSender::sendVideo(std::span<const uint8_t> units, uint64_t timeUs)
{
    // CTR output is as long as its input, so the scratch buffer is sized to the units and reused
    // from frame to frame.
    scratch_.resize(units.size());
    int written = 0;
    if (EVP_EncryptUpdate(cipher_.get(), scratch_.data(), &written, units.data(), static_cast<int>(units.size())) != 1)
        return false;
    return sendPacket(0, scratch_, timeUs);
}

bool VideoStreamSender::streamClip(const H264Clip& clip, uint64_t startUs, double speed, size_t firstFrame,
                                   std::chrono::milliseconds jitter)
{
    // Only a clip started at its first frame sends the avcC record.
    if (firstFrame == 0 && !sendCodecData(clip.avcC, startUs))
        return false;
    const auto begin = Clock::now();
    // Pacing is measured from firstFrame, so a 30 fps clip resumed at frame 45 sends that frame at
    // once instead of after 1.5 s.
    const uint64_t firstUs = firstFrame * 1000000 / static_cast<uint64_t>(clip.fps);
    std::mt19937 random(29);  // the same delays every run
    // Each frame gets its own delay of 0 to `jitter` on top of its schedule, and the delays do not
    // add up.
    std::uniform_int_distribution<int64_t> delayUs(0, std::chrono::microseconds(jitter).count());
    for (size_t i = firstFrame; i < clip.frames.size(); ++i) {
        const uint64_t offsetUs = i * 1000000 / static_cast<uint64_t>(clip.fps);
        // At speed 2 frames go out twice as fast; at zero or negative speed there is no sleep and
        // frames go out as fast as the socket takes them.
        if (speed > 0)
            std::this_thread::sleep_until(
                begin
                + std::chrono::duration<double, std::micro>(static_cast<double>(offsetUs - firstUs) / speed
                                                            + static_cast<double>(delayUs(random))));
        // Stamps follow the nominal frame times whatever the speed: at 30 fps, frame 45 with
        // startUs 3,000,000 is stamped 4,500,000 µs.
        uint64_t timeUs = startUs + offsetUs;
        for (const auto& [index, shiftUs] : stampShifts_)
            if (index == i)
                timeUs += static_cast<uint64_t>(shiftUs);
        if (!sendVideo(clip.frames[i].units, timeUs))
            return false;
    }
    return true;
}

bool VideoStreamSender::waitClosed(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The time left is recomputed on each pass, so data that arrives before the close does not
        // lengthen the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd descriptor{socket_.get(), POLLIN, 0};
        if (poll(&descriptor, 1, static_cast<int>(left)) <= 0)
            return false;
        uint8_t chunk[256];
        // Zero (end of stream) or an error counts as closed; data that arrives is read and
        // dropped, and the wait goes on.
        if (recv(socket_.get(), chunk, sizeof chunk, 0) <= 0)
            return true;
    }
}

void VideoStreamSender::close()
{
    socket_.reset();
}

bool MirrorSession::teardown()
{
    if (!control.sendRequest("TEARDOWN", "rtsp://127.0.0.1/1", streamBody(110, 0, 0)))
        return false;
    auto reply = control.readReply();
    return reply && reply->statusLine() == "RTSP/1.0 200 OK";
}

bool MirrorSession::setupMirror(uint64_t streamConnectionId, std::string* error)
{
    auto fail = [error](const std::string& what) {
        if (error)
            *error = what;
        return false;
    };
    // The stream SETUP names the connection id and gives the NtpResponder's port as the timing
    // port.
    if (!control.sendRequest("SETUP", "rtsp://" + host + "/1", streamBody(110, streamConnectionId, ntp->port())))
        return fail("SETUP of the mirrored video not sent");
    auto reply = control.readReply();
    auto ports = reply && reply->statusLine() == "RTSP/1.0 200 OK" ? parseStreamReply(reply->body) : std::nullopt;
    if (!ports || ports->dataPort == 0)
        return fail("SETUP of the mirrored video failed");
    // The id and ports are stored only after a successful reply, so a failed SETUP leaves the
    // session as it was.
    this->streamConnectionId = streamConnectionId;
    mirror = *ports;
    return true;
}

std::optional<MirrorSession> openMirrorSession(const Endpoint& receiver, const std::string& model,
                                               uint64_t streamConnectionId, std::string* error)
{
    auto fail = [error](const std::string& what) -> std::optional<MirrorSession> {
        if (error)
            *error = what;
        return std::nullopt;
    };
    auto connection = ControlConnection::open(receiver.host, receiver.port);
    if (!connection)
        return fail("cannot connect to " + receiver.host + ":" + std::to_string(receiver.port));
    // The NtpResponder starts before any request, so its port is ready for both SETUPs.
    MirrorSession session{std::move(*connection), std::make_unique<NtpResponder>(), {}, streamConnectionId, {}, {}};
    auto exchange = [&](const std::string& method, std::span<const uint8_t> body) -> std::optional<Reply> {
        const std::string uri = method == "GET" ? "/info" : "rtsp://" + receiver.host + "/1";
        if (!session.control.sendRequest(method, uri, body))
            return std::nullopt;
        auto reply = session.control.readReply();
        if (!reply || reply->statusLine() != "RTSP/1.0 200 OK")
            return std::nullopt;
        return reply;
    };

    auto info = exchange("GET", {});
    auto parsed = info ? parseInfo(info->body) : std::nullopt;
    if (!parsed)
        return fail("GET /info failed");
    session.info = *parsed;
    session.host = receiver.host;
    // Each session gets a fresh ephemeral key, session key and eiv; the session key is wrapped for
    // the pk from GET /info.
    auto ephemeral = air_generate_private_key();
    if (RAND_bytes(session.sessionKey.data(), static_cast<int>(session.sessionKey.size())) != 1
        || RAND_bytes(session.eiv.data(), static_cast<int>(session.eiv.size())) != 1 || !ephemeral)
        return fail("no random keys");
    auto ekey = ekey_wrap(session.info.pk, session.sessionKey, *ephemeral);
    if (!ekey || !exchange("SETUP", keysBody(*ekey, session.eiv, session.ntp->port(), model)))
        return fail("SETUP with the session key failed");
    if (!session.setupMirror(streamConnectionId, error))
        return std::nullopt;
    return session;
}

bool streamVideo(const Endpoint& receiver, const ClipOptions& clipOptions, bool paced, std::chrono::milliseconds jitter)
{
    std::string error;
    auto clip = makeH264Clip(clipOptions, &error);
    uint64_t connectionId = 0;
    RAND_bytes(reinterpret_cast<uint8_t*>(&connectionId), sizeof connectionId);
    // ORing in 1 makes the connection id odd and never zero.
    auto session = clip ? openMirrorSession(receiver, "Lumacap,1", connectionId | 1, &error) : std::nullopt;
    auto sender = session ? VideoStreamSender::connect(receiver.host, static_cast<uint16_t>(session->mirror.dataPort),
                                                       session->keys())
                          : std::nullopt;
    if (!sender) {
        fprintf(stderr, "video failed: %s\n", error.empty() ? "no data connection" : error.c_str());
        return false;
    }
    const auto begin = Clock::now();
    // `paced` becomes speed 1.0 or 0.0, meaning real time or as fast as possible; the first frame
    // is stamped at 3 s.
    bool sent = sender->streamClip(*clip, 3000000, paced, 0, jitter);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    printf("sent %zu frames of %dx%d, %llu bytes in %.3f s\n", clip->frames.size(), clip->width, clip->height,
           static_cast<unsigned long long>(sender->bytesSent()), seconds);
    // The data connection closes first, and TEARDOWN is sent only when streaming succeeded.
    sender->close();
    return sent && session->teardown();
}

}  // namespace mirror_sender
