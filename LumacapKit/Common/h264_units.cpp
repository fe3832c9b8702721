#include "LumacapKit/Common/h264_units.h"

#include "Platform/Core/AnnexB.h"

namespace {

constexpr size_t kLengthSize = 4;

// A coded slice (types 1 to 5): a unit that makes a picture.
bool isSlice(uint8_t header)
{
    const int type = h264_nal_type(header);
    return type >= 1 && type <= H264NalIdrSlice;
}

// The big-endian 4-byte length at `offset`; the caller has checked that it fits.
uint32_t lengthAt(std::span<const uint8_t> frame, size_t offset)
{
    return uint32_t(frame[offset]) << 24 | uint32_t(frame[offset + 1]) << 16 | uint32_t(frame[offset + 2]) << 8
           | uint32_t(frame[offset + 3]);
}

// True when one unit of a frame of NAL units behind 4-byte lengths has a header `wanted` takes. A
// length that runs past the end ends the look.
template <typename Wanted>
bool anyLengthPrefixedUnit(std::span<const uint8_t> frame, Wanted wanted)
{
    size_t offset = 0;
    while (frame.size() - offset > kLengthSize) {
        const uint32_t length = lengthAt(frame, offset);
        offset += kLengthSize;
        if (length > frame.size() - offset)
            return false;
        if (length > 0 && wanted(frame[offset]))
            return true;
        offset += length;
    }
    return false;
}

}  // namespace

bool h264_length_prefixed_has_idr(std::span<const uint8_t> frame)
{
    return anyLengthPrefixedUnit(frame, [](uint8_t header) { return h264_nal_type(header) == H264NalIdrSlice; });
}

H264FrameKind h264_length_prefixed_kind(std::span<const uint8_t> frame)
{
    if (anyLengthPrefixedUnit(frame, isSlice))
        return H264FrameKind::picture;
    size_t offset = 0;
    while (offset < frame.size()) {
        if (frame.size() - offset < kLengthSize)
            return H264FrameKind::malformed;
        const uint32_t length = lengthAt(frame, offset);
        offset += kLengthSize;
        if (length == 0 || length > frame.size() - offset)
            return H264FrameKind::malformed;
        offset += length;
    }
    return frame.empty() ? H264FrameKind::malformed : H264FrameKind::noPicture;
}

bool h264_annexb_has_slice(std::span<const uint8_t> frame)
{
    for (size_t at = h264_find_start_code(frame, 0); at + 3 < frame.size(); at = h264_find_start_code(frame, at + 3))
        if (isSlice(frame[at + 3]))
            return true;
    return false;
}

std::vector<uint8_t> h264_length_prefixed_parameter_sets(std::span<const uint8_t> avcC)
{
    // version, profile, compatibility, level, length size; then the SPS count (low 5 bits), the
    // SPS each behind a 2-byte length, the PPS count and the PPS.
    constexpr size_t kSpsCountAt = 5;
    std::vector<uint8_t> sets;
    size_t offset = kSpsCountAt;
    for (uint8_t countMask : {uint8_t{0x1F}, uint8_t{0xFF}}) {
        if (offset >= avcC.size())
            break;
        const int count = avcC[offset++] & countMask;
        for (int i = 0; i < count && avcC.size() - offset >= 2; ++i) {
            const size_t length = size_t(avcC[offset]) << 8 | avcC[offset + 1];
            offset += 2;
            if (length > avcC.size() - offset)
                return sets;
            const auto size = static_cast<uint32_t>(length);
            sets.insert(sets.end(), {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
            sets.insert(sets.end(), avcC.begin() + static_cast<std::ptrdiff_t>(offset),
                        avcC.begin() + static_cast<std::ptrdiff_t>(offset + length));
            offset += length;
        }
    }
    return sets;
}

size_t h264_find_start_code(std::span<const uint8_t> data, size_t from)
{
    return platform::findAnnexBStartCode(data, from);
}
