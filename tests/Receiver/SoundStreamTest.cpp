// The mirrored-sound stream over real sockets on 127.0.0.1, driven by the mirror-sender's sound
// half; the openssl command decrypts independently of both.
//
// No AAC-ELD encoder exists on this platform, so real sound cannot be sent: the decoding checks
// use frames of zero bytes (they decode to silence) and garbage (it does not decode).
#include "LumacapKit/Receiver/air.h"
#include "LumacapKit/Receiver/airtunes.h"
#include "tools/mirror-sender/MirrorSenderSound.h"

#include "support.h"
#include "Platform/Core/KitLog.h"
#include "KitLogCapture.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

using namespace mirror_sender;
using namespace receiver_test;
using namespace std::chrono_literals;

namespace {

// Deleter for the AVFrames that the audio accessors hand out. av_frame_free takes the pointer's
// address, so it gets the by-value copy. A FramePtr holding null never calls it, so the many
// nullptr results below need no special case.
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// Copies every character as a byte, any trailing newline included, so openssl's binary stdout can
// be compared byte for byte with the receiver's payloads.
std::vector<uint8_t> bytesOf(std::string_view text)
{
    return {text.begin(), text.end()};
}

// A 20-byte payload (one whole block and a 4-byte tail) that names its datagram.
std::vector<uint8_t> marked(const std::string& mark)
{
    // The mark overwrites the leading dots, so marked("10") is '1','0' followed by 18 dots. With
    // AES-128 the first 16 bytes are a cipher block and the last 4 stay in the clear.
    std::vector<uint8_t> payload(20, '.');
    std::copy(mark.begin(), mark.end(), payload.begin());
    return payload;
}

// What `openssl enc` makes of `plain` (whole blocks only) under the key and IV.
std::vector<uint8_t> opensslCbc(const char* direction, std::span<const uint8_t> plain, const AirSessionKey& key,
                                const std::array<uint8_t, 16>& iv)
{
    // The plain text goes through a file in a temporary directory that is removed afterwards.
    // openssl reads it with -in and prints the result, which run captures. With -nopad the input
    // has to be whole 16-byte blocks.
    TempDir dir;
    std::string in = (dir.path() / "in.bin").string();
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    // Starting at -1 means a run that never reports an exit status fails the check below.
    int status = -1;
    std::string out = run(std::string("openssl enc ") + direction + " -aes-128-cbc -nopad -K " + hex(key) + " -iv "
                              + hex(iv) + " -in " + in,
                          &status);
    EXPECT_EQ(status, 0);
    return bytesOf(out);
}

// Each test brings up one receiver with start() and one sound session against it over 127.0.0.1.
// TearDown ends both, even when a test has stopped one of them itself.
class SoundStream : public ::testing::Test {
public:
    // Every test in this fixture depends on kNoSystemBus, so a false value stops the test before
    // anything is started.
    void SetUp() override { ASSERT_TRUE(kNoSystemBus); }

    void TearDown() override
    {
        // The session is dropped before the receiver is stopped. If a test already ran air_stop,
        // air_ is null here, since air_stop clears the pointer it is given.
        session_.reset();
        air_stop(&air_);
    }

    // A receiver with the given sound mode and a sender with a sound stream set up.
    void start(int soundMode)
    {
        // The two values after the sound mode are the video decode flag (0 here) and the stream
        // key. The size and rate are fixed values that these tests do not check.
        air_ = air_start(kStreamTestMac, "Lumacap(Sound)", 854, 480, 30, soundMode, 0, kStreamTestKey);
        ASSERT_NE(air_, nullptr);
        // A control port of 0 means the receiver is not listening yet. The loop polls every
        // millisecond for about 5 s before the assertion gives up.
        for (int i = 0; i < 5000 && air_get_control_port(air_) == 0; ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_NE(air_get_control_port(air_), 0);
        std::string error;
        // The control connection carries the session's setup. By the time it returns, the receiver
        // must report a sound stream.
        session_ = openSoundSession(Endpoint{"127.0.0.1", air_get_control_port(air_), {}}, &error);
        ASSERT_TRUE(session_) << error;
        ASSERT_TRUE(air_has_audio(air_));
    }

    SoundSender sender(const std::string& source = {})
    {
        auto opened = session_->sender(source);
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }

    // Waits until the stream has handled `count` datagrams on its two ports.
    static void waitHandled(AirTunesServer& server, uint64_t count)
    {
        // Polls for up to about 10 s. The counters include datagrams the stream dropped, since
        // each case waits for as many as it sent even when fewer are queued.
        for (int i = 0; i < 10000; ++i) {
            if (server.counters.dataDatagrams + server.counters.controlDatagrams >= count)
                return;
            std::this_thread::sleep_for(1ms);
        }
        // FAIL() only returns from this helper, so the calling test carries on and its own
        // comparison then reports what is missing.
        FAIL() << "the stream handled " << server.counters.dataDatagrams + server.counters.controlDatagrams << " of "
               << count << " datagrams";
    }

    // The packets waiting in the stream's queue, as bytes.
    static std::vector<std::vector<uint8_t>> drain(AirTunesServer& server)
    {
        // The zero argument lets an empty queue end the loop instead of waiting on it. One
        // AVPacket is reused: each payload is copied out and then unreferenced before the next
        // get.
        std::vector<std::vector<uint8_t>> out;
        AVPacket* packet = av_packet_alloc();
        while (packet_queue_get(&server.decoder->queue, packet, 0) == 0) {
            out.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        return out;
    }

    std::string log() const { return log_.text(); }

    Air* air_ = nullptr;
    // Held in an optional so TearDown and the stop tests can end the session before the receiver
    // goes.
    std::optional<SoundSession> session_;
    lumacap_test::KitLogCapture log_;
};

}  // namespace

TEST_F(SoundStream, DatagramsReachTheQueueDecryptedInSequence)
{
    start(1);
    // A 100-byte payload: six blocks encrypted by openssl, four bytes in the clear.
    std::vector<uint8_t> plain(100);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i * 7 + 3);

    // A Frame is RTP plus payload from the local sender. A Foreign frame comes from 127.0.0.2. Raw
    // bytes go unchanged to the data port, and Control is a whole RTP datagram sent to the control
    // port.
    struct Datagram {
        enum class Kind { Frame, Control, Raw, Foreign } kind;
        uint16_t sequence = 0;
        std::vector<uint8_t> bytes;  // the payload of a frame, the whole datagram otherwise
    };
    using K = Datagram::Kind;
    auto frame = [](uint16_t sequence, const std::string& mark) { return Datagram{K::Frame, sequence, marked(mark)}; };
    // One scenario: the datagrams sent in order and the payloads expected in the queue, also in
    // order.
    struct Case {
        const char* what;
        std::vector<Datagram> sent;
        std::vector<std::vector<uint8_t>> queued;
    };
    // Traces for three cases. In the forged-within-reach case, 400 is ahead of 100, so it is
    // queued and becomes the last number. 101 to 103 are then behind it and dropped, and 104
    // completes the run 101 to 104, which moves the window. In the jump case, 40000 is 39900 past
    // 100, more than 0x8000, so it counts as behind. 40000 to 40003 make the run, so 40003 is the
    // first one queued. Across the wrap, 2 is 4 past 65534.
    std::vector<Case> cases = {
        {"a repeated and an older number are dropped",
         {frame(10, "10"), frame(11, "11"), frame(11, "11 again"), frame(9, "9"), frame(12, "12")},
         {marked("10"), marked("11"), marked("12")}},
        {"the numbers wrap",
         {frame(65535, "65535"), frame(0, "0"), frame(1, "1")},
         {marked("65535"), marked("0"), marked("1")}},
        {"a gap across the wrap", {frame(65534, "65534"), frame(2, "2")}, {marked("65534"), marked("2")}},
        {"the first datagram passes whatever its number",
         {frame(30000, "30000"), frame(29999, "29999"), frame(30001, "30001")},
         {marked("30000"), marked("30001")}},
        // A forged datagram from the sender's address: one far ahead moves nothing; one within
        // reach is left behind once the sender's own numbers come four in a row.
        {"one forged number half the range ahead",
         {frame(100, "100"), frame(100 + 0x8000, "forged"), frame(101, "101"), frame(102, "102")},
         {marked("100"), marked("101"), marked("102")}},
        {"one forged number within reach",
         {frame(100, "100"), frame(400, "forged"), frame(101, "101"), frame(102, "102"), frame(103, "103"),
          frame(104, "104"), frame(105, "105")},
         {marked("100"), marked("forged"), marked("104"), marked("105")}},
        {"the sender's numbers jump: a run of four moves the window",
         {frame(100, "100"), frame(40000, "40000"), frame(40001, "40001"), frame(40002, "40002"), frame(40003, "40003"),
          frame(40004, "40004")},
         {marked("100"), marked("40003"), marked("40004")}},
        {"control port datagrams never reach the queue", {{K::Control, 100, {}}, frame(6, "6")}, {marked("6")}},
        {"datagrams shorter than the RTP header are dropped",
         {{K::Raw, 0, std::vector<uint8_t>(11, 0x80)}, {K::Raw, 0, {}}, frame(3, "3")},
         {marked("3")}},
        {"datagrams from another address are dropped", {{K::Foreign, 50, marked("50")}, frame(2, "2")}, {marked("2")}},
        {"a 100-byte payload", {{K::Raw, 7, {}}}, {plain}},
    };
    // The last case's datagram: encrypted independently of both peers.
    {
        // Built once, before the loop. It relies on sessionKey and eiv staying the same through
        // the per-case setupStream calls.
        auto header = rtpHeader(7);
        auto& datagram = cases.back().sent[0].bytes;
        datagram.assign(header.begin(), header.end());
        // Only the first 96 bytes (six blocks) go to openssl, because -nopad accepts whole blocks
        // only. The last 4 bytes are appended in the clear.
        auto encrypted = opensslCbc("-e", std::span(plain).first(96), session_->sessionKey, session_->eiv);
        // Exactly 96 bytes shows that openssl added no padding block.
        ASSERT_EQ(encrypted.size(), 96u);
        datagram.insert(datagram.end(), encrypted.begin(), encrypted.end());
        datagram.insert(datagram.end(), plain.begin() + 96, plain.end());
        // And the receiver's plain text is what openssl decrypts.
        EXPECT_EQ(opensslCbc("-d", encrypted, session_->sessionKey, session_->eiv),
                  std::vector<uint8_t>(plain.begin(), plain.begin() + 96));
    }

    for (const Case& c : cases) {
        std::string error;
        ASSERT_TRUE(session_->setupStream(&error)) << error;  // a fresh stream: no last number yet
        // Fetched after the setup, so it is the fresh stream's server and its counters start from
        // this case.
        std::shared_ptr<AirTunesServer> server = air_sound_stream(air_);
        ASSERT_TRUE(server);
        // Both senders are made anew for each case, after that case's setup.
        SoundSender local = sender();
        SoundSender foreign = sender("127.0.0.2");
        for (const Datagram& d : c.sent) {
            switch (d.kind) {
            case K::Frame: ASSERT_TRUE(local.sendFrame(d.sequence, d.bytes)) << c.what; break;
            case K::Foreign: ASSERT_TRUE(foreign.sendFrame(d.sequence, d.bytes)) << c.what; break;
            case K::Raw: ASSERT_TRUE(local.sendData(d.bytes)) << c.what; break;
            // A well-formed RTP datagram with a properly encrypted payload and a plausible number.
            // It must still be counted and never queued.
            case K::Control: {
                auto header = rtpHeader(d.sequence);
                auto datagram = std::vector<uint8_t>(header.begin(), header.end());
                auto payload = encryptPayload(marked("control"), session_->sessionKey, session_->eiv);
                datagram.insert(datagram.end(), payload.begin(), payload.end());
                ASSERT_TRUE(local.sendControl(datagram)) << c.what;
                break;
            }
            }
        }
        // Without this wait, the drain could run before the datagrams arrive and see a shorter
        // queue.
        waitHandled(*server, c.sent.size());
        EXPECT_EQ(drain(*server), c.queued) << c.what;
    }
}

TEST_F(SoundStream, AStreamNobodyTakesKeepsOnlyTheNewestPackets)
{
    start(1);
    std::shared_ptr<AirTunesServer> server = air_sound_stream(air_);
    ASSERT_TRUE(server);
    SoundSender local = sender();
    // The test expects the queue to keep 512 packets. Of the 600 sent, the 88 oldest must be the
    // ones dropped.
    constexpr uint16_t kSent = 600, kKept = 512, kBatch = 50;
    for (uint16_t sequence = 1; sequence <= kSent; ++sequence) {
        ASSERT_TRUE(local.sendFrame(sequence, marked(std::to_string(sequence))));
        // Waiting after every 50 datagrams keeps at most 50 unread in the socket, so none are lost
        // before the stream sees them.
        if (sequence % kBatch == 0)
            waitHandled(*server, sequence);  // no datagram lost in the socket's buffer
    }
    auto queued = drain(*server);
    ASSERT_EQ(queued.size(), kKept);
    // 600 - 512 + 1 = 89 is the oldest number that survives.
    EXPECT_EQ(queued.front(), marked(std::to_string(kSent - kKept + 1)));
    EXPECT_EQ(queued.back(), marked(std::to_string(kSent)));
    EXPECT_EQ(server->counters.overflowPackets, kSent - kKept);
}

TEST_F(SoundStream, SoundModeZeroQueuesNothingAndATakerWaitsForTheStop)
{
    // Sound mode 0: datagrams are still received and counted, but none are queued.
    start(0);
    std::shared_ptr<AirTunesServer> server = air_sound_stream(air_);
    ASSERT_TRUE(server);
    SoundSender local = sender();
    const std::vector<uint8_t> silence(kSilentFrameSize, 0);
    for (uint16_t sequence = 1; sequence <= 5; ++sequence)
        ASSERT_TRUE(local.sendFrame(sequence, silence));
    waitHandled(*server, 5);
    EXPECT_TRUE(drain(*server).empty());
    EXPECT_EQ(server->counters.queuedPackets, 0u);

    // The bounded wait gives up; the unbounded one lasts until the stream is torn down.
    EXPECT_EQ(air_get_audio_frame_timed(air_, 20), nullptr);
    // This get has no bound. It runs on another thread, and the 50 ms timeout shows that it is
    // blocked.
    auto taker = std::async(std::launch::async, [this] { return FramePtr(air_get_audio_frame(air_)); });
    EXPECT_EQ(taker.wait_for(50ms), std::future_status::timeout);
    // The TEARDOWN ends the stream and so wakes the blocked taker, which gets null.
    ASSERT_TRUE(session_->teardown());
    EXPECT_EQ(taker.get(), nullptr);
    EXPECT_FALSE(air_has_audio(air_));
    EXPECT_EQ(air_get_audio_frame(air_), nullptr);  // no stream: at once
}

TEST_F(SoundStream, SilentFramesDecodeToS16StereoAndGarbageIsSkipped)
{
    start(1);
    SoundSender local = sender();
    const std::vector<uint8_t> silence(kSilentFrameSize, 0);
    // Pattern bytes: 0xA5 XOR i*37 in 8 bits, so garbage[0] is 0xA5 and garbage[1] is 0x80.
    std::vector<uint8_t> garbage(kSilentFrameSize);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<uint8_t>(0xA5 ^ (i * 37));

    // Consecutive numbers from 100 keep every datagram in sequence, so all four reach the decoder
    // in this order.
    const std::vector<uint8_t>* payloads[] = {&silence, &silence, &garbage, &silence};
    uint16_t sequence = 100;
    for (const auto* payload : payloads)
        ASSERT_TRUE(local.sendFrame(sequence++, *payload));
    // One get per payload. The garbage datagram yields its own null result rather than letting the
    // next silence through early.
    for (const auto* payload : payloads) {
        FramePtr frame(air_get_audio_frame(air_));
        if (payload == &garbage) {
            EXPECT_EQ(frame, nullptr);
            continue;
        }
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->format, AV_SAMPLE_FMT_S16);
        EXPECT_EQ(frame->ch_layout.nb_channels, 2);
        EXPECT_EQ(frame->sample_rate, 44100);
        // 480 stereo S16 samples take 480 × 2 × 2 = 1920 bytes, all in the one interleaved plane.
        EXPECT_EQ(frame->nb_samples, 480);
        ASSERT_EQ(frame->linesize[0], 1920);
        EXPECT_EQ(std::vector<uint8_t>(frame->data[0], frame->data[0] + 1920), std::vector<uint8_t>(1920, 0));
    }
    // A payload that does not decode leaves the receiver running.
    EXPECT_TRUE(air_is_running(air_));
}

TEST_F(SoundStream, ADecoderThatCannotOpenLeavesASilentStream)
{
    // A decoder list whose only name matches no decoder.
    const std::string_view missing[] = {"no-such-decoder"};
    // Starts the sound server directly, without a receiver. air_ stays null, and TearDown gets
    // null.
    std::shared_ptr<AirTunesServer> server = airtunes_start(1, missing);
    ASSERT_TRUE(server);
    EXPECT_NE(server->dataPort, 0);
    // The failed open is logged, yet the server still binds its data port.
    EXPECT_NE(log().find("avcodec_open2 "), std::string::npos) << log();
    // With no decoder the get comes back null, even with -1 as its argument.
    FramePtr frame(airtunes_get_frame(*server, -1));
    EXPECT_EQ(frame, nullptr);
    airtunes_stop(*server);
}

TEST_F(SoundStream, StopsAndSessionEndsWakeABlockedTaker)
{
    // One way to end the stream or the session, and what it must do to a taker blocked on a frame.
    struct Way {
        const char* what;
        std::function<void(SoundStream&)> stop;
        bool streamStops = true;  // else only its queue is aborted
        bool handleGoes = false;  // the taker then holds the stream, not the handle
    };
    // The control-connection row keeps the stream and only aborts its queue. The air_stop row
    // stops the whole receiver, so the taker uses the stream directly.
    const Way ways[] = {
        {"TEARDOWN", [](SoundStream& self) { ASSERT_TRUE(self.session_->teardown()); }},
        {"a replacing SETUP", [](SoundStream& self) { ASSERT_TRUE(self.session_->setupStream()); }},
        {"the control connection closes", [](SoundStream& self) { self.session_->control.close(); }, false},
        {"air_stop", [](SoundStream& self) { air_stop(&self.air_); }, true, true},
    };
    for (const Way& way : ways) {
        start(1);
        std::shared_ptr<AirTunesServer> server = air_sound_stream(air_);
        // The lambda holds its own copy of the server pointer. The air_stop row frees the handle,
        // while the stream stays alive for the taker until the taker returns.
        auto taker = std::async(std::launch::async, [air = air_, server, &way] {
            return FramePtr(way.handleGoes ? airtunes_get_frame(*server, -1) : air_get_audio_frame(air));
        });
        // Still waiting after 50 ms shows the taker is blocked before the stop runs.
        EXPECT_EQ(taker.wait_for(50ms), std::future_status::timeout) << way.what;
        auto begin = std::chrono::steady_clock::now();
        way.stop(*this);
        EXPECT_EQ(taker.get(), nullptr) << way.what;
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
        // The wake-up time is printed for reading, not checked.
        std::printf("taker woken by %s after %lld us\n", way.what, static_cast<long long>(took.count()));
        if (way.streamStops) {
            EXPECT_EQ(server->running, 0) << way.what;  // the receive thread has ended
        }
        // Each way gets a fresh receiver and session. After the air_stop row, air_ is already
        // null.
        session_.reset();
        air_stop(&air_);
    }
}
