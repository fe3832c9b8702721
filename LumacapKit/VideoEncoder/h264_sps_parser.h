// Reads the cropped picture size out of an H.264 sequence parameter set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class h264_sps_parser {
public:
    // `sps` is the SPS without its NAL header byte. Emulation-prevention bytes are removed
    // first. False when the SPS ends early, holds an impossible code, or gives no sensible size.
    [[nodiscard]] bool ParseSpsSize(const uint8_t* sps, size_t length, int* width, int* height);

    // The bit at the cursor, most significant first; past the end it is 0 and marks an overrun.
    uint32_t ReadBit();
    uint32_t ReadBits(int n);
    uint32_t ReadExpGolomb();
    int32_t ReadSignedExpGolomb();

private:
    void SkipScalingList(int entries);

    std::vector<uint8_t> m_data;  // the SPS, unescaped
    size_t m_nCurrentBit = 0;
    size_t m_nLength = 0;
    bool m_overrun = false;
};
