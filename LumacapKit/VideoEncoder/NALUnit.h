// Bit reader over one H.264 NAL unit, and the reader of an avcC configuration record.
#pragma once

#include <cstddef>
#include <cstdint>

class NALUnit {
public:
    NALUnit() = default;
    NALUnit(const uint8_t* start, int bytes) : m_pStart(start), m_cBytes(bytes) {}
    virtual ~NALUnit() = default;
    NALUnit(const NALUnit&) = default;
    NALUnit& operator=(const NALUnit&) = default;

    void ResetReader();
    // The next byte with emulation-prevention bytes (00 00 03) removed; 0 past the end.
    uint8_t NextByte();
    int NextBit();
    void SkipBits(int n);
    // Exp-Golomb ue(v). A code that runs past the end, or has more than 31 leading zeros,
    // answers 0 and marks the reader as overrun.
    uint32_t NextUE();

    bool Exhausted() const { return m_idx >= m_cBytes && m_nBits == 0; }
    bool Overrun() const { return m_overrun; }

    const uint8_t* m_pStartCodeStart = nullptr;
    const uint8_t* m_pStart = nullptr;
    int m_cBytes = 0;
    int m_idx = 0;
    int m_nBits = 0;
    uint8_t m_byte = 0;
    int m_cZeros = 0;

private:
    bool m_overrun = false;
};

// Reads an avcC record; its SPS and PPS units point into the caller's bytes, which must outlive
// them. A missing or truncated unit stays empty (m_pStart null, m_cBytes 0).
class avcCHeader {
public:
    avcCHeader(const uint8_t* record, size_t length);

    uint64_t lengthSize() const { return m_lengthSize; }
    const NALUnit& sps() const { return m_sps; }
    const NALUnit& pps() const { return m_pps; }

private:
    uint64_t m_lengthSize = 0;
    NALUnit m_sps;
    NALUnit m_pps;
};
