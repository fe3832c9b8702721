// The recorder's video source: the plane copy as a table, then both paths through a real
// receiver on 127.0.0.1 fed by the mirror-sender, with FFmpeg's decoder judging the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "LumacapKit/RVVideoRecorder.h"
#include "Platform/Core/H264Encoder.h"
#include "Platform/Core/AVHandles.h"
#include "Platform/Core/MediaClock.h"
#include "Platform/Core/PixelBuffer.h"
#include "tests/Recorder/AudioTestSupport.h"
#include "tests/Recorder/ReceiverTestSupport.h"
#include "tools/mirror-sender/MirrorSenderVideo.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace std::chrono_literals;
using audiotest::CapturedLog;
using receivertest::clip;
using receivertest::eventually;
using Bytes = std::vector<uint8_t>;

namespace {

// ---- The plane copy

constexpr uint8_t kBlack[3] = {16, 128, 128};
constexpr uint8_t kPadding = 0xEE;  // bytes of a picture row beyond its width

// Gives each byte of the test picture a value set by its plane, row and column, taken modulo 256,
// so a byte copied to the wrong place shows up. For example, plane 1, row 2, column 3 gives 67 +
// 26 + 21 + 1 = 115.
uint8_t pattern(int plane, size_t row, size_t col)
{
    return static_cast<uint8_t>(plane * 67 + row * 13 + col * 7 + 1);
}

// Chroma planes of 4:2:0 have half the luma rows, rounded up: a height of 3 gives 2 chroma rows.
size_t rowsOf(int plane, int height)
{
    return static_cast<size_t>(plane ? (height + 1) / 2 : height);
}
// Same rounding for columns: a width of 5 gives 3 chroma columns.
size_t widthOf(int plane, int width)
{
    return static_cast<size_t>(plane ? (width + 1) / 2 : width);
}

// A 4:2:0 picture in planes of exactly rows × stride bytes, so that ASan sees any read past them.
struct TestPicture {
    // The planes own the bytes and the frame only points into them, so the frame may be used only
    // while this picture lives.
    std::array<Bytes, 3> planes;
    platform::AVFramePtr frame{av_frame_alloc()};

    TestPicture(int width, int height, std::array<size_t, 3> strides)
    {
        frame->width = width;
        frame->height = height;
        frame->format = AV_PIX_FMT_YUV420P;
        for (int p = 0; p < 3; ++p) {
            // The whole plane is first filled with kPadding, so the bytes between the picture's
            // width and its stride hold a value the copy must never carry into the buffer.
            planes[p].assign(strides[p] * rowsOf(p, height), kPadding);
            for (size_t row = 0; row < rowsOf(p, height); ++row)
                for (size_t col = 0; col < widthOf(p, width); ++col)
                    planes[p][row * strides[p] + col] = pattern(p, row, col);
            frame->data[p] = planes[p].data();
            // The stride may be wider than the plane's width; the copy has to step rows by this
            // value, not by the width.
            frame->linesize[p] = static_cast<int>(strides[p]);
        }
    }
};

// The copy writes the pattern only where both the picture and the buffer reach, and video-range
// black everywhere else. With privacy, the whole buffer is black.
TEST(CopyPictureToPixelBuffer, BoundedByBothSidesAndBlackWhereThePictureIsNot)
{
    constexpr int kBufferWidth = 6, kBufferHeight = 4;
    // Zero is not a real stride here; the loop below replaces it with the buffer's own stride for
    // that plane.
    constexpr size_t kSame = 0;  // a stride equal to the buffer's
    struct Case {
        const char* what;
        int width, height;
        std::array<size_t, 3> strides;
        bool privacy;
    };
    // Strides such as {6, 3, 3} are the tightest rows for the picture, so they differ from the
    // buffer's rows whenever the buffer pads. The smaller and larger pictures check that each side
    // bounds the copy.
    const Case cases[] = {
        {"equal strides", 6, 4, {kSame, kSame, kSame}, false},
        {"different strides", 6, 4, {6, 3, 3}, false},
        {"privacy, equal strides", 6, 4, {kSame, kSame, kSame}, true},
        {"privacy, different strides", 6, 4, {6, 3, 3}, true},
        {"picture smaller than the buffer", 4, 2, {4, 2, 2}, false},
        {"odd picture smaller than the buffer", 5, 3, {5, 3, 3}, false},
        {"picture larger than the buffer", 8, 6, {8, 4, 4}, false},
        {"picture larger, equal strides", 8, 6, {kSame, kSame, kSame}, false},
        {"picture larger, privacy", 8, 6, {8, 4, 4}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::PixelBufferRef buffer =
            platform::makePixelBuffer(kBufferWidth, kBufferHeight, platform::PixelFormat::YUV420Planar);
        ASSERT_TRUE(buffer);
        std::array<size_t, 3> strides = c.strides;
        for (int p = 0; p < 3; ++p) {
            if (strides[p] == kSame)
                strides[p] = buffer->bytesPerRowOfPlane(p);
            // An earlier picture of the pool: none of it may survive.
            std::fill_n(buffer->baseAddressOfPlane(p), buffer->bytesPerRowOfPlane(p) * buffer->heightOfPlane(p), 0x55);
        }
        TestPicture picture(c.width, c.height, strides);

        ASSERT_TRUE(copyPictureToPixelBuffer(*picture.frame, *buffer, c.privacy));

        for (int p = 0; p < 3; ++p) {
            int wrong = 0;
            for (size_t row = 0; row < buffer->heightOfPlane(p); ++row) {
                for (size_t col = 0; col < buffer->widthOfPlane(p); ++col) {
                    // The loops run over the buffer's plane, so a byte is covered only inside both
                    // plane sizes. For a 4×2 picture in the 6×4 buffer, chroma covers row 0,
                    // columns 0 to 1, of a 3×2 plane.
                    const bool covered = !c.privacy && row < rowsOf(p, c.height) && col < widthOf(p, c.width);
                    // Black is luma 16 with both chroma planes at 128.
                    const uint8_t expected = covered ? pattern(p, row, col) : kBlack[p];
                    const uint8_t got = buffer->baseAddressOfPlane(p)[row * buffer->bytesPerRowOfPlane(p) + col];
                    // Only the first wrong byte of a plane is reported; the rest are just counted,
                    // so one broken case gives one message per plane.
                    if (got != expected && wrong++ == 0)
                        ADD_FAILURE() << "plane " << p << " row " << row << " col " << col << ": " << int(got)
                                      << " instead of " << int(expected);
                }
            }
            EXPECT_EQ(wrong, 0) << "plane " << p;
        }
    }

    // A picture with more planes than the buffer is refused.
    platform::PixelBufferRef buffer =
        platform::makePixelBuffer(kBufferWidth, kBufferHeight, platform::PixelFormat::YUV420Planar);
    TestPicture picture(6, 4, {6, 3, 3});
    Bytes alpha(24, 0xFF);
    // A fourth data plane makes the picture have more planes than the YUV420 buffer, and the copy
    // must then return false.
    picture.frame->data[3] = alpha.data();
    picture.frame->linesize[3] = 6;
    EXPECT_FALSE(copyPictureToPixelBuffer(*picture.frame, *buffer, false));
}

// ---- Through the receiver

constexpr uint64_t kStart = 3000000;  // the first header's time stamp, 3 s
// The average bit rate handed to every video recorder these tests make.
constexpr int kBitrate = 800000;

// The first SPS and PPS of an avcC record, read by hand.
std::pair<Bytes, Bytes> parameterSets(const Bytes& avcC)
{
    // Reads one parameter set: a 16-bit big-endian length at the given offset, then that many
    // bytes. The at() calls throw on a record too short for the length bytes.
    auto read = [&](size_t at) {
        const size_t length = size_t(avcC.at(at)) << 8 | avcC.at(at + 1);
        return Bytes(avcC.begin() + long(at + 2), avcC.begin() + long(at + 2 + length));
    };
    // In an avcC record, the first SPS length sits at offset 6, after five header bytes and the
    // SPS count.
    Bytes sps = read(6);
    // The PPS length follows the SPS data and the one-byte PPS count.
    Bytes pps = read(6 + 2 + sps.size() + 1);
    return {sps, pps};
}

// The low five bits of a NAL unit's first byte are its type: 5 is an IDR slice, 7 an SPS and 8 a
// PPS.
std::vector<int> nalTypes(std::span<const uint8_t> annexB)
{
    std::vector<int> types;
    for (auto unit : platform::splitAnnexB(annexB))
        types.push_back(unit[0] & 0x1f);
    return types;
}

bool startsWithStartCode(const Bytes& bytes)
{
    // Accepts only the four-byte start code, and needs at least one byte after it.
    return bytes.size() > 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
}

// What the two callbacks received.
class Captured {
public:
    // The recorder may call the blocks from its own threads, so every access takes the mutex, and
    // the getters return copies.
    struct Params {
        int32_t width, height;
        Bytes sps, pps;
    };
    struct Packet {
        Bytes bytes;
        int64_t pts;
        bool key;
    };

    RVVideoRecorder::DataOutBlock dataBlock()
    {
        // Captures this, so the Captured must outlive any recorder holding the block. The block
        // always returns 0.
        return [this](std::span<const uint8_t> data, int64_t pts, bool keyFrame) {
            std::lock_guard lock(mutex_);
            packets_.push_back({{data.begin(), data.end()}, pts, keyFrame});
            return 0;
        };
    }
    RVVideoRecorder::ParamBlock paramBlock()
    {
        // Parameter sets are copied out of the spans, which need not outlive the call.
        return [this](int32_t width, int32_t height, std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
            std::lock_guard lock(mutex_);
            params_.push_back({width, height, {sps.begin(), sps.end()}, {pps.begin(), pps.end()}});
            return 0;
        };
    }
    std::vector<Params> params()
    {
        std::lock_guard lock(mutex_);
        return params_;
    }
    std::vector<Packet> packets()
    {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    size_t packetCount()
    {
        std::lock_guard lock(mutex_);
        return packets_.size();
    }

private:
    std::mutex mutex_;
    std::vector<Params> params_;
    std::vector<Packet> packets_;
};

// The minimum starts at 255 and the maximum at 0, so the first sample sets both.
struct PictureStats {
    int width = 0, height = 0;
    int lumaMin = 255, lumaMax = 0;
    int chromaOff = 0;  // the largest distance of U or V from 128
};

// FFmpeg's decoder over start-code packets, the parameter sets put in front of the first.
std::vector<PictureStats> decode(const Captured::Params& params, const std::vector<Captured::Packet>& packets)
{
    // Uses a single decoder thread, so each picture is decoded on the calling thread.
    platform::AVCodecContextPtr decoder(avcodec_alloc_context3(avcodec_find_decoder_by_name("h264")));
    decoder->thread_count = 1;
    EXPECT_EQ(avcodec_open2(decoder.get(), decoder->codec, nullptr), 0);
    platform::AVPacketPtr packet(av_packet_alloc());
    platform::AVFramePtr frame(av_frame_alloc());
    std::vector<PictureStats> pictures;
    // Drains every picture the decoder has ready. It runs after each packet and again after the
    // flush.
    auto receive = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            PictureStats s;
            s.width = frame->width;
            s.height = frame->height;
            for (int p = 0; p < 3; ++p) {
                for (size_t row = 0; row < rowsOf(p, frame->height); ++row) {
                    for (size_t col = 0; col < widthOf(p, frame->width); ++col) {
                        // Rows are stepped by linesize, since the decoder may pad them beyond the
                        // width.
                        const int v = frame->data[p][row * size_t(frame->linesize[p]) + col];
                        if (p == 0) {
                            s.lumaMin = std::min(s.lumaMin, v);
                            s.lumaMax = std::max(s.lumaMax, v);
                        } else {
                            s.chromaOff = std::max(s.chromaOff, std::abs(v - 128));
                        }
                    }
                }
            }
            pictures.push_back(s);
        }
    };
    for (size_t i = 0; i < packets.size(); ++i) {
        Bytes unit;
        // The captured packets carry no parameter sets; they came through the separate callback,
        // so both are put in front of the first packet with start codes.
        if (i == 0) {
            for (const Bytes* set : {&params.sps, &params.pps}) {
                unit.insert(unit.end(), {0, 0, 0, 1});
                unit.insert(unit.end(), set->begin(), set->end());
            }
        }
        unit.insert(unit.end(), packets[i].bytes.begin(), packets[i].bytes.end());
        // av_new_packet allocates the data with FFmpeg's input padding; the copy then fills the
        // payload.
        EXPECT_EQ(av_new_packet(packet.get(), int(unit.size())), 0);
        std::copy(unit.begin(), unit.end(), packet->data);
        EXPECT_EQ(avcodec_send_packet(decoder.get(), packet.get()), 0) << "packet " << i;
        av_packet_unref(packet.get());
        receive();
    }
    // A null packet flushes the decoder, so pictures it held back come out in the final drain.
    avcodec_send_packet(decoder.get(), nullptr);
    receive();
    return pictures;
}

class VideoRecorderTest : public ::testing::Test {
protected:
    // A phone with a mirror stream set up and its data connection open (nothing sent yet).
    void startMirroring(int decodeFlag)
    {
        // The re-encoding path passes 1 here, and the pass-through tests pass 0.
        receiver.start(0, decodeFlag);
        if (HasFatalFailure())
            return;
        std::string error;
        session =
            mirror_sender::openMirrorSession({"127.0.0.1", receiver.port(), {}}, "Lumacap,1", 1234567890123ULL, &error);
        ASSERT_TRUE(session) << error;
        sender =
            mirror_sender::VideoStreamSender::connect("127.0.0.1", uint16_t(session->mirror.dataPort), session->keys());
        ASSERT_TRUE(sender);
    }

    std::shared_ptr<RVVideoRecorder> makeRecorder()
    {
        // Width and height are 0. The re-encoded output is still checked to be 320×240, the clip's
        // size.
        auto recorder = RVVideoRecorder::recorderForWidth(0, 0, kBitrate);
        recorder->setAir(receiver.air());
        return recorder;
    }

    // Re-encodes a streamed clip and decodes what came out.
    void reencode(bool privacy, std::vector<PictureStats>& pictures)
    {
        startMirroring(1);
        ASSERT_FALSE(HasFatalFailure());
        const mirror_sender::H264Clip& c = clip(320, 240, 30);
        ASSERT_EQ(c.frames.size(), 30u);
        // The whole clip is sent before the recorder exists, so the recorder sees the pictures
        // arrive in one burst.
        ASSERT_TRUE(sender->streamClip(c, kStart, false));

        // Together with `after`, this brackets the host media clock, so the first stamp must fall
        // between the two readings.
        const double before = platform::currentMediaTime();
        auto recorder = makeRecorder();
        recorder->setPrivacy(privacy);
        ASSERT_TRUE(recorder->recordWithDataOutBlock(captured.dataBlock(), captured.paramBlock()));
        EXPECT_TRUE(captured.params().empty());  // the encoder announces them with its first frame
        EXPECT_TRUE(recorder->start());
        // The receiver's decoder may keep the last pictures back until more video comes.
        ASSERT_TRUE(eventually([&] { return captured.packetCount() >= 20; }));
        EXPECT_TRUE(recorder->stop());
        const double after = platform::currentMediaTime();

        const auto params = captured.params();
        ASSERT_EQ(params.size(), 1u);
        EXPECT_EQ(params[0].width, 320);
        EXPECT_EQ(params[0].height, 240);
        ASSERT_FALSE(params[0].sps.empty());
        ASSERT_FALSE(params[0].pps.empty());
        EXPECT_EQ(params[0].sps[0] & 0x1f, 7);
        EXPECT_EQ(params[0].pps[0] & 0x1f, 8);
        const auto packets = captured.packets();
        ASSERT_FALSE(packets.empty());
        // On the host's media clock from the first picture, then the phone's own steps, however
        // the pictures arrived (here all at once).
        EXPECT_GE(packets.front().pts, int64_t(before * 1e6));
        EXPECT_LE(packets.front().pts, int64_t(after * 1e6));
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_TRUE(startsWithStartCode(packets[i].bytes));
            if (i > 0) {
                // At 30 fps each step is 1000000 / 30 = 33333 µs, with one more allowed for
                // rounding, although the pictures came all at once.
                EXPECT_GE(packets[i].pts - packets[i - 1].pts, 1000000 / 30) << "picture " << i;
                EXPECT_LE(packets[i].pts - packets[i - 1].pts, 1000000 / 30 + 1) << "picture " << i;
            }
        }
        auto types = nalTypes(packets.front().bytes);
        // The first packet must hold an IDR slice, so a decoder can start there.
        EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());
        EXPECT_TRUE(packets.front().key) << "the encoder's own word";
        pictures = decode(params[0], packets);
        // Every packet must decode to exactly one picture.
        EXPECT_EQ(pictures.size(), packets.size());
        for (const PictureStats& s : pictures) {
            EXPECT_EQ(s.width, 320);
            EXPECT_EQ(s.height, 240);
        }
    }

    CapturedLog log;
    receivertest::Receiver receiver;
    std::optional<mirror_sender::MirrorSession> session;
    std::optional<mirror_sender::VideoStreamSender> sender;
    Captured captured;
};

TEST_F(VideoRecorderTest, PassThroughHandsOnTheReceiversPackets)
{
    startMirroring(0);
    const mirror_sender::H264Clip& c = clip(320, 240, 30);
    ASSERT_EQ(c.frames.size(), 30u);
    ASSERT_TRUE(sender->streamClip(c, kStart, false));

    auto recorder = makeRecorder();
    ASSERT_TRUE(recorder->recordWithDataOutBlock(captured.dataBlock(), captured.paramBlock()));
    // Announced in the set-up, before any packet.
    const auto params = captured.params();
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0].width, 320);
    EXPECT_EQ(params[0].height, 240);
    // Pass-through announces the phone's own SPS and PPS, exactly as the clip's avcC holds them,
    // during the set-up and before start.
    EXPECT_EQ(std::make_pair(params[0].sps, params[0].pps), parameterSets(c.avcC));

    EXPECT_TRUE(recorder->start());
    // Unlike re-encoding, pass-through hands on all 30 packets.
    ASSERT_TRUE(eventually([&] { return captured.packetCount() == c.frames.size(); }));
    EXPECT_TRUE(recorder->stop());
    EXPECT_TRUE(log.has("video capture end."));

    // Video after the stop reaches nobody.
    const size_t atStop = captured.packetCount();
    // Sends one more picture, 2 s after kStart, to show nothing reaches the callbacks after the
    // stop.
    ASSERT_TRUE(sender->sendVideo(c.frames[0].units, kStart + 2000000));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(captured.packetCount(), atStop);

    const auto packets = captured.packets();
    ASSERT_EQ(packets.size(), c.frames.size());
    auto types = nalTypes(packets[0].bytes);
    EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()) << "the first packet is a key frame";
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_TRUE(startsWithStartCode(packets[i].bytes)) << i;
        // The stamps count from 0 even though the sender's first stamp was kStart. Integer
        // division gives 33333 for picture 1 and 66666 for picture 2.
        EXPECT_EQ(packets[i].pts, int64_t(i * 1000000 / 30)) << i;  // the receiver's own stamps
        // Pass-through keeps the key-frame flag of each picture in the clip.
        EXPECT_EQ(packets[i].key, c.frames[i].key) << i;
    }
    EXPECT_EQ(captured.params().size(), 1u);
}

TEST_F(VideoRecorderTest, ReencodesDecodedPictures)
{
    std::vector<PictureStats> pictures;
    reencode(false, pictures);
    ASSERT_FALSE(HasFatalFailure());
    for (const PictureStats& s : pictures)
        EXPECT_GT(s.lumaMax - s.lumaMin, 64) << "the test pattern shows";
}

TEST_F(VideoRecorderTest, PrivacyMakesReencodedPicturesBlack)
{
    std::vector<PictureStats> pictures;
    reencode(true, pictures);
    ASSERT_FALSE(HasFatalFailure());
    for (const PictureStats& s : pictures) {
        // Black luma is 16; two steps either way allow for encoding loss, and chroma may stray two
        // steps from 128.
        EXPECT_GE(s.lumaMin, 14);
        EXPECT_LE(s.lumaMax, 18);
        EXPECT_LE(s.chromaOff, 2);
    }
}

TEST_F(VideoRecorderTest, StopEndsASetUpThatWaitsForCodecData)
{
    // Without codec data, the set-up call blocks, so it runs on its own thread.
    startMirroring(0);  // a mirror stream, but no codec data yet
    auto recorder = makeRecorder();
    auto settingUp = std::async(std::launch::async, [&] {
        return recorder->recordWithDataOutBlock(captured.dataBlock(), captured.paramBlock());
    });
    // Still blocked after 100 ms. The stop below must release it, and the set-up then returns true
    // with nothing announced.
    EXPECT_EQ(settingUp.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(recorder->stop());
    EXPECT_TRUE(settingUp.get());
    EXPECT_TRUE(captured.params().empty());
}

TEST_F(VideoRecorderTest, WithoutAReceiverSetUpAnswersAtOnceAndStopEndsAWaitingStart)
{
    struct BitRate {
        int32_t given, kept;
    };
    // A bit rate of 0 or less becomes 1000000, and a positive one is kept.
    for (BitRate b : {BitRate{0, 1000000}, BitRate{-5, 1000000}, BitRate{500000, 500000}})
        EXPECT_EQ(RVVideoRecorder::recorderForWidth(0, 0, b.given)->bitrate(), b.kept);
    // Each temporary recorder above is destroyed at the end of its statement, so both log lines
    // have already appeared.
    EXPECT_TRUE(log.has("VIDEO RECORDER ALLOC."));
    EXPECT_TRUE(log.has("VIDEO RECORDER DEALLOC!"));

    auto recorder = RVVideoRecorder::recorderForWidth(0, 0, 0);
    // Without an air set, the set-up returns at once and announces nothing.
    EXPECT_TRUE(recorder->recordWithDataOutBlock(captured.dataBlock(), captured.paramBlock()));
    EXPECT_TRUE(captured.params().empty());

    // No packet ever comes: start waits until the stop.
    auto starting = std::async(std::launch::async, [&] { return recorder->start(); });
    EXPECT_EQ(starting.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(recorder->stop());
    EXPECT_TRUE(log.has("video capture end."));
    EXPECT_TRUE(starting.get());
    EXPECT_TRUE(captured.params().empty());
    EXPECT_EQ(captured.packetCount(), 0u);

    // A stop before any start returns at once, and so does a start after it.
    auto unused = RVVideoRecorder::recorderForWidth(0, 0, 0);
    // On a recorder never started, stop returns at once, and so does a later start.
    EXPECT_TRUE(unused->stop());
    EXPECT_TRUE(unused->start());

    // The encoder giving up reaches the error callback.
    int errors = 0;
    recorder->setErrorCallback([&](RVVideoRecorderFailure failure, int) {
        EXPECT_EQ(failure, RVVideoRecorderFailure::encoder);
        ++errors;
    });
    // The failure reaches the callback before this call returns, exactly once, as an encoder
    // failure.
    recorder->videoEncoderDidFail(nullptr);
    EXPECT_EQ(errors, 1);
}

}  // namespace
