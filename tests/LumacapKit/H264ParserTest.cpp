/*
 * Tests the H.264 parameter-set readers: the bit reader of NALUnit, the record splitting of
 * avcCHeader, the size reading of h264_sps_parser and NALUnitParser as a whole. BitWriter and
 * make_sps build sequence parameter sets field by field. escape inserts emulation-prevention
 * bytes, sps_nal puts the NAL header in front, and make_avcc wraps an SPS and a PPS into an avcC
 * record; prefixes of these records and random bytes drive the failure paths. For real encoder
 * output, the ffmpeg tool encodes test pictures and libavformat reads back the width and height to
 * compare with. QuietParsers installs a log sink that drops lines and sets it back to null when
 * destroyed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "LumacapKit/VideoEncoder/NALUnit.h"
#include "LumacapKit/VideoEncoder/NALUnitParser.h"
#include "LumacapKit/VideoEncoder/h264_sps_parser.h"
#include "Platform/Core/KitLog.h"
#include "TempDir.h"

extern "C" {
#include <libavformat/avformat.h>
}

using Bytes = std::vector<uint8_t>;

namespace {

// Writes H.264 syntax elements, to build parameter sets field by field.
class BitWriter {
public:
    // Writes the low `bits` bits of value, most significant first; a count of 0 writes nothing.
    void u(int bits, uint32_t value)
    {
        for (int i = bits - 1; i >= 0; --i)
            bit((value >> i) & 1u);
    }
    void ue(uint32_t value)
    {
        // Exp-Golomb: code = value + 1, and length is the index of its top bit; then length zeros
        // and the length + 1 bits of code are written. For value 3, code is 4 (100) and length is
        // 2, giving 00100. Working in 64 bits keeps value 0xFFFFFFFF from wrapping to 0.
        const uint64_t code = uint64_t(value) + 1;
        int length = 0;
        while ((code >> length) > 1)
            ++length;
        u(length, 0);
        for (int i = length; i >= 0; --i)
            bit(static_cast<uint32_t>((code >> i) & 1u));
    }
    // Signed mapping: a positive v becomes 2v-1 and any other becomes -2v, so 1→1, -1→2, 0→0,
    // -3→6, 5→9.
    void se(int32_t value) { ue(value > 0 ? uint32_t(2 * value - 1) : uint32_t(-2 * value)); }
    // rbsp_stop_one_bit and alignment
    Bytes finish()
    {
        // A single 1 bit, then zeros up to the byte boundary; an already aligned stream gains a
        // whole byte 0x80.
        bit(1);
        while (bits_ % 8)
            bit(0);
        return bytes_;
    }

private:
    void bit(uint32_t b)
    {
        // A new zero byte starts whenever the bit count is a multiple of 8. Bit n of the byte is
        // set with mask 0x80 >> n, so the first bit written is the most significant.
        if (bits_ % 8 == 0)
            bytes_.push_back(0);
        if (b)
            bytes_.back() |= uint8_t(0x80 >> (bits_ % 8));
        ++bits_;
    }
    Bytes bytes_;
    size_t bits_ = 0;
};

// Inserts emulation-prevention bytes as an encoder does.
Bytes escape(const Bytes& rbsp)
{
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // After two zero bytes, any byte from 0 to 3 gets a 3 in front and the count restarts, so
        // 00 00 02 becomes 00 00 03 02 and 00 00 00 00 becomes 00 00 03 00 00 03 00 00 ... as the
        // run continues.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        // The zero count includes the byte just written; after an inserted 3, that byte alone
        // starts the new count.
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// The defaults describe 80x45 macroblocks of 16 pixels, so 1280x720, High profile at level 31,
// uncropped; crop holds the left, right, top and bottom offsets in that order.
struct SpsFields {
    uint32_t profile = 100;
    uint32_t level = 31;
    uint32_t sps_id = 0;
    uint32_t poc_type = 0;
    uint32_t width_mbs = 80;
    uint32_t height_map_units = 45;
    bool frame_mbs_only = true;
    bool scaling_matrix = false;
    uint32_t crop[4] = {0, 0, 0, 0};
};

// The SPS payload after the NAL header byte, unescaped.
Bytes make_sps(const SpsFields& f)
{
    BitWriter w;
    w.u(8, f.profile);
    w.u(8, 0);
    w.u(8, f.level);
    w.ue(f.sps_id);
    // Only profile 100 writes the chroma format (1), both bit depths (0), the transform-bypass
    // flag and the scaling-matrix flag.
    if (f.profile == 100) {
        w.ue(1);  // 4:2:0
        w.ue(0);
        w.ue(0);
        w.u(1, 0);
        w.u(1, f.scaling_matrix);
        if (f.scaling_matrix) {
            for (int i = 0; i < 8; ++i) {
                // Of the eight list flags only the odd ones are set; those lists hold 16 deltas
                // for i below 6 and 64 for i 6 and 7, cycling -1, 0, 1.
                w.u(1, i % 2);  // lists 1, 3, 5, 7 present
                if (i % 2)
                    for (int j = 0; j < (i < 6 ? 16 : 64); ++j)
                        w.se(j % 3 - 1);
            }
        }
    }
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(f.poc_type);
    if (f.poc_type == 0) {
        // Type 0 takes one more field, type 1 takes a flag, two offsets and a cycle of three
        // offsets, and type 2 takes none.
        w.ue(2);
    } else if (f.poc_type == 1) {
        w.u(1, 0);
        w.se(-3);
        w.se(5);
        w.ue(3);
        w.se(1);
        w.se(-2);
        w.se(7);
    }
    // Four reference frames, no gaps in frame numbers.
    w.ue(4);
    w.u(1, 0);
    // Sizes are coded minus one, so 80 is written as ue(79).
    w.ue(f.width_mbs - 1);
    w.ue(f.height_map_units - 1);
    w.u(1, f.frame_mbs_only);
    // The adaptive frame/field flag exists only for field-capable streams; there height_map_units
    // counts field pairs, so 34 units become 34 × 32 = 1088 rows.
    if (!f.frame_mbs_only)
        w.u(1, 0);
    w.u(1, 1);
    // The cropping flag is set when any offset is non-zero, and then all four offsets follow.
    const bool crop = f.crop[0] || f.crop[1] || f.crop[2] || f.crop[3];
    w.u(1, crop);
    if (crop)
        for (uint32_t c : f.crop)
            w.ue(c);
    w.u(1, 0);  // vui_parameters_present_flag
    return w.finish();
}

Bytes make_avcc(const Bytes& sps_nal, const Bytes& pps_nal, int pps_count = 1)
{
    // Version 1, the profile byte taken from sps_nal[1] (0 for a unit without payload),
    // compatibility 0, level 31, 0xFF for a 4-byte length field, 0xE1 for one SPS; then a 16-bit
    // big-endian length and the unit. pps_count is written as given, yet the one PPS always
    // follows.
    Bytes r = {1, sps_nal.size() > 1 ? sps_nal[1] : uint8_t(0), 0, 31, 0xFF, 0xE1};
    r.push_back(uint8_t(sps_nal.size() >> 8));
    r.push_back(uint8_t(sps_nal.size()));
    r.insert(r.end(), sps_nal.begin(), sps_nal.end());
    r.push_back(uint8_t(pps_count));
    r.push_back(uint8_t(pps_nal.size() >> 8));
    r.push_back(uint8_t(pps_nal.size()));
    r.insert(r.end(), pps_nal.begin(), pps_nal.end());
    return r;
}

Bytes sps_nal(const Bytes& payload)
{
    // Header byte 0x67 means NAL type 7 (SPS); only the payload after it is escaped.
    Bytes nal = {0x67};
    const Bytes escaped = escape(payload);
    nal.insert(nal.end(), escaped.begin(), escaped.end());
    return nal;
}

// Header byte 0x68 means NAL type 8 (PPS).
const Bytes kPps = {0x68, 0xEE, 0x3C, 0x80};

struct QuietParsers {
    QuietParsers()
    {
        platform::setLogSink([](std::string_view) {});
    }
    ~QuietParsers() { platform::setLogSink(nullptr); }
};

}  // namespace

TEST(NALUnit, NextByteDropsEmulationPreventionBytes)
{
    // The 03 after two zeros is skipped by the reader, leaving 67 00 00 01.
    const Bytes unit = {0x67, 0x00, 0x00, 0x03, 0x01};
    NALUnit nal(unit.data(), int(unit.size()));
    nal.ResetReader();
    EXPECT_EQ(nal.NextByte(), 0x67);
    EXPECT_EQ(nal.NextByte(), 0x00);
    EXPECT_EQ(nal.NextByte(), 0x00);
    EXPECT_EQ(nal.NextByte(), 0x01);
    EXPECT_EQ(nal.NextByte(), 0x00) << "past the end";
}

TEST(NALUnit, NextUEReadsExpGolombCodes)
{
    // 1 010 011 00100 0001000 then padding: 0, 1, 2, 3, 7
    BitWriter w;
    for (uint32_t v : {0u, 1u, 2u, 3u, 7u})
        w.ue(v);
    const Bytes bits = w.finish();
    NALUnit nal(bits.data(), int(bits.size()));
    nal.ResetReader();
    for (uint32_t v : {0u, 1u, 2u, 3u, 7u})
        EXPECT_EQ(nal.NextUE(), v);
    EXPECT_FALSE(nal.Overrun());

    // Six zero bytes never reach the 1 that ends an Exp-Golomb prefix, so the read runs past the
    // end, returns 0 and sets Overrun.
    const Bytes zeros(6, 0x00);
    NALUnit empty(zeros.data(), int(zeros.size()));
    empty.ResetReader();
    EXPECT_EQ(empty.NextUE(), 0u);
    EXPECT_TRUE(empty.Overrun());
}

TEST(NALUnit, SkipBitsConsumesExactlyTheBitsAsked)
{
    const Bytes unit = {0b10000001, 0b01000000, 0xFF, 0b00100000};
    NALUnit nal(unit.data(), int(unit.size()));
    nal.ResetReader();
    // Byte 0 is 10000001: one bit read and six skipped leave only its final 1, which SkipBits(1)
    // consumes, so the next bit comes from byte 1.
    EXPECT_EQ(nal.NextBit(), 1);
    nal.SkipBits(6);
    EXPECT_EQ(nal.m_nBits, 1);
    nal.SkipBits(1);  // exactly the one bit left
    EXPECT_EQ(nal.NextBit(), 0) << "a new byte is read";
    EXPECT_EQ(nal.NextBit(), 1);
    // Six bits remain in byte 1, eight in 0xFF and two in byte 3 (00100000), so the bit read next
    // is byte 3's third, a 1.
    nal.SkipBits(6 + 8 + 2);
    EXPECT_EQ(nal.NextBit(), 1);
}

TEST(avcCHeader, FindsTheUnitsOnlyWithinTheRecord)
{
    const Bytes sps = sps_nal(make_sps({}));
    const Bytes whole = make_avcc(sps, kPps);
    struct Case {
        const char* name;
        Bytes record;
        int sps_bytes;
        int pps_bytes;
    };
    // Each prefix stops inside a different field: seven bytes end before the SPS length, and sps
    // count 0 clears the count bits of byte 5.
    const std::vector<Case> cases = {
        {"whole", whole, int(sps.size()), int(kPps.size())},
        {"seven bytes", Bytes(whole.begin(), whole.begin() + 7), 0, 0},
        {"no pps count", make_avcc(sps, kPps, 0), int(sps.size()), 0},
        {"sps cut short", Bytes(whole.begin(), whole.begin() + 8 + sps.size() - 1), 0, 0},
        {"pps cut short", Bytes(whole.begin(), whole.end() - 1), int(sps.size()), 0},
        {"sps count 0",
         [&] {
             Bytes r = whole;
             r[5] = 0xE0;
             return r;
         }(),
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        avcCHeader header(c.record.data(), c.record.size());
        EXPECT_EQ(header.sps().m_cBytes, c.sps_bytes);
        EXPECT_EQ(header.pps().m_cBytes, c.pps_bytes);
        if (c.sps_bytes) {
            EXPECT_EQ(header.sps().m_pStart[0], 0x67);
        }
        // lengthSize reports 4, from byte 4's 0xFF, whenever the record has at least 8 bytes.
        EXPECT_EQ(header.lengthSize(), c.record.size() >= 8 ? 4u : 0u);
    }
}

TEST(h264_sps_parser, ReadsTheCroppedSizeOfCraftedParameterSets)
{
    struct Case {
        const char* name;
        SpsFields fields;
        int width, height;
    };
    // Sizes follow macroblocks minus twice the crop, e.g. 120 × 16 = 1920 and 68 × 16 − 2 × 4 =
    // 1080; 54 × 16 − 2 × 5 = 854.
    const std::vector<Case> cases = {
        {"1280x720 high", {}, 1280, 720},
        {"1920x1080 bottom crop", {.width_mbs = 120, .height_map_units = 68, .crop = {0, 0, 0, 4}}, 1920, 1080},
        {"baseline poc type 1, right crop",
         {.profile = 66, .poc_type = 1, .width_mbs = 54, .height_map_units = 30, .crop = {0, 5, 0, 0}},
         854,
         480},
        {"scaling lists",
         {.width_mbs = 40, .height_map_units = 23, .scaling_matrix = true, .crop = {0, 0, 0, 4}},
         640,
         360},
        // crop counts in rows of 4 for field-coded video
        {"interlaced 1080",
         {.width_mbs = 120, .height_map_units = 34, .frame_mbs_only = false, .crop = {0, 0, 0, 2}},
         1920,
         1080},
        // profile 66, no constraint flags, level 0 and a long sps id: the payload holds 00 00 02,
        // which an encoder escapes as 00 00 03 02.
        {"emulation prevention", {.profile = 66, .level = 0, .sps_id = 63, .poc_type = 2}, 1280, 720},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The parser gets the escaped payload without the NAL header byte.
        const Bytes payload = escape(make_sps(c.fields));
        h264_sps_parser parser;
        int w = 0, h = 0;
        ASSERT_TRUE(parser.ParseSpsSize(payload.data(), payload.size(), &w, &h));
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    }
    const Bytes escaped = escape(make_sps(cases.back().fields));
    EXPECT_NE(escaped, make_sps(cases.back().fields)) << "the last case must really need escaping";
}

TEST(h264_sps_parser, FailsOnShortOrImpossibleParameterSets)
{
    const Bytes full = make_sps({});
    h264_sps_parser parser;
    int w = -1, h = -1;
    // Every prefix missing at least two bytes must fail.
    for (size_t len = 0; len + 1 < full.size(); ++len) {
        SCOPED_TRACE(len);
        Bytes cut(full.begin(), full.begin() + len);
        EXPECT_FALSE(parser.ParseSpsSize(cut.empty() ? nullptr : cut.data(), cut.size(), &w, &h));
    }
    // After profile, constraints and level, 47 zero bits precede a 1, an Exp-Golomb prefix the
    // parser must reject.
    const Bytes leading_zeros = {100, 0, 31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF};
    EXPECT_FALSE(parser.ParseSpsSize(leading_zeros.data(), leading_zeros.size(), &w, &h));
    SpsFields huge;
    // 5000 macroblocks would be 80000 pixels wide; w and h keep their -1 to show failure writes
    // nothing.
    huge.width_mbs = 5000;
    const Bytes too_wide = make_sps(huge);
    EXPECT_FALSE(parser.ParseSpsSize(too_wide.data(), too_wide.size(), &w, &h));
    EXPECT_EQ(w, -1) << "outputs are untouched on failure";
}

// Encodes one picture with the ffmpeg tool (libx264) and reads the avcC back with libavformat,
// whose own size is the oracle.
struct EncodedStream {
    Bytes avcC;
    int width = 0, height = 0;
};

// On a non-zero exit from ffmpeg, or if libavformat cannot read the file, the returned avcC is
// empty and the caller's size check fails.
static EncodedStream encode_with_ffmpeg(const std::string& name, const std::string& args)
{
    const lumacap_test::TempDir dir;
    const std::string file = dir.path(name + ".mp4");
    const std::string cmd =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i " + args + " -frames:v 2 -c:v libx264 " + "'" + file + "'";
    EncodedStream out;
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "ffmpeg failed: " << cmd;
        return out;
    }
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) == 0) {
        if (avformat_find_stream_info(fmt, nullptr) >= 0 && fmt->nb_streams > 0) {
            const AVCodecParameters* par = fmt->streams[0]->codecpar;
            out.avcC.assign(par->extradata, par->extradata + par->extradata_size);
            out.width = par->width;
            out.height = par->height;
        }
        avformat_close_input(&fmt);
    }
    return out;
}

TEST(NALUnitParser, MatchesLibavformatOnRealEncoderOutput)
{
    QuietParsers quiet;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"720p", "testsrc=size=1280x720:rate=30 -pix_fmt yuv420p -profile:v high"},
        {"1080p", "testsrc=size=1920x1080:rate=30 -pix_fmt yuv420p -profile:v high"},
        {"854x480", "testsrc=size=854x480:rate=30 -pix_fmt yuv420p"},
        {"portrait", "testsrc=size=1080x1920:rate=30 -pix_fmt yuv420p"},
        {"960x640", "testsrc=size=960x640:rate=30 -pix_fmt yuv420p"},
        {"baseline", "testsrc=size=176x144:rate=30 -pix_fmt yuv420p -profile:v baseline"},
        {"odd 4:4:4", "testsrc=size=853x481:rate=30 -pix_fmt yuv444p"},
        {"scaling lists", "testsrc=size=640x360:rate=30 -pix_fmt yuv420p -x264-params cqm=jvt"},
        {"interlaced", "testsrc=size=1920x1080:rate=30 -pix_fmt yuv420p -flags +ildct+ilme -x264-params tff=1"},
    };
    for (const auto& [name, args] : cases) {
        SCOPED_TRACE(name);
        const EncodedStream stream = encode_with_ffmpeg(name, args);
        // More than 8 bytes reach past the SPS length field.
        ASSERT_GT(stream.avcC.size(), 8u);
        NALUnitParser parser(stream.avcC);
        EXPECT_TRUE(parser.valid());
        EXPECT_EQ(parser.width(), stream.width);
        EXPECT_EQ(parser.height(), stream.height);
        ASSERT_FALSE(parser.sps().empty());
        ASSERT_FALSE(parser.pps().empty());
        // The low 5 bits of each header are the NAL type: 7 for SPS, 8 for PPS.
        EXPECT_EQ(parser.sps()[0] & 0x1F, 7);
        EXPECT_EQ(parser.pps()[0] & 0x1F, 8);
    }
}

TEST(NALUnitParser, TruncatedAndGarbageRecordsFailCleanly)
{
    QuietParsers quiet;
    const Bytes sps = sps_nal(make_sps({}));
    const Bytes record = make_avcc(sps, kPps);
    // Six fixed bytes and the 2-byte SPS length come before the SPS, so a prefix is valid from the
    // SPS end onward; the loop never reaches the full record, so the PPS is always missing.
    const size_t sps_end = 8 + sps.size();
    for (size_t len = 0; len < record.size(); ++len) {
        SCOPED_TRACE(len);
        // Copied so that AddressSanitizer sees the exact end of the record.
        const Bytes cut(record.begin(), record.begin() + len);
        auto parser = NALUnitParser::initWithParams(cut);
        EXPECT_EQ(parser->valid(), len >= sps_end);
        EXPECT_TRUE(parser->pps().empty());
        if (!parser->valid()) {
            EXPECT_EQ(parser->width(), 0);
            EXPECT_EQ(parser->height(), 0);
        }
    }
    std::mt19937 rng(1234);
    for (int i = 0; i < 2000; ++i) {
        // Up to 63 random bytes; byte 5 is forced to claim one SPS so parsing gets past the count.
        // A parser is valid exactly when it reports a width.
        Bytes garbage(rng() % 64);
        for (auto& b : garbage)
            b = uint8_t(rng());
        if (garbage.size() > 5)
            garbage[5] = uint8_t(0xE1);
        NALUnitParser parser(garbage);
        EXPECT_EQ(parser.valid(), parser.width() > 0);
    }
}

TEST(NALUnitParser, LogsItsRelease)
{
    std::vector<std::string> lines;
    // The sink collects each line; the default-built parser must log exactly one Info line, its
    // release, when it leaves scope.
    platform::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    {
        NALUnitParser parser;
    }
    platform::setLogSink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("NALUnitParser Dealloc!\n"));
    EXPECT_TRUE(lines[0].starts_with(std::string("[") + platform::kRecorderLogTag + " Info ] {"));
}
