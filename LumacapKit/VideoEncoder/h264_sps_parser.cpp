/*
 * Parses a sequence parameter set bit by bit to recover the picture size. ParseSpsSize first
 * copies the SPS with emulation-prevention bytes removed. It then walks the fields in order
 * through ReadBit, ReadBits and the Exp-Golomb readers, consuming every field it does not need in
 * order to reach the size fields. Any read past the end returns 0 and sets m_overrun, which is
 * checked before the size is computed, so a short SPS fails instead of giving a size built from
 * zeros.
 */
#include "h264_sps_parser.h"

namespace {

// Largest picture side H.264 allows at any level (139,264 macroblocks, 8x the square root).
constexpr int64_t kMaxSide = 16888;

// These profiles carry chroma_format_idc, the bit depths and scaling matrices before
// log2_max_frame_num; for all others those fields are absent and chroma_format_idc keeps its value
// of 1.
bool has_chroma_fields(uint32_t profile_idc)
{
    switch (profile_idc) {
    case 44:
    case 83:
    case 86:
    case 100:
    case 110:
    case 118:
    case 122:
    case 128:
    case 244: return true;
    default: return false;
    }
}

}  // namespace

uint32_t h264_sps_parser::ReadBit()
{
    // The cursor stops at the end, so further reads keep returning 0 and never index m_data out of
    // range.
    if (m_nCurrentBit >= m_nLength * 8) {
        m_overrun = true;
        return 0;
    }
    const uint8_t byte = m_data[m_nCurrentBit / 8];
    const uint32_t bit = (byte >> (7 - m_nCurrentBit % 8)) & 1u;
    m_nCurrentBit += 1;
    return bit;
}

uint32_t h264_sps_parser::ReadBits(int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 1) | ReadBit();
    return v;
}

uint32_t h264_sps_parser::ReadExpGolomb()
{
    int zeros = 0;
    // Counts leading zeros up to the first 1; more than 31 cannot fit in 32 bits and is treated as
    // an overrun. Example: bits 00111 give zeros=2, then ReadBits(2) reads 11 as 3, so the result
    // is (4-1)+3 = 6.
    while (ReadBit() == 0) {
        if (m_overrun || ++zeros > 31) {
            m_overrun = true;
            return 0;
        }
    }
    // At the largest case, zeros=31, this is at most 2^32-2, so it does not wrap.
    return ((1u << zeros) - 1) + ReadBits(zeros);
}

int32_t h264_sps_parser::ReadSignedExpGolomb()
{
    const uint32_t k = ReadExpGolomb();
    // Maps codes 0,1,2,3,4 to 0,1,-1,2,-2: odd codes are positive. The 64-bit math keeps codes
    // near 2^32 from overflowing before the halving.
    const int64_t v = (k & 1u) ? (static_cast<int64_t>(k) + 1) / 2 : -static_cast<int64_t>(k) / 2;
    return static_cast<int32_t>(v);
}

void h264_sps_parser::SkipScalingList(int entries)
{
    // Reads a scaling list only to move past it. Deltas are consumed while next is nonzero; once
    // next reaches 0, the remaining entries take no bits.
    int last = 8, next = 8;
    for (int j = 0; j < entries && !m_overrun; ++j) {
        if (next != 0) {
            const int64_t delta = ReadSignedExpGolomb();
            // The double modulo keeps the result in 0..255 for negative sums: last 8 with delta
            // -10 gives -2, then 254.
            next = static_cast<int>(((last + delta) % 256 + 256) % 256);
        }
        if (next != 0)
            last = next;
    }
}

bool h264_sps_parser::ParseSpsSize(const uint8_t* sps, size_t length, int* width, int* height)
{
    // State is reset before the argument check, so a reused parser never reads bits left over from
    // an earlier SPS.
    m_data.clear();
    m_nCurrentBit = 0;
    m_overrun = false;
    if (!sps || length == 0)
        return false;
    // Drop emulation-prevention bytes: 00 00 03 stands for 00 00.
    m_data.reserve(length);
    int zeros = 0;
    for (size_t i = 0; i < length; ++i) {
        // After two zero bytes a 03 is dropped and the zero count restarts, so 00 00 03 00 becomes
        // 00 00 00, while a 03 anywhere else is kept.
        if (zeros >= 2 && sps[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = sps[i] == 0 ? zeros + 1 : 0;
        m_data.push_back(sps[i]);
    }
    m_nLength = m_data.size();

    const uint32_t profile_idc = ReadBits(8);
    ReadBits(8);      // constraint flags and reserved bits
    ReadBits(8);      // level_idc
    ReadExpGolomb();  // seq_parameter_set_id

    uint32_t chroma_format_idc = 1;
    uint32_t separate_colour_plane = 0;
    if (has_chroma_fields(profile_idc)) {
        chroma_format_idc = ReadExpGolomb();
        if (chroma_format_idc == 3)
            separate_colour_plane = ReadBit();
        ReadExpGolomb();  // bit_depth_luma_minus8
        ReadExpGolomb();  // bit_depth_chroma_minus8
        ReadBit();        // qpprime_y_zero_transform_bypass_flag
        if (ReadBit()) {  // seq_scaling_matrix_present_flag
            // 4:4:4 carries 12 lists and other formats carry 8; the first 6 are 4x4 lists of 16
            // entries, and the rest are 8x8 lists of 64.
            const int lists = chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists && !m_overrun; ++i) {
                if (ReadBit())
                    SkipScalingList(i < 6 ? 16 : 64);
            }
        }
    }
    // Values above 3 are undefined, and the crop units below would have no meaning for them.
    if (chroma_format_idc > 3)
        return false;

    ReadExpGolomb();  // log2_max_frame_num_minus4
    const uint32_t poc_type = ReadExpGolomb();
    if (poc_type == 0) {
        ReadExpGolomb();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        ReadBit();              // delta_pic_order_always_zero_flag
        ReadSignedExpGolomb();  // offset_for_non_ref_pic
        ReadSignedExpGolomb();  // offset_for_top_to_bottom_field
        const uint32_t cycle = ReadExpGolomb();
        // The overrun guard stops a huge cycle count from a damaged SPS from looping through
        // billions of zero reads.
        for (uint32_t i = 0; i < cycle && !m_overrun; ++i)
            ReadSignedExpGolomb();  // offset_for_ref_frame
    }

    ReadExpGolomb();  // max_num_ref_frames
    ReadBit();        // gaps_in_frame_num_value_allowed_flag
    // Widened before adding 1 and multiplying by 16, so a huge coded count gives a huge size that
    // fails the range check instead of wrapping.
    const int64_t width_mbs = static_cast<int64_t>(ReadExpGolomb()) + 1;
    const int64_t height_map_units = static_cast<int64_t>(ReadExpGolomb()) + 1;
    const uint32_t frame_mbs_only = ReadBit();
    if (!frame_mbs_only)
        ReadBit();  // mb_adaptive_frame_field_flag
    ReadBit();      // direct_8x8_inference_flag
    int64_t left = 0, right = 0, top = 0, bottom = 0;
    if (ReadBit()) {
        left = ReadExpGolomb();
        right = ReadExpGolomb();
        top = ReadExpGolomb();
        bottom = ReadExpGolomb();
    }
    // This one check covers every read above, since each read past the end returned 0 and set the
    // flag.
    if (m_overrun)
        return false;

    // Crop units as the standard defines them: 2 in both directions for 4:2:0 progressive
    // video, and otherwise after the chroma format and field coding.
    const bool has_chroma = chroma_format_idc != 0 && !separate_colour_plane;
    const int64_t sub_width = has_chroma && chroma_format_idc != 3 ? 2 : 1;
    const int64_t sub_height = has_chroma && chroma_format_idc == 1 ? 2 : 1;
    const int64_t crop_x = has_chroma ? sub_width : 1;
    // Field coding (frame_mbs_only 0) doubles the vertical crop unit, just as it doubles the
    // height below.
    const int64_t crop_y = (has_chroma ? sub_height : 1) * (2 - frame_mbs_only);

    // Example for 1920x1080 4:2:0 progressive: 120 macroblocks wide, 68 map units high, bottom
    // crop 4. That gives w = 120*16 = 1920 and h = 68*16*1 - 2*4 = 1080.
    const int64_t w = width_mbs * 16 - crop_x * (left + right);
    const int64_t h = height_map_units * 16 * (2 - frame_mbs_only) - crop_y * (top + bottom);
    // Crops larger than the coded picture give zero or less and are refused; width and height are
    // written only on success.
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide)
        return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}
