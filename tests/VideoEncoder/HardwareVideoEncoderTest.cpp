/*
 * Tests RVHardwareVideoEncoder by feeding it synthetic YUV pictures from its own pool and
 * recording the delegate's callbacks in order. The recordings are then checked against parameter
 * sets, key-frame positions and start codes, against FFmpeg's decoder, and against a probe of a
 * raw file written from the output. Other tests cover a lost picture that resets the session,
 * giving up after three failures in a row, and output dropped when no delegate is live. The last
 * tests check a table of length-prefixed to Annex-B conversions and the behaviour of pixel buffer
 * pools.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "H264TestSupport.h"
#include "LumacapKit/VideoEncoder/AnnexB.h"
#include "LumacapKit/VideoEncoder/RVHardwareVideoEncoder.h"
#include "Platform/Core/KitLog.h"

using testsupport::Bytes;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kBitRate = 800000;

// Records what the encoder hands back, in order.
class RecordingDelegate : public RVVideoEncodingDelegate {
public:
    void videoEncoder(RVVideoEncoding*, const uint8_t* videoData, uint64_t size) override
    {
        // Each callback takes the mutex before touching recorded state, so the test can read a
        // consistent record.
        std::lock_guard lock(mutex);
        events.push_back('F');
        frames.emplace_back(videoData, videoData + size);
    }
    void videoEncoderParam(RVVideoEncoding*, std::span<const uint8_t> spsBytes,
                           std::span<const uint8_t> ppsBytes) override
    {
        std::lock_guard lock(mutex);
        events.push_back('P');
        sps.assign(spsBytes.begin(), spsBytes.end());
        pps.assign(ppsBytes.begin(), ppsBytes.end());
    }
    void videoEncoderDidFail(RVVideoEncoding*) override
    {
        std::lock_guard lock(mutex);
        events.push_back('X');
    }

    std::mutex mutex;
    // Keeping the order in one string lets a test check the whole sequence at once, e.g. "PFFX".
    std::string events;  // 'P' parameters, 'F' frame, 'X' gave up
    std::vector<Bytes> frames;
    Bytes sps, pps;
};

// Hands `count` pictures from the encoder's pool to the encoder.
void feed(RVHardwareVideoEncoder& encoder, int first, int count)
{
    for (int i = first; i < first + count; ++i) {
        // The pool is fetched for every picture, so pictures after a session reset come from
        // whatever pool the encoder has by then.
        auto pool = encoder.getPixelBufferPool();
        ASSERT_TRUE(pool);
        auto picture = pool->createPixelBuffer();
        ASSERT_TRUE(picture);
        picture->lockBaseAddress();
        testsupport::fillYUV420(*picture, i);
        picture->unlockBaseAddress();
        // Timestamps grow by 33333 per picture, e.g. picture 30 gets 999990.
        encoder.encodeVideoData(std::move(picture), uint64_t(i) * 33333);
    }
}

Bytes withStartCode(const Bytes& unit)
{
    // SPS and PPS arrive without start codes, so they are prefixed before going into an Annex-B
    // stream.
    Bytes out{0, 0, 0, 1};
    out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

bool isIDR(const Bytes& frame)
{
    for (int type : testsupport::nalTypes(frame)) {
        // Type 5 is an IDR slice; one IDR unit makes the whole frame count as key.
        if (type == 5)
            return true;
    }
    return false;
}

using HardwareVideoEncoderTest = testsupport::LogCapturingTest;

TEST_F(HardwareVideoEncoderTest, EncodesHighProfileWithForcedKeyFramesAndStartCodes)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    RVHardwareVideoEncoder encoder(kWidth, kHeight, kBitRate);
    encoder.setDelegate(delegate);
    // The 61 pictures are numbered 1 to 61, which are the numbers used in keyPictures.
    feed(encoder, 1, 61);
    encoder.stopEncoder();

    EXPECT_NE(logText().find("USE VideoToolbox\n"), std::string::npos);
    // The parameter sets come once, before any frame, and every picture gives one frame.
    ASSERT_EQ(delegate->events, "P" + std::string(61, 'F'));
    ASSERT_GE(delegate->sps.size(), 4u);
    EXPECT_EQ(delegate->sps[0] & 0x1f, 7);
    // 100 is High profile.
    EXPECT_EQ(delegate->sps[1], 100) << "profile_idc";
    EXPECT_EQ(delegate->pps[0] & 0x1f, 8);

    // Key frames: the first picture, and every 30th (forced), never more than 30 apart.
    std::vector<int> keyPictures;
    for (size_t i = 0; i < delegate->frames.size(); ++i) {
        EXPECT_TRUE(testsupport::everyUnitHasFourByteStartCode(delegate->frames[i])) << "picture " << i + 1;
        if (isIDR(delegate->frames[i]))
            keyPictures.push_back(int(i) + 1);
    }
    EXPECT_EQ(keyPictures, (std::vector<int>{1, 30, 60}));

    // FFmpeg's decoder takes the stream as it comes: right size, no B-frames, key frames
    // where the IDR units are.
    testsupport::H264Decoder decoder;
    // The decoder gets no extradata, so the first access unit carries SPS and PPS ahead of the
    // first frame.
    Bytes first = withStartCode(delegate->sps);
    for (const Bytes& part : {withStartCode(delegate->pps), delegate->frames[0]})
        first.insert(first.end(), part.begin(), part.end());
    ASSERT_TRUE(decoder.decode(first));
    for (size_t i = 1; i < delegate->frames.size(); ++i)
        ASSERT_TRUE(decoder.decode(delegate->frames[i]));
    decoder.finish();
    // finish has already drained the decoder. Without reordering, decoded picture i matches frame
    // i.
    ASSERT_EQ(decoder.pictures().size(), 61u);
    for (size_t i = 0; i < decoder.pictures().size(); ++i) {
        const auto& picture = decoder.pictures()[i];
        EXPECT_EQ(picture.width, kWidth);
        EXPECT_EQ(picture.height, kHeight);
        EXPECT_NE(picture.pictureType, 'B');
        EXPECT_EQ(picture.keyFrame, isIDR(delegate->frames[i])) << "picture " << i + 1;
    }

    // The whole stream, as a raw H.264 file, probes as High profile without reordering.
    testsupport::TempDir dir;
    const auto file = dir.path() / "stream.h264";
    {
        std::ofstream out(file, std::ios::binary);
        for (const Bytes& unit : {withStartCode(delegate->sps), withStartCode(delegate->pps)})
            out.write(reinterpret_cast<const char*>(unit.data()), std::streamsize(unit.size()));
        for (const Bytes& frame : delegate->frames)
            out.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
    }
    testsupport::ProbedStream stream;
    testsupport::expectH264WithoutReordering(file, FF_PROFILE_H264_HIGH, kWidth, kHeight, stream);
}

TEST_F(HardwareVideoEncoderTest, FailedPictureResetsSessionWithoutAnnouncingParametersAgain)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    RVHardwareVideoEncoder encoder(kWidth, kHeight, kBitRate);
    encoder.setDelegate(delegate);
    feed(encoder, 1, 4);
    // Picture 5 has the wrong size: it is lost and the session is made anew.
    encoder.encodeVideoData(platform::makePixelBuffer(kWidth / 2, kHeight / 2, platform::PixelFormat::YUV420Planar), 5);
    // Pictures 6 to 35 follow, so 4 + 30 good pictures give 34 frames.
    feed(encoder, 6, 30);

    ASSERT_EQ(delegate->events, "P" + std::string(34, 'F'));
    std::vector<int> keyPictures;
    for (size_t i = 0; i < delegate->frames.size(); ++i) {
        if (isIDR(delegate->frames[i]))
            keyPictures.push_back(int(i < 4 ? i + 1 : i + 2));  // picture 5 gave no frame
    }
    // The new session starts with a key frame; the count went on, so 30 is still forced.
    EXPECT_EQ(keyPictures, (std::vector<int>{1, 6, 30}));
}

TEST_F(HardwareVideoEncoderTest, GivesUpAfterThreeFailuresInARow)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    RVHardwareVideoEncoder encoder(kWidth, kHeight, kBitRate);
    encoder.setDelegate(delegate);
    feed(encoder, 1, 2);
    // Two good pictures, then three 16x16 pictures that each fail; later pictures give nothing, so
    // events stop at "PFFX".
    for (int i = 0; i < 3; ++i)
        encoder.encodeVideoData(platform::makePixelBuffer(16, 16, platform::PixelFormat::YUV420Planar), 0);
    feed(encoder, 6, 3);

    EXPECT_EQ(delegate->events, "PFFX");
    EXPECT_NE(logText().find("giving up"), std::string::npos);
    EXPECT_FALSE(encoder.getPixelBufferPool() == nullptr) << "the last session's pool stays";
}

TEST_F(HardwareVideoEncoderTest, OutputWithoutLiveDelegateIsDropped)
{
    RVHardwareVideoEncoder encoder(kWidth, kHeight, kBitRate);
    feed(encoder, 1, 3);  // no delegate yet

    auto delegate = std::make_shared<RecordingDelegate>();
    encoder.setDelegate(delegate);
    feed(encoder, 4, 2);
    // The parameter sets went with the first key frame, to nobody; they are not sent again.
    EXPECT_EQ(delegate->events, "FF");

    encoder.setDelegate(delegate);
    // The encoder keeps only a weak reference, which expires once the test drops its shared_ptr.
    delegate.reset();
    feed(encoder, 6, 2);  // the delegate is gone: nothing to call, nothing breaks
    EXPECT_TRUE(encoder.h264Delegate().expired());
}

struct ConversionCase {
    const char* name;
    Bytes input;
    Bytes expected;
};

TEST(AnnexBConversion, Table)
{
    Bytes ten(10, 0x41), twenty(20, 0x65);
    // Each unit is written as a 4-byte big-endian length followed by its body, e.g. {10, &ten}
    // gives 00 00 00 0a and then ten bytes. A null body writes the length alone, so a length can
    // claim more bytes than follow it.
    auto prefixed = [](std::initializer_list<std::pair<uint32_t, const Bytes*>> units) {
        Bytes out;
        for (auto [length, unit] : units) {
            out.insert(out.end(),
                       {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)});
            if (unit)
                out.insert(out.end(), unit->begin(), unit->end());
        }
        return out;
    };
    Bytes tenTwenty{0, 0, 0, 1};
    tenTwenty.insert(tenTwenty.end(), ten.begin(), ten.end());
    tenTwenty.insert(tenTwenty.end(), {0, 0, 0, 1});
    tenTwenty.insert(tenTwenty.end(), twenty.begin(), twenty.end());
    Bytes tenOnly{0, 0, 0, 1};
    tenOnly.insert(tenOnly.end(), ten.begin(), ten.end());
    Bytes tenThenTail = prefixed({{10, &ten}});
    // One 10-byte unit followed by three spare zero bytes, too short to be a length field.
    tenThenTail.insert(tenThenTail.end(), {0, 0, 0});

    // Every malformed case, including lengths past the buffer and 0xffffffff, expects empty output
    // rather than a partial stream.
    const ConversionCase cases[] = {
        {"two units of 10 and 20 bytes", prefixed({{10, &ten}, {20, &twenty}}), tenTwenty},
        {"empty", {}, {}},
        {"total of 4 bytes", {0, 0, 0, 0}, {}},
        {"total of 3 bytes", {0, 0, 1}, {}},
        {"length beyond the buffer", prefixed({{10, &ten}, {21, &twenty}}), {}},
        {"length far beyond the buffer", prefixed({{0xffffffff, &ten}}), {}},
        {"a tail of 4 bytes or less is ignored", tenThenTail, tenOnly},
        {"only empty units", prefixed({{0, nullptr}, {0, nullptr}}), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(annexBFromLengthPrefixed(c.input), c.expected) << c.name;
}

TEST(PixelBufferPool, HandsOutPlanarBuffersAndReusesThem)
{
    // 854 is even, so each chroma plane is exactly 427x240. Strides may be padded past the width.
    platform::PixelBufferPool pool(854, 480, platform::PixelFormat::YUV420Planar);
    uint8_t* firstLuma = nullptr;
    {
        auto picture = pool.createPixelBuffer();
        ASSERT_TRUE(picture);
        EXPECT_TRUE(picture->isPlanar());
        ASSERT_EQ(picture->planeCount(), 3u);
        const size_t widths[] = {854, 427, 427}, heights[] = {480, 240, 240};
        for (size_t plane = 0; plane < 3; ++plane) {
            EXPECT_EQ(picture->widthOfPlane(plane), widths[plane]);
            EXPECT_EQ(picture->heightOfPlane(plane), heights[plane]);
            EXPECT_GE(picture->bytesPerRowOfPlane(plane), widths[plane]);
            ASSERT_NE(picture->baseAddressOfPlane(plane), nullptr);
        }
        // A plane index past the plane count gives null.
        EXPECT_EQ(picture->baseAddressOfPlane(3), nullptr);
        firstLuma = picture->baseAddressOfPlane(0);
        firstLuma[0] = 0x5a;
    }
    auto again = pool.createPixelBuffer();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->baseAddressOfPlane(0), firstLuma) << "a returned buffer is handed out again";
    EXPECT_EQ(again->baseAddressOfPlane(0)[0], 0x5a) << "with its content kept";
    auto second = pool.createPixelBuffer();
    // `again` still holds the first buffer, so a second request must get different memory.
    EXPECT_NE(second->baseAddressOfPlane(0), firstLuma);

    auto bgra = platform::makePixelBuffer(7, 3, platform::PixelFormat::BGRA32);
    ASSERT_TRUE(bgra);
    EXPECT_FALSE(bgra->isPlanar());
    EXPECT_EQ(bgra->planeCount(), 0u);
    // 7 pixels of 4 bytes need at least 28 bytes per row. A zero width gives no buffer.
    EXPECT_GE(bgra->bytesPerRow(), 28u);
    EXPECT_FALSE(platform::makePixelBuffer(0, 3, platform::PixelFormat::BGRA32));
}

TEST(PixelBufferPool, BuffersOutliveTheirPool)
{
    platform::PixelBufferRef picture;
    {
        platform::PixelBufferPool pool(64, 64, platform::PixelFormat::YUV420Planar);
        picture = pool.createPixelBuffer();
    }
    ASSERT_TRUE(picture);
    // The buffer outlives the pool that made it, and writing to its last plane exercises that
    // memory.
    picture->baseAddressOfPlane(2)[0] = 1;  // still valid memory (ASan checks)
}

}  // namespace
