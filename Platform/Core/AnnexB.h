// H.264 Annex-B byte streams (NAL units behind 00 00 01 or 00 00 00 01 start codes), as the
// encoder writes them and as the recorder hands them on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

// Offset of the first 00 00 01 at or after `from`; stream.size() when there is none.
[[nodiscard]] size_t findAnnexBStartCode(std::span<const uint8_t> stream, size_t from);

// The NAL units of an Annex-B byte stream (3- or 4-byte start codes), without start codes or
// trailing zero bytes; bytes before the first start code are ignored.
std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> stream);

}  // namespace platform
