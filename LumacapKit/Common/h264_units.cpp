#include "LumacapKit/Common/h264_units.h"

namespace {

constexpr size_t kLengthSize = 4;

// Offset of the next 00 00 01 at or after `from`; data.size() when there is none.
size_t findThreeByteCode(std::span<const uint8_t> data, size_t from)
{
    for (size_t i = from; i + 3 <= data.size(); ++i) {
        if (data[i + 2] > 1) {
            i += 2;  // none of the three can start a code ending here
            continue;
        }
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            return i;
    }
    return data.size();
}

}  // namespace

bool h264_length_prefixed_has_idr(std::span<const uint8_t> frame)
{
    size_t offset = 0;
    while (frame.size() - offset > kLengthSize) {
        const uint32_t length = uint32_t(frame[offset]) << 24 | uint32_t(frame[offset + 1]) << 16
                                | uint32_t(frame[offset + 2]) << 8 | uint32_t(frame[offset + 3]);
        offset += kLengthSize;
        if (length > frame.size() - offset)
            return false;
        if (length > 0 && h264_nal_type(frame[offset]) == H264NalIdrSlice)
            return true;
        offset += length;
    }
    return false;
}

size_t h264_find_start_code(std::span<const uint8_t> data, size_t from)
{
    return findThreeByteCode(data, from);
}
