// H.264 NAL units as the kit carries them: behind 4-byte big-endian lengths (as the phone sends
// them and as MP4 stores them) or behind start codes (Annex B, as the recorder hands them on).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

inline constexpr std::array<uint8_t, 4> kH264StartCode{0, 0, 0, 1};

enum H264NalType : int {
    H264NalIdrSlice = 5,
    H264NalSei = 6,
    H264NalSps = 7,
    H264NalPps = 8,
};

[[nodiscard]] inline int h264_nal_type(uint8_t header)
{
    return header & 0x1F;
}

// True when a frame of NAL units behind 4-byte lengths holds an IDR slice: a picture a decoder
// can begin with. A length that runs past the end ends the look.
[[nodiscard]] bool h264_length_prefixed_has_idr(std::span<const uint8_t> frame);

// What a frame of NAL units behind 4-byte lengths is: a picture when it holds a coded slice;
// units without a picture (parameter sets or SEI alone) only when every unit's length fits and
// the last one ends the frame; else malformed (empty, cut off, or a length past the end).
enum class H264FrameKind { picture, noPicture, malformed };
[[nodiscard]] H264FrameKind h264_length_prefixed_kind(std::span<const uint8_t> frame);

// True when a frame behind start codes holds a coded slice: a picture, not parameter sets or
// SEI alone.
[[nodiscard]] bool h264_annexb_has_slice(std::span<const uint8_t> frame);

// The SPS and PPS of an avcC record, each behind a 4-byte length, in the record's order; what
// runs past the record's end is left out.
[[nodiscard]] std::vector<uint8_t> h264_length_prefixed_parameter_sets(std::span<const uint8_t> avcC);

// Offset of the first 00 00 01 at or after `from` in Annex B bytes; data.size() when none.
[[nodiscard]] size_t h264_find_start_code(std::span<const uint8_t> data, size_t from);
