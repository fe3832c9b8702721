// The mirrored video over real sockets on 127.0.0.1: a receiver started by air_start, the
// mirror-sender as the peer streaming H.264 made by libx264 at test time, and FFmpeg's own
// decoder as the judge of what comes out of the accessors.
#include "LumacapKit/Receiver/air.h"
#include "LumacapKit/Receiver/airplay.h"
#include "Platform/Core/H264Encoder.h"
#include "tools/mirror-sender/MirrorSenderVideo.h"

#include "support.h"
#include "Platform/Core/KitLog.h"

#include <gtest/gtest.h>

#include <future>
#include <openssl/evp.h>
#include <algorithm>
#include <functional>
#include <map>
#include <tuple>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/imgutils.h>
}

using namespace mirror_sender;
using namespace receiver_test;
using namespace std::chrono_literals;

namespace {

// Packet time stamps come out relative to this one: a header stamped kStart + 500000 gives pts
// 500000.
constexpr uint64_t kStart = 3000000;  // the first header's time stamp, 3 s
// Encodes each clip once per (size, frame count, seed) and keeps it for the rest of the run. The
// map's references stay valid across later insertions. A failed encode stores an empty clip, so
// callers check frames.empty().
const H264Clip& clip(int width, int height, int frames, int seed = 0)
{
    static std::mutex mutex;
    static std::map<std::tuple<int, int, int, int>, H264Clip> made;
    std::lock_guard lock(mutex);
    auto key = std::make_tuple(width, height, frames, seed);
    auto found = made.find(key);
    if (found == made.end()) {
        av_log_set_level(AV_LOG_ERROR);  // the encoder's statistics are no test output
        ClipOptions clipOptions;
        clipOptions.width = width;
        clipOptions.height = height;
        clipOptions.frames = frames;
        clipOptions.seed = seed;
        auto made1 = makeH264Clip(clipOptions);
        EXPECT_TRUE(made1);
        found = made.emplace(key, made1 ? std::move(*made1) : H264Clip{}).first;
    }
    return found->second;
}

// A one-shot MD5 of the bytes, as lowercase hex of the 16-byte digest.
std::string md5(const uint8_t* data, size_t size)
{
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr);
    return hex(std::span(digest, length));
}

// The checksum of a planar 4:2:0 picture's rows (padding left out).
std::string pictureChecksum(const uint8_t* const planes[3], const int strides[3], int width, int height)
{
    // Chroma planes are half size, rounded up: a width of 321 gives 161. Only w bytes of each row
    // are taken, so a decoder frame with padded strides and a packed picture with strides equal to
    // the width hash alike.
    std::vector<uint8_t> bytes;
    for (int plane = 0; plane < 3; ++plane) {
        int w = plane ? (width + 1) / 2 : width, h = plane ? (height + 1) / 2 : height;
        for (int y = 0; y < h; ++y)
            bytes.insert(bytes.end(), planes[plane] + static_cast<ptrdiff_t>(y) * strides[plane],
                         planes[plane] + static_cast<ptrdiff_t>(y) * strides[plane] + w);
    }
    return md5(bytes.data(), bytes.size());
}

// FFmpeg's own H.264 decoder on one thread: one picture checksum per access unit, in order.
std::vector<std::string> decodeChecksums(const std::vector<std::vector<uint8_t>>& units,
                                         std::span<const uint8_t> extradata = {})
{
    // The extradata is given AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes past its end, as FFmpeg
    // requires. Without extradata, the units must carry their parameter sets in-band.
    platform::AVCodecContextPtr decoder(avcodec_alloc_context3(avcodec_find_decoder_by_name("h264")));
    if (!extradata.empty()) {
        decoder->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::copy(extradata.begin(), extradata.end(), decoder->extradata);
        decoder->extradata_size = static_cast<int>(extradata.size());
    }
    decoder->thread_count = 1;
    EXPECT_EQ(avcodec_open2(decoder.get(), decoder->codec, nullptr), 0);
    platform::AVPacketPtr packet(av_packet_alloc());
    platform::AVFramePtr frame(av_frame_alloc());
    std::vector<std::string> sums;
    auto receive = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
            sums.push_back(pictureChecksum(frame->data, frame->linesize, frame->width, frame->height));
        }
    };
    for (const auto& unit : units) {
        // av_new_packet allocates the padded buffer that the unit's bytes are copied into.
        av_new_packet(packet.get(), static_cast<int>(unit.size()));
        std::copy(unit.begin(), unit.end(), packet->data);
        EXPECT_EQ(avcodec_send_packet(decoder.get(), packet.get()), 0);
        av_packet_unref(packet.get());
        receive();
    }
    // A null packet drains the decoder, and the final receive collects any pictures it still held
    // back.
    avcodec_send_packet(decoder.get(), nullptr);
    receive();
    return sums;
}

// The clip's units are length-prefixed, so its avcC goes along as extradata. This gives the
// reference checksum for each picture.
std::vector<std::string> clipChecksums(const H264Clip& c)
{
    std::vector<std::vector<uint8_t>> units;
    for (const auto& frame : c.frames)
        units.push_back(frame.units);
    return decodeChecksums(units, c.avcC);
}

// NAL unit types of a start-code packet.
std::vector<int> nalTypes(std::span<const uint8_t> annexB)
{
    std::vector<int> types;
    // The low 5 bits of a NAL header: 1 is a non-IDR slice, 5 an IDR slice, 7 an SPS and 8 a PPS.
    for (auto unit : platform::splitAnnexB(annexB))
        types.push_back(unit[0] & 0x1f);
    return types;
}

// An IDR picture preceded by its SPS and PPS.
bool hasParameterSetsBeforeIdr(const std::vector<int>& types)
{
    // Looks for the first IDR, the first SPS before it, and a PPS between those two. {7,8,5}
    // passes; {8,7,5}, {7,5} and a list without 5 fail.
    auto idr = std::find(types.begin(), types.end(), 5);
    auto sps = std::find(types.begin(), idr, 7);
    return idr != types.end() && sps != idr && std::find(sps, idr, 8) != idr;
}

// The index of the picture stamped `pts` (microseconds) in a clip of `fps`.
size_t pictureIndex(int64_t pts, int fps)
{
    // Rounds to the nearest picture. pts 33333 at 30 fps gives (999990 + 500000) / 1000000 = 1,
    // and 66666 gives 2.
    return static_cast<size_t>((pts * fps + 500000) / 1000000);
}

class VideoStream : public ::testing::Test {
public:
    void start(int decodeFlag)
    {
        ASSERT_TRUE(kNoSystemBus);
        // The receiver's lines are appended under logMutex_, since log() may read them on another
        // thread.
        platform::setLogSink([this](std::string_view line) {
            std::lock_guard lock(logMutex_);
            log_ += line;
        });
        // Sound mode 0 here, so only the mirror stream is exercised. decodeFlag chooses between
        // start-code packets (0) and decoded pictures (1).
        air_ = air_start(kStreamTestMac, "Lumacap(Video)", 1280, 720, 30, 0, decodeFlag, kStreamTestKey);
        ASSERT_NE(air_, nullptr);
        ASSERT_TRUE(eventually([this] { return air_get_control_port(air_) != 0; }));
        std::string error;
        session_ =
            openMirrorSession({"127.0.0.1", air_get_control_port(air_), {}}, "Lumacap,1", 1234567890123ULL, &error);
        ASSERT_TRUE(session_) << error;
    }

    // The log sink captures this, so it is cleared only after the receiver has been stopped.
    void TearDown() override
    {
        air_stop(&air_);
        platform::setLogSink(nullptr);
    }

    // A new mirror stream on the same control session (the old one is stopped).
    void setupAgain()
    {
        // A SETUP on the control connection that is already open replaces the mirror stream. The
        // reply's ports go into session_->mirror, so connectData reaches the new data port.
        ASSERT_TRUE(session_->control.sendRequest("SETUP", "rtsp://127.0.0.1/1",
                                                  streamBody(110, session_->streamConnectionId, 0)));
        auto reply = session_->control.readReply();
        ASSERT_TRUE(reply);
        auto ports = parseStreamReply(reply->body);
        ASSERT_TRUE(ports);
        session_->mirror = *ports;
    }

    VideoStreamSender connectData(const std::string& source = {})
    {
        // Connects with the session's stream keys. On failure the EXPECT records it and an empty
        // sender is returned.
        auto sender = VideoStreamSender::connect("127.0.0.1", static_cast<uint16_t>(session_->mirror.dataPort),
                                                 session_->keys(), source);
        EXPECT_TRUE(sender);
        return sender ? std::move(*sender) : VideoStreamSender();
    }

    // Looked up on every call, so after setupAgain or a codec change it is the current stream.
    std::shared_ptr<AirPlayServer> server() { return air_mirror_stream(air_); }

    AirPlayState state() { return server()->state.load(); }

    // Packets in the current decoder context's queue (-1 without a context).
    int queued()
    {
        // s->mutex is held while the decoder is read, because a different avcC replaces the
        // context.
        auto s = server();
        std::lock_guard lock(s->mutex);
        return s->decoder ? static_cast<int>(packet_queue_stats(&s->decoder->queue).nb_packets) : -1;
    }

    // The pointer is only compared to another, never dereferenced, once the lock is gone.
    VideoDecoder* context()
    {
        auto s = server();
        std::lock_guard lock(s->mutex);
        return s->decoder.get();
    }

    std::vector<uint8_t> codecData()
    {
        platform::AVPacketPtr packet = air_get_codec_data(air_);
        return packet ? std::vector<uint8_t>(packet->data, packet->data + packet->size) : std::vector<uint8_t>();
    }

    // The next start-code packet (waits until one is queued).
    std::optional<std::pair<std::vector<uint8_t>, int64_t>> nextPacket()
    {
        // The get is tried before the state is checked, so a packet queued before a failure is
        // still returned. result stays nonzero only if nothing comes before the stream fails or
        // the wait gives up.
        platform::AVPacketPtr packet(av_packet_alloc());
        int result = -1;
        eventually([&] {
            return (result = air_get_video_packet(air_, packet.get())) == 0 || state() == AirPlayState::Failed;
        });
        if (result != 0)
            return std::nullopt;
        return std::make_pair(std::vector<uint8_t>(packet->data, packet->data + packet->size), packet->pts);
    }

    std::string log()
    {
        std::lock_guard lock(logMutex_);
        return log_;
    }

    Air* air_ = nullptr;
    std::optional<MirrorSession> session_;
    std::mutex logMutex_;
    std::string log_;
};

// ---- Key derivation

TEST(StreamKeys, MatchAnIndependentSha512)
{
    struct Row {
        const char* sessionKey;
        uint64_t connectionId;
    };
    const Row rows[] = {
        {"000102030405060708090a0b0c0d0e0f", 1234567890123456789ULL},
        {"ffffffffffffffffffffffffffffffff", 0},
        {"8c1f4e0a9b2d3c7e6f5a4b3c2d1e0f9a", 18446744073709551615ULL},
    };
    for (const Row& row : rows) {
        // Python derives the expected value independently: the first 16 bytes of SHA-512 over
        // "AirPlayStreamKey", the decimal id and the key, then likewise with "AirPlayStreamIV".
        // print adds the newline that the comparison appends.
        std::string expected = run(std::string("/usr/bin/python3 -c 'import hashlib,sys\n"
                                               "k=bytes.fromhex(sys.argv[1]); c=sys.argv[2].encode()\n"
                                               "print(hashlib.sha512(b\"AirPlayStreamKey\"+c+k).hexdigest()[:32]"
                                               "+hashlib.sha512(b\"AirPlayStreamIV\"+c+k).hexdigest()[:32])' ")
                                   + row.sessionKey + " " + std::to_string(row.connectionId));
        AirSessionKey key{};
        auto bytes = unhex(row.sessionKey);
        std::copy(bytes.begin(), bytes.end(), key.begin());
        AirStreamKeys keys = airplay_derive_keys(key, row.connectionId);
        EXPECT_EQ(hex(keys.key) + hex(keys.iv) + "\n", expected) << row.connectionId;
    }
    // The digest's worked example, written out once.
    AirSessionKey key{};
    // The same inputs as the first row, so the fixed digests below also hold where python3 is
    // absent.
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<uint8_t>(i);
    AirStreamKeys keys = airplay_derive_keys(key, 1234567890123456789ULL);
    EXPECT_EQ(hex(keys.key), "90361780ce6c4a81b11725ffe57b4db8");
    EXPECT_EQ(hex(keys.iv), "5a885205c8ee6252cedbfc64354b7965");
}

// ---- The stream's edge cases, in order, on one connection

TEST_F(VideoStream, EdgeCasesThroughTheTestPeer)
{
    start(0);
    const H264Clip& a = clip(320, 240, 12);
    const H264Clip& b = clip(160, 128, 2, 1);
    ASSERT_FALSE(a.frames.empty());
    ASSERT_FALSE(b.frames.empty());
    // The first step expects an IDR with its parameter sets, so the clip has to begin with a key
    // picture.
    ASSERT_TRUE(a.frames[0].key);
    VideoStreamSender sender = connectData();
    VideoDecoder* first = nullptr;

    // Steps share one connection and run in order. Each depends on the stream state the previous
    // steps left behind.
    struct Step {
        const char* what;
        std::function<bool()> send;
        std::function<void()> check;
    };
    const Step steps[] = {
        {"video before the first avcC is dropped, its keystream used",
         [&] {
             // The first video is dropped for lack of an avcC. The same units sent again only
             // decode if the receiver advanced its keystream over the dropped payload. Only one
             // packet is queued.
             return sender.sendVideo(a.frames[0].units, kStart) && sender.sendCodecData(a.avcC, kStart)
                    && sender.sendVideo(a.frames[0].units, kStart + 500000);
         },
         [&] {
             ASSERT_TRUE(eventually([&] { return queued() == 1; }));
             EXPECT_EQ(state(), AirPlayState::CodecData);
             EXPECT_EQ(codecData(), a.avcC);
             auto packet = nextPacket();
             ASSERT_TRUE(packet);
             EXPECT_EQ(packet->second, 500000);  // 3.5 s after an origin of 3 s
             EXPECT_TRUE(hasParameterSetsBeforeIdr(nalTypes(packet->first)));
         }},
        {"a type-2 header and an empty header leave the keystream alone",
         [&] {
             // The 16-byte type-2 payload and the empty header are sent between frames 0 and 1.
             // Had either moved the keystream, frame 1 would decrypt wrong and its NAL types would
             // not all be 1.
             std::vector<uint8_t> sixteen(16, 0xAB);
             return sender.sendPacket(2, sixteen, kStart + 510000) && sender.sendPacket(0, {}, kStart + 520000)
                    && sender.sendVideo(a.frames[1].units, kStart + 533333);
         },
         [&] {
             auto packet = nextPacket();
             ASSERT_TRUE(packet);
             EXPECT_EQ(packet->second, 533333);
             std::vector<int> types = nalTypes(packet->first);
             ASSERT_FALSE(types.empty());
             EXPECT_EQ(std::count(types.begin(), types.end(), 1), static_cast<ptrdiff_t>(types.size()));
         }},
        {"an identical avcC keeps the context and its queue",
         [&] {
             // Frames 0 and 1 were taken, so frames 2 and 3 make the expected queue of 2 in the
             // same context.
             first = context();
             return sender.sendVideo(a.frames[2].units, kStart + 566666)
                    && sender.sendCodecData(a.avcC, kStart + 570000)
                    && sender.sendVideo(a.frames[3].units, kStart + 600000);
         },
         [&] {
             ASSERT_TRUE(eventually([&] { return queued() == 2; }));
             EXPECT_EQ(context(), first);
         }},
        {"a different avcC drops the context and what it held",
         [&] { return sender.sendCodecData(b.avcC, kStart + 633333); },
         [&] {
             // A different avcC replaces the codec data, empties the queue with the old context,
             // and puts the state back to CodecData.
             ASSERT_TRUE(eventually([&] { return codecData() == b.avcC; }));
             EXPECT_EQ(queued(), 0);
             EXPECT_EQ(state(), AirPlayState::CodecData);
         }},
        {"the new context takes the new size", [&] { return sender.sendVideo(b.frames[0].units, kStart + 666666); },
         [&] {
             auto packet = nextPacket();
             ASSERT_TRUE(packet);
             EXPECT_EQ(packet->second, 666666);
             // Decoded without extradata, the packet must match b's first picture decoded with b's
             // avcC. That means the new parameter sets are in the packet itself.
             EXPECT_EQ(decodeChecksums({packet->first}), decodeChecksums({b.frames[0].units}, b.avcC));
         }},
        {"the peer closing ends the stream behind what it sent and leaves it in place",
         [&] {
             // The picture is queued before the close, so the end comes after it. The wait's own
             // result is left to the check below.
             bool sent = sender.sendVideo(b.frames[1].units, kStart + 700000);
             eventually([&] { return queued() == 1; });
             sender.close();
             return sent;
         },
         [&] {
             ASSERT_TRUE(eventually([&] { return state() == AirPlayState::Failed; }));
             ASSERT_TRUE(eventually([&] {
                 auto s = server();
                 std::lock_guard lock(s->mutex);
                 return s->dataEnded;
             }));
             // The picture sent before the end is still handed out; then the end, at once.
             auto packet = nextPacket();
             ASSERT_TRUE(packet);
             EXPECT_EQ(packet->second, 700000);
             platform::AVPacketPtr none(av_packet_alloc());
             // The stream has ended, so even an hour's timeout returns -1 at once instead of
             // blocking.
             EXPECT_EQ(airplay_take_video_packet(*server(), none.get(), std::chrono::hours(1)), -1);
             EXPECT_EQ(air_get_video_packet(air_, none.get()), -1);
             // The failed stream stays in place, and the log shows a header recv that got 0 bytes.
             EXPECT_TRUE(air_has_mirror(air_));
             EXPECT_NE(log().find("error when recv airplay header: 0 0\n"), std::string::npos);
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.send());
        step.check();
        // Later steps need the state that earlier ones built, so a fatal failure ends the test
        // here.
        if (HasFatalFailure())
            return;
    }
}

// ---- Pass-through: the start-code packets decode to the pictures that were encoded

TEST_F(VideoStream, PassThroughKeepsEveryPicture)
{
    start(0);
    const H264Clip& c = clip(640, 360, 30);
    ASSERT_EQ(c.frames.size(), 30u);
    VideoStreamSender sender = connectData();
    // Sending runs on its own thread while the loop below takes packets, so sending and taking
    // overlap.
    std::thread streaming([&] { EXPECT_TRUE(sender.streamClip(c, kStart, false)); });

    std::vector<std::vector<uint8_t>> packets;
    std::vector<int64_t> pts;
    platform::AVPacketPtr packet(av_packet_alloc());
    // Each taken packet is copied out and unreferenced. The poll ends once all 30 have come.
    eventually([&] {
        if (air_get_video_packet(air_, packet.get()) == 0) {
            packets.emplace_back(packet->data, packet->data + packet->size);
            pts.push_back(packet->pts);
            av_packet_unref(packet.get());
        }
        return packets.size() == c.frames.size();
    });
    streaming.join();
    ASSERT_EQ(packets.size(), c.frames.size());
    for (size_t i = 0; i < pts.size(); ++i)
        EXPECT_EQ(pts[i], static_cast<int64_t>(i * 1000000 / 30)) << i;
    EXPECT_TRUE(hasParameterSetsBeforeIdr(nalTypes(packets[0])));
    // Decoded without extradata, the start-code packets give every picture of the clip unchanged.
    EXPECT_EQ(decodeChecksums(packets), clipChecksums(c));

    // The codec data is a copy: the caller's bytes stay while the stream replaces its own.
    platform::AVPacketPtr record = air_get_codec_data(air_);
    ASSERT_TRUE(record);
    EXPECT_EQ(std::vector<uint8_t>(record->data, record->data + record->size), c.avcC);
    EXPECT_EQ(air_is_decoding(air_), 0);
    // In pass-through the receiver reports not decoding, and -1 for no receiver at all.
    EXPECT_EQ(air_is_decoding(nullptr), -1);
}

// ---- Decode path: both accessors give planar 4:2:0 pictures of the stream's size

TEST_F(VideoStream, DecodePathGivesPlanarPictures)
{
    start(1);
    const H264Clip& c = clip(320, 240, 40);
    ASSERT_EQ(c.frames.size(), 40u);
    const std::vector<std::string> expected = clipChecksums(c);
    VideoStreamSender sender = connectData();
    ASSERT_TRUE(sender.streamClip(c, kStart, false));
    // All 40 are queued before either accessor is used, so both draw from one full queue.
    ASSERT_TRUE(eventually([&] { return queued() == 40; }));
    EXPECT_EQ(air_is_decoding(air_), 1);

    int fromFrames = 0, fromPackets = 0;
    for (int call = 0; call < 40; ++call) {
        platform::AVFramePtr frame(av_frame_alloc());
        ASSERT_EQ(air_get_video_frame(air_, frame.get()), 0);
        // A zero result with no picture.
        if (!frame->data[0])
            continue;  // the decoder holds this one back for its threads
        EXPECT_EQ(frame->width, 320);
        EXPECT_EQ(frame->height, 240);
        EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
        EXPECT_EQ(frame->color_range, AVCOL_RANGE_MPEG);
        // Line sizes equal to the width and half the width mean the planes are packed.
        EXPECT_EQ(frame->linesize[0], 320);
        EXPECT_EQ(frame->linesize[1], 160);
        size_t index = pictureIndex(frame->pts, 30);
        ASSERT_LT(index, expected.size());
        EXPECT_EQ(frame->pts, static_cast<int64_t>(index * 1000000 / 30));
        EXPECT_EQ(pictureChecksum(frame->data, frame->linesize, 320, 240), expected[index]) << index;
        // The test frees data[0] itself before the AVFramePtr goes.
        av_freep(&frame->data[0]);
        ++fromFrames;
        // The frame accessor stops after its 20th call, and the rest is left for the packet
        // accessor.
        if (call >= 19 && fromFrames > 0)
            break;
    }
    for (;;) {
        platform::AVPacketPtr packet(av_packet_alloc());
        int result = air_get_video_packet(air_, packet.get());
        // 1 ends the loop once all are taken, and -1 is retried.
        if (result == 1)
            break;  // all taken
        if (result == -1)
            continue;
        ASSERT_EQ(result, 0);
        // Packed I420 at 320×240: a Y plane of 76800 bytes and U and V planes of 19200 each,
        // 115200 in all. V starts at 96000.
        ASSERT_EQ(packet->size, 320 * 240 * 3 / 2);
        const uint8_t* planes[3] = {packet->data, packet->data + 320 * 240, packet->data + 320 * 240 * 5 / 4};
        const int strides[3] = {320, 160, 160};
        size_t index = pictureIndex(packet->pts, 30);
        ASSERT_LT(index, expected.size());
        EXPECT_EQ(packet->dts, packet->pts);
        EXPECT_EQ(pictureChecksum(planes, strides, 320, 240), expected[index]) << index;
        ++fromPackets;
    }
    EXPECT_GT(fromFrames, 0);
    EXPECT_GT(fromPackets, 0);
}

// ---- Bad input ends the stream or is refused; the process goes on

TEST_F(VideoStream, BadInputEndsTheStreamOnly)
{
    start(1);
    const H264Clip& c = clip(320, 240, 12);
    std::vector<uint8_t> garbage(48);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<uint8_t>(i * 37 + 11);
    garbage[0] = 1;  // looks like an avcC record at first glance

    struct Row {
        const char* what;
        std::function<void(VideoStreamSender&)> send;
        const char* logged;
    };
    // Each row is bad input and the line it must log. 0xFFFFFFF0 is logged as 4294967280. The
    // logged 65537 puts kAirPlayMaxCodecData at 65536.
    const Row rows[] = {
        {"payload size above the cap",
         [](VideoStreamSender& s) { EXPECT_TRUE(s.sendRaw(streamHeader(0xFFFFFFF0u, 0, kStart))); },
         "airplay payload too large 4294967280\n"},
        {"codec data above the cap",
         [](VideoStreamSender& s) { EXPECT_TRUE(s.sendRaw(streamHeader(kAirPlayMaxCodecData + 1, 1, kStart))); },
         "airplay codec data too large 65537\n"},
        {"truncated header",
         [](VideoStreamSender& s) {
             // Only 60 bytes of the header, then the close, so the header recv sees 0 bytes.
             auto header = streamHeader(100, 0, kStart);
             EXPECT_TRUE(s.sendRaw(std::span(header).first(60)));
             s.close();
         },
         "error when recv airplay header: 0 0\n"},
        {"truncated payload",
         [&](VideoStreamSender& s) {
             // The header promises the whole avcC, but only 5 bytes come before the close.
             EXPECT_TRUE(s.sendRaw(streamHeader(static_cast<uint32_t>(c.avcC.size()), 1, kStart)));
             EXPECT_TRUE(s.sendRaw(std::span(c.avcC).first(5)));
             s.close();
         },
         "error when recv airplay payload: 0 0\n"},
        {"garbage avcC", [&](VideoStreamSender& s) { EXPECT_TRUE(s.sendCodecData(garbage, kStart)); }, "av_bsf_init "},
    };
    // Every row gets a fresh stream and connection. After the failure there is no codec data and
    // no frame, yet the mirror remains.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        setupAgain();
        VideoStreamSender sender = connectData();
        row.send(sender);
        ASSERT_TRUE(eventually([&] { return state() == AirPlayState::Failed; }));
        EXPECT_NE(log().find(row.logged), std::string::npos) << log();
        EXPECT_FALSE(air_get_codec_data(air_));
        platform::AVFramePtr frame(av_frame_alloc());
        EXPECT_EQ(air_get_video_frame(air_, frame.get()), -1);
        EXPECT_TRUE(air_has_mirror(air_));
    }

    // A data connection from another address is closed; the server waits on for its peer.
    setupAgain();
    VideoStreamSender stranger = connectData("127.0.0.2");
    EXPECT_TRUE(stranger.waitClosed(kPatience));
    EXPECT_NE(log().find("airplay refused a data connection from 127.0.0.2\n"), std::string::npos);
    EXPECT_EQ(state(), AirPlayState::Started);
    VideoStreamSender peer = connectData();
    ASSERT_TRUE(peer.streamClip(c, kStart, false));
    ASSERT_TRUE(eventually([&] { return codecData() == c.avcC; }));
    EXPECT_EQ(state(), AirPlayState::CodecData);
}

// ---- A timed get waits for the next picture without holding the stream

TEST_F(VideoStream, ATimedGetWaitsForThePictureThenTheEnd)
{
    start(0);
    const H264Clip& c = clip(320, 240, 12);
    VideoStreamSender sender = connectData();
    ASSERT_TRUE(sender.sendCodecData(c.avcC, kStart));
    // queued() is -1 until a context exists, so 0 means the avcC has made an empty context.
    ASSERT_TRUE(eventually([&] { return queued() == 0; }));
    platform::AVPacketPtr none(av_packet_alloc());
    // 1 means the 30 ms passed with nothing queued.
    EXPECT_EQ(air_get_video_packet_timed(air_, none.get(), 30), 1) << "nothing came in time";

    auto waiting = std::async(std::launch::async, [this] {
        platform::AVPacketPtr packet(av_packet_alloc());
        const int result = air_get_video_packet_timed(air_, packet.get(), 60000);
        return std::make_pair(result, packet->pts);
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The data thread queues the picture while the taker waits: it needs no lock the taker holds.
    ASSERT_TRUE(sender.sendVideo(c.frames[0].units, kStart + 100000));
    // The waiter gets the picture with pts 100000, well within its 60000 wait.
    EXPECT_EQ(waiting.get(), std::make_pair(0, int64_t(100000)));

    // After the close, a fresh timed get returns -1 within kPatience instead of waiting out its
    // 60000.
    sender.close();
    auto ended = std::async(std::launch::async, [this] {
        platform::AVPacketPtr packet(av_packet_alloc());
        return air_get_video_packet_timed(air_, packet.get(), 60000);
    });
    EXPECT_EQ(ended.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(ended.get(), -1);
}

// ---- Nobody takes the video: the queue stays within its bound by whole groups of pictures

TEST_F(VideoStream, AQueueNobodyTakesDropsWholeGroupsFromTheOldest)
{
    start(0);
    const H264Clip& c = clip(320, 240, 12);
    VideoStreamSender sender = connectData();
    ASSERT_TRUE(sender.sendCodecData(c.avcC, kStart));
    ASSERT_TRUE(eventually([&] { return queued() == 0; }));
    // One NAL unit of 1 MiB behind its length; 0x65 makes it an IDR slice, 0x41 another slice.
    constexpr uint32_t kUnitBytes = 1024 * 1024;
    // The unit's last byte numbers the picture: the stamps are the receiver's to move (a slow
    // machine hands pictures over later than they were stamped), the numbers are not.
    auto picture = [](int number, bool key) {
        // 1048576 is 0x100000, so the big-endian length bytes are 00 10 00 00. They are followed
        // by the NAL header byte and the filler.
        std::vector<uint8_t> units(4 + kUnitBytes, 0x5A);
        units[0] = kUnitBytes >> 24;
        units[1] = (kUnitBytes >> 16) & 0xFF;
        units[2] = (kUnitBytes >> 8) & 0xFF;
        units[3] = kUnitBytes & 0xFF;
        units[4] = key ? 0x65 : 0x41;
        units.back() = static_cast<uint8_t>(number);
        return units;
    };
    auto numberOf = [](const AVPacket* p) { return p->size > 0 ? int(p->data[p->size - 1]) : -1; };
    constexpr int kPerGroup = 4;
    // Six groups of four pictures, each group starting with a key picture where i % 4 == 0. Stamps
    // are 33333 µs apart.
    constexpr int kPictures = 6 * kPerGroup;  // 24 MiB
    constexpr int64_t kStep = 33333;
    for (int i = 0; i < kPictures; ++i)
        ASSERT_TRUE(sender.sendVideo(picture(i, i % kPerGroup == 0), kStart + static_cast<uint64_t>(i * kStep)));
    // Both locks are held while the newest node is read, until picture 23 is the last one queued.
    ASSERT_TRUE(eventually([&] {
        auto s = server();
        std::lock_guard lock(s->mutex);
        std::lock_guard queueLock(s->decoder->queue.mutex);
        return !s->decoder->queue.nodes.empty() && numberOf(s->decoder->queue.nodes.back().pkt) == kPictures - 1;
    }));
    std::shared_ptr<VideoDecoder> context = server()->decoder;
    // The bytes still queued stay within kAirPlayQueueBytes.
    EXPECT_LE(packet_queue_stats(&context->queue).size, kAirPlayQueueBytes);

    // What stays is the newest whole groups, each beginning with its key picture.
    std::vector<int> numbers;
    std::vector<int64_t> stamps;
    std::vector<bool> keys;
    platform::AVPacketPtr packet(av_packet_alloc());
    // A zero timeout takes only what is already queued.
    while (airplay_take_video_packet(*server(), packet.get(), std::chrono::milliseconds(0)) == 0) {
        numbers.push_back(numberOf(packet.get()));
        stamps.push_back(packet->pts);
        keys.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
        av_packet_unref(packet.get());
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.size() % kPerGroup, 0u);
    // The first number kept equals the count dropped. For example, 8 kept gives numbers 16 to 23
    // with keys at 16 and 20.
    const int first = kPictures - static_cast<int>(numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
        EXPECT_EQ(numbers[i], first + static_cast<int>(i)) << i;
        EXPECT_EQ(keys[i], i % kPerGroup == 0) << i;
        if (i > 0) {
            EXPECT_GT(stamps[i], stamps[i - 1]) << i;
        }
    }
    EXPECT_EQ(packet_queue_dropped(&context->queue), static_cast<uint64_t>(first));
    const std::string text = log();
    const std::string line = "the oldest pictures are dropped";
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "one line, not one per picture";
}

// ---- Stopping wakes the data thread wherever it waits

TEST_F(VideoStream, StopsWhereverTheDataThreadWaits)
{
    start(0);
    // In accept: the stream was set up, nobody connected; a TEARDOWN ends it (no connection is
    // taken any more), and its last holder's letting go stops it.
    std::shared_ptr<AirPlayServer> waiting = server();
    // The stream has no connection yet. The TEARDOWN ends it, and dataEnded shows that its data
    // thread has left accept.
    ASSERT_TRUE(session_->teardown());
    EXPECT_FALSE(air_has_mirror(air_));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(waiting->mutex);
        return waiting->dataEnded;
    }));
    // This was the last holder of that stream, so letting it go stops it.
    waiting.reset();

    // In recv, with a reader holding the server: the reader still gets what was received before
    // the stop, then the end of the stream.
    setupAgain();
    const H264Clip& c = clip(320, 240, 12);
    VideoStreamSender sender = connectData();
    ASSERT_TRUE(sender.sendCodecData(c.avcC, kStart));
    ASSERT_TRUE(sender.sendVideo(c.frames[0].units, kStart));
    ASSERT_TRUE(sender.sendVideo(c.frames[1].units, kStart + 33333));
    ASSERT_TRUE(eventually([&] { return queued() == 2; }));
    std::shared_ptr<AirPlayServer> held = server();
    // air_stop clears air_, while held keeps the server alive in the Stopping state.
    air_stop(&air_);
    EXPECT_EQ(air_, nullptr);
    EXPECT_EQ(held->state.load(), AirPlayState::Stopping);
    // The sender sees its connection closed by the stop.
    EXPECT_TRUE(sender.waitClosed(kPatience));
    platform::AVPacketPtr packet(av_packet_alloc());
    std::vector<int64_t> stamps;
    int result = 0;
    // The two packets queued before the stop still come out, each with the clip's key flag. Then
    // -1 arrives despite the hour's timeout.
    while ((result = airplay_take_video_packet(*held, packet.get(), std::chrono::hours(1))) == 0) {
        stamps.push_back(packet->pts);
        EXPECT_EQ((packet->flags & AV_PKT_FLAG_KEY) != 0, c.frames[stamps.size() - 1].key);
    }
    EXPECT_EQ(result, -1);
    // The stamps are relative to kStart: 0, then 33333.
    EXPECT_EQ(stamps, (std::vector<int64_t>{0, 33333}));
}

}  // namespace
