/*
 * Converts H.264 units with 4-byte big-endian length prefixes into start-code form.
 */
#include "AnnexB.h"

#include "LumacapKit/Common/h264_units.h"

namespace {
constexpr size_t kLengthSize = 4;
}  // namespace

std::vector<uint8_t> annexBFromLengthPrefixed(std::span<const uint8_t> units)
{
    std::vector<uint8_t> out;
    const size_t total = units.size();
    if (total <= kLengthSize)
        return out;
    out.reserve(total);
    bool anyBytes = false;
    size_t offset = 0;
    // Four or fewer trailing bytes are never read as a prefix.
    while (offset < total - kLengthSize) {
        const uint32_t length = uint32_t(units[offset]) << 24 | uint32_t(units[offset + 1]) << 16
                                | uint32_t(units[offset + 2]) << 8 | uint32_t(units[offset + 3]);
        offset += kLengthSize;
        // A length that runs past the end discards everything, giving an empty result.
        if (length > total - offset)
            return {};
        if (length > 0) {
            out.insert(out.end(), kH264StartCode.begin(), kH264StartCode.end());
            out.insert(out.end(), units.begin() + static_cast<ptrdiff_t>(offset),
                       units.begin() + static_cast<ptrdiff_t>(offset + length));
            anyBytes = true;
        }
        offset += length;
    }
    // Input made only of zero-length units also yields an empty result.
    if (!anyBytes)
        out.clear();
    return out;
}
