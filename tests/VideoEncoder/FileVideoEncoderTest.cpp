/*
 * Tests the kit's H.264 path in three layers: hand-built MP4 box trees written to temp files and
 * walked with MP4Atom, the table that RVVideoEncoder::startsNewFrame must follow when it groups
 * NAL units into frames, and end-to-end runs that feed BGRA pictures to the encoder. The
 * end-to-end tests pass two callbacks to the encoder, one for frames and one for the avcC record,
 * and both fill a shared Delivered under its mutex. The tests wait on Delivered's condition
 * variable and then check the times, the avcC bytes and whether a test decoder can decode every
 * frame. The last test writes a QuickTime movie through VideoEncoder and probes it with FFmpeg.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "H264TestSupport.h"
#include "LumacapKit/VideoEncoder/MP4Atom.h"
#include "LumacapKit/VideoEncoder/NALUnitParser.h"
#include "LumacapKit/VideoEncoder/RVVideoEncoder.h"
#include "Platform/Core/KitLog.h"

using testsupport::Bytes;
namespace fs = std::filesystem;

namespace {

// ---- box trees

void put32(Bytes& out, uint64_t v)
{
    // Writes the low 32 bits big-endian: 12 becomes 00 00 00 0C.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}
void put64(Bytes& out, uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}
void putType(Bytes& out, const char* type)
{
    // Copies exactly four characters, with no terminator.
    out.insert(out.end(), type, type + 4);
}
// A box with a 32-bit size (or `size` as given) around `payload`.
Bytes box(const char* type, const Bytes& payload, int64_t size = -1)
{
    Bytes out;
    // The default size is the 8-byte header plus the payload. An explicit size lets cases build
    // boxes of size 0, truncated boxes or boxes smaller than their header.
    put32(out, size >= 0 ? uint64_t(size) : 8 + payload.size());
    putType(out, type);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
Bytes largeBox(const char* type, const Bytes& payload, uint64_t size = 0)
{
    Bytes out;
    // A size field of 1 means a 64-bit size follows the type, which gives a 16-byte header.
    put32(out, 1);
    putType(out, type);
    put64(out, size ? size : 16 + payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
Bytes uuidBox(const Bytes& payload)
{
    Bytes out;
    // A 16-byte extended type filled with 0xab, so the header is 24 bytes.
    put32(out, 8 + 16 + payload.size());
    putType(out, "uuid");
    out.insert(out.end(), 16, 0xab);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// offset is where a box's payload starts in the file, and length is the payload size without the
// header.
struct SeenBox {
    std::string type;
    int64_t offset;
    int64_t length;
    bool operator==(const SeenBox&) const = default;
};

std::string typeName(uint32_t type)
{
    // Unpacks a big-endian fourCC into its four characters.
    return {char(type >> 24), char(type >> 16), char(type >> 8), char(type)};
}

TEST(MP4Atom, WalksBoxTrees)
{
    struct Case {
        const char* name;
        Bytes file;
        std::vector<SeenBox> children;
    };
    // Worked example for "plain boxes": ftyp spans bytes 0-15 with its payload at 8, free has its
    // header at 16 and an empty payload at 24, and moov has its header at 24 and a 4-byte payload
    // at 32. A size of 0 runs to the end: the mdat header sits at 8-15 and its payload covers the
    // last 7 bytes. A uuid box's payload starts after its 24-byte header.
    const Case cases[] = {
        {"plain boxes",
         cat({box("ftyp", Bytes(8, 1)), box("free", {}), box("moov", Bytes(4, 2))}),
         {{"ftyp", 8, 8}, {"free", 24, 0}, {"moov", 32, 4}}},
        {"64-bit size", cat({largeBox("mdat", Bytes(5, 3)), box("moov", {})}), {{"mdat", 16, 5}, {"moov", 29, 0}}},
        {"size 0 runs to the end of the parent",
         cat({box("ftyp", {}), box("mdat", Bytes(7, 4), 0)}),
         {{"ftyp", 8, 0}, {"mdat", 16, 7}}},
        {"uuid has a longer header", cat({uuidBox(Bytes(3, 5)), box("moov", {})}), {{"uuid", 24, 3}, {"moov", 35, 0}}},
        {"truncated box ends the walk", cat({box("ftyp", {}), box("moov", Bytes(4, 6), 100)}), {{"ftyp", 8, 0}}},
        {"size below the header ends the walk", cat({box("ftyp", {}), box("junk", Bytes(8, 7), 4)}), {{"ftyp", 8, 0}}},
        {"64-bit size beyond the file", cat({largeBox("mdat", Bytes(5, 3), uint64_t(1) << 63)}), {}},
        {"header cut short", Bytes{0, 0, 0, 16, 'f', 't'}, {}},
    };
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir.path() / "boxes.mp4";
        // Each case is written to a fresh file.
        fs::remove(path);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.file.data()), std::streamsize(c.file.size()));
        auto file = std::make_shared<const MP4File>(path.c_str());
        ASSERT_TRUE(file->valid());
        // The root spans the whole file under the made-up type "file", and its children are the
        // top-level boxes.
        auto root = MP4Atom::atomAt(0, file->size(), MP4Atom::fourCC("file"), file);
        std::vector<SeenBox> seen;
        // nextChild returns null when the walk ends, whether at the end of the file or at a
        // malformed box.
        while (auto child = root->nextChild())
            seen.push_back({typeName(child->type()), child->offset(), child->length()});
        EXPECT_EQ(seen, c.children) << c.name;
    }
}

TEST(MP4Atom, FindsNestedChildrenAndReadsWithinThePayload)
{
    const Bytes tkhd = box("tkhd", {0, 0, 0, 0x0f, 9, 9});
    const Bytes file = cat({box("ftyp", {}), box("moov", cat({box("mvhd", Bytes(4, 0)), box("trak", tkhd)}))});
    testsupport::TempDir dir;
    const auto path = dir.path() / "nested.mp4";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    auto mp4 = std::make_shared<const MP4File>(path.c_str());
    auto root = MP4Atom::atomAt(0, mp4->size(), MP4Atom::fourCC("file"), mp4);
    auto moov = root->childOfType(MP4Atom::fourCC("moov"), 0);
    ASSERT_TRUE(moov);
    auto trak = moov->childOfType(MP4Atom::fourCC("trak"), 0);
    ASSERT_TRUE(trak);
    auto header = trak->childOfType(MP4Atom::fourCC("tkhd"), 0);
    ASSERT_TRUE(header);
    // 100 bytes are asked for, but only the 6 payload bytes come back.
    EXPECT_EQ(header->readAt(0, 100), (Bytes{0, 0, 0, 0x0f, 9, 9})) << "never past the payload";
    EXPECT_FALSE(moov->childOfType(MP4Atom::fourCC("udta"), 0));
    // An offset past the box's length is refused, and so is a negative position in atomAt.
    EXPECT_FALSE(moov->setChildOffset(moov->length() + 1));
    EXPECT_FALSE(MP4Atom::atomAt(-1, 4, 0, mp4));
}

// ---- grouping NAL units into frames

// A slice's first bytes: the NAL header, first_mb_in_slice and slice_type (Exp-Golomb), padding.
Bytes slice(int type, int idc, unsigned firstMb)
{
    // Bit by bit: first_mb_in_slice and slice_type 0 in Exp-Golomb, then padding with 1s up to 32
    // bits, packed into four bytes after the header byte.
    std::vector<int> bits;
    auto ue = [&bits](unsigned value) {
        // Exp-Golomb: code = value+1, and width is the position of its top bit. Width zeros come
        // first, then code in width+1 bits. For example, 0 gives "1", and 120 gives code 121,
        // which is six zeros followed by 1111001.
        const unsigned code = value + 1;
        int width = 0;
        while ((code >> width) > 1)
            ++width;
        bits.insert(bits.end(), size_t(width), 0);
        for (int i = width; i >= 0; --i)
            bits.push_back(int(code >> i) & 1);
    };
    ue(firstMb);
    ue(0);
    // Pads with 1s to 32 bits. The largest value used, 300, takes 17 bits, plus 1 bit for
    // slice_type 0, so nothing is cut off.
    bits.resize(32, 1);
    // The idc values are passed pre-shifted (0x20, 0x40, 0x60), and they are OR'd with the NAL
    // type in the low bits.
    Bytes out{uint8_t(idc | type)};
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t byte = 0;
        for (size_t j = 0; j < 8; ++j)
            byte = uint8_t(byte << 1 | bits[i + j]);
        out.push_back(byte);
    }
    return out;
}

TEST(NALGrouping, Table)
{
    struct Case {
        const char* name;
        int previousType;
        int previousIdc;
        Bytes unit;
        bool newFrame;
    };
    // By this table, a new frame begins on first_mb_in_slice 0, on an IDR after a non-IDR, on an
    // SEI after a slice and on a change between zero and non-zero idc. Nothing starts a new frame
    // after an SEI or a parameter set.
    const Case cases[] = {
        {"P slice with first_mb_in_slice 0 after a P slice", 1, 0x40, slice(1, 0x40, 0), true},
        {"next slice of the same P picture", 1, 0x40, slice(1, 0x40, 120), false},
        {"IDR slice after a P slice", 1, 0x40, slice(5, 0x60, 300), true},
        {"next slice of the same IDR picture", 5, 0x60, slice(5, 0x60, 300), false},
        {"IDR slice with first_mb_in_slice 0 after an IDR", 5, 0x60, slice(5, 0x60, 0), true},
        {"SEI after a reference slice", 5, 0x60, Bytes{0x06, 0x05, 0x01}, true},
        {"non-reference slice after a reference slice", 1, 0x40, slice(1, 0x00, 40), true},
        {"reference levels differ but neither is zero", 1, 0x20, slice(1, 0x60, 40), false},
        {"IDR slice after an SEI stays in the frame", 6, 0x00, slice(5, 0x60, 0), false},
        {"anything after a parameter set stays in the frame", 8, 0x60, slice(1, 0x40, 0), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RVVideoEncoder::startsNewFrame(c.previousType, c.previousIdc, c.unit), c.newFrame) << c.name;
}

// ---- end to end

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kRate = 30;

// Written by the encoder's callbacks under the mutex and read by the test under the same mutex.
struct Delivered {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Bytes> avcC;
    std::vector<RVVideoEncoder::NALUnits> frames;
    std::vector<double> times;
    // Set if any frame arrives before the first avcC.
    bool frameBeforeParams = false;

    bool waitForFrames(size_t count)
    {
        std::unique_lock lock(mutex);
        // A deadline against a hang, not a measure of speed.
        return cond.wait_for(lock, std::chrono::seconds(120), [&] { return frames.size() >= count; });
    }
};

void start(RVVideoEncoder& encoder, Delivered& out)
{
    // Only frame deliveries notify, because only frames are waited for.
    encoder.encodeWithBlock(
        [&out](const RVVideoEncoder::NALUnits& frame, double pts) {
            std::lock_guard lock(out.mutex);
            if (out.avcC.empty())
                out.frameBeforeParams = true;
            out.frames.push_back(frame);
            out.times.push_back(pts);
            out.cond.notify_all();
        },
        [&out](std::span<const uint8_t> avcC) {
            std::lock_guard lock(out.mutex);
            out.avcC.emplace_back(avcC.begin(), avcC.end());
        });
}

void feedPictures(RVVideoEncoder& encoder, int count)
{
    platform::PixelBufferPool pool(kWidth, kHeight, platform::PixelFormat::BGRA32);
    for (int i = 0; i < count; ++i) {
        auto picture = pool.createPixelBuffer();
        testsupport::fillBGRA(*picture, i);
        // Picture i gets presentation time i/30 and a duration of 1/30.
        ASSERT_TRUE(encoder.encodePixelBuffer(picture, {i, kRate}, {1, kRate})) << "picture " << i;
    }
}

// Every delivered frame decodes, in order, to a picture of the encoder's size.
void expectDecodable(const Bytes& avcC, const std::vector<RVVideoEncoder::NALUnits>& frames)
{
    NALUnitParser params(avcC);
    EXPECT_EQ(params.width(), kWidth);
    EXPECT_EQ(params.height(), kHeight);
    testsupport::H264Decoder decoder(avcC);
    for (const auto& frame : frames) {
        Bytes accessUnit;
        for (const auto& unit : frame) {
            // Each NAL unit gets a 4-byte big-endian length prefix, the framing an avcC decoder
            // reads.
            put32(accessUnit, unit.size());
            accessUnit.insert(accessUnit.end(), unit.begin(), unit.end());
        }
        EXPECT_TRUE(decoder.decode(accessUnit));
    }
    // Flushes the decoder, so that pictures still held back are counted too.
    decoder.finish();
    ASSERT_EQ(decoder.pictures().size(), frames.size());
    for (const auto& picture : decoder.pictures()) {
        EXPECT_EQ(picture.width, kWidth);
        EXPECT_EQ(picture.height, kHeight);
    }
}

using FileVideoEncoderTest = testsupport::LogCapturingTest;

TEST_F(FileVideoEncoderTest, DeliversFramesWithTheirTimesAndTheAvcCOnce)
{
    auto encoder = RVVideoEncoder::encoderForHeight(kHeight, kWidth, 600000);
    ASSERT_TRUE(encoder);
    const fs::path folder = encoder->folder();
    // The temporary folder must be readable, writable and searchable by its owner only, with no
    // group or other permissions.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    Delivered out;
    start(*encoder, out);
    // 90 pictures, which is 3 seconds at 30 per second.
    constexpr int kPictures = 3 * kRate;
    feedPictures(*encoder, kPictures);
    // The last frame is known complete only when another begins, so it stays behind.
    ASSERT_TRUE(out.waitForFrames(kPictures - 1));
    encoder->shutdown();

    std::lock_guard lock(out.mutex);
    ASSERT_EQ(out.avcC.size(), 1u);
    EXPECT_FALSE(out.frameBeforeParams);
    EXPECT_EQ(encoder->getConfigData(), out.avcC[0]);
    // The avcC is delivered exactly once, before any frame, and it matches what getConfigData
    // returns.
    EXPECT_EQ(out.avcC[0][0], 1) << "configurationVersion";
    EXPECT_EQ(out.avcC[0][1], 77) << "Main profile";
    EXPECT_EQ(out.avcC[0][3], 41) << "level 4.1";
    ASSERT_EQ(out.times.size(), size_t(kPictures - 1));
    // The 89 delivered frames carry the times 0, 1/30 and so on up to 88/30.
    for (size_t i = 0; i < out.times.size(); ++i)
        EXPECT_DOUBLE_EQ(out.times[i], double(i) / kRate);
    expectDecodable(out.avcC[0], out.frames);
    EXPECT_GT(encoder->bitspersecond(), 0);
    EXPECT_EQ(logText().find("no pts for buffer"), std::string::npos);

    // Destroying the encoder removes its folder.
    encoder.reset();
    EXPECT_FALSE(fs::exists(folder)) << "the temporary files go with the encoder";
}

TEST_F(FileVideoEncoderTest, SwapsFilesWithoutLosingFrames)
{
    auto encoder = RVVideoEncoder::encoderForHeight(kHeight, kWidth, 600000);
    ASSERT_TRUE(encoder);
    // A small swap size, so that the 120 pictures span several files.
    encoder->setSwapSizeForTesting(40 * 1024);
    Delivered out;
    start(*encoder, out);
    constexpr int kPictures = 4 * kRate;
    platform::PixelBufferPool pool(kWidth, kHeight, platform::PixelFormat::BGRA32);
    for (int i = 0; i < kPictures; ++i) {
        auto picture = pool.createPixelBuffer();
        testsupport::fillBGRA(*picture, i);
        ASSERT_TRUE(encoder->encodePixelBuffer(picture, {i, kRate}, {1, kRate}));
        // Let the reader keep up now and then, so that swaps happen at different points.
        if (i % 10 == 9) {
            // After picture i, waits for i-1 frames. For example, after picture 9 it waits for 8,
            // because the frame that is still open is not yet delivered.
            ASSERT_TRUE(out.waitForFrames(size_t(i - 1)));
        }
    }
    ASSERT_TRUE(out.waitForFrames(kPictures - 1));
    const std::string log = logText();
    EXPECT_NE(log.find("Swap to file 2"), std::string::npos);
    EXPECT_NE(log.find("Swap to file 3"), std::string::npos);

    std::lock_guard lock(out.mutex);
    ASSERT_EQ(out.times.size(), size_t(kPictures - 1));
    for (size_t i = 0; i < out.times.size(); ++i)
        ASSERT_DOUBLE_EQ(out.times[i], double(i) / kRate);
    expectDecodable(out.avcC[0], out.frames);
    size_t streamFiles = 0;
    for (const auto& entry : fs::directory_iterator(encoder->folder()))
        streamFiles += entry.path().filename().string().starts_with("ravo_cap_") ? 1 : 0;
    EXPECT_LE(streamFiles, 2u) << "swapped-out files are deleted";
}

TEST_F(FileVideoEncoderTest, ShutdownBeforeTheParametersAreKnownEndsCleanly)
{
    auto encoder = RVVideoEncoder::encoderForHeight(kHeight, kWidth, 600000);
    ASSERT_TRUE(encoder);
    Delivered out;
    start(*encoder, out);
    feedPictures(*encoder, 1);
    encoder->shutdown();  // the parameter writer may still be finishing: never waited for
    auto picture = platform::makePixelBuffer(kWidth, kHeight, platform::PixelFormat::BGRA32);
    // Once shut down, the encoder refuses any further picture.
    EXPECT_FALSE(encoder->encodePixelBuffer(picture, {5, kRate}, {1, kRate}));
    encoder.reset();
}

TEST(VideoEncoder, WritesAQuickTimeMovieThatFFmpegReads)
{
    av_log_set_level(AV_LOG_ERROR);
    testsupport::TempDir dir;
    const auto path = (dir.path() / "movie.mov").string();
    {
        // A file is already at the path, and the writer must replace it.
        std::ofstream(path) << "an old file in the way";
    }
    auto writer = VideoEncoder::encoderForPath(path, kHeight, kWidth, 500000);
    ASSERT_TRUE(writer);
    platform::PixelBufferPool pool(kWidth, kHeight, platform::PixelFormat::BGRA32);
    for (int i = 0; i < 45; ++i) {
        auto picture = pool.createPixelBuffer();
        testsupport::fillBGRA(*picture, i);
        // Times start at 100/30 and rise by 1/30 each picture.
        ASSERT_TRUE(writer->encodeFrame(picture, {100 + i, kRate}, {1, kRate}));
    }
    // Time 100/30 lies before the last accepted time, 144/30, so the frame is refused.
    EXPECT_FALSE(writer->encodeFrame(pool.createPixelBuffer(), {100, kRate}, {1, kRate})) << "time went back";
    std::mutex mutex;
    std::condition_variable cond;
    bool finished = false;
    // The handler sets the flag under the mutex, so the wait below sees it whichever thread runs
    // the handler.
    writer->finishWithCompletionHandler([&] {
        std::lock_guard lock(mutex);
        finished = true;
        cond.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(60), [&] { return finished; }));
    }
    testsupport::ProbedStream stream;
    ASSERT_NO_FATAL_FAILURE(
        testsupport::expectH264WithoutReordering(path, FF_PROFILE_H264_MAIN, kWidth, kHeight, stream));
    // All 45 accepted pictures become packets, and the refused one adds nothing.
    EXPECT_EQ(stream.packets, 45);
}

}  // namespace
