/*
 * Reads bits from a NAL unit through a byte cursor that drops emulation-prevention bytes, and
 * splits an avcC record into its first SPS and first PPS without copying them.
 */
#include "NALUnit.h"

void NALUnit::ResetReader()
{
    // Rewinds to the first byte and clears the overrun mark; the unit's bytes are untouched.
    m_idx = 0;
    m_nBits = 0;
    m_cZeros = 0;
    m_overrun = false;
}

uint8_t NALUnit::NextByte()
{
    if (m_idx >= m_cBytes)
        return 0;
    uint8_t b = m_pStart[m_idx++];
    if (b != 0) {
        m_cZeros = 0;
        return b;
    }
    // Zeros are counted in a row so that after 00 00 a following 03 is skipped: 00 00 03 01 reads
    // as 00 00 01.
    m_cZeros += 1;
    if (m_cZeros == 2 && m_idx < m_cBytes && m_pStart[m_idx] == 3) {
        m_idx += 1;
        m_cZeros = 0;
    }
    return 0;
}

int NALUnit::NextBit()
{
    // Bits come most significant first; a new byte is fetched only once the current one is used
    // up.
    if (m_nBits == 0) {
        m_byte = NextByte();
        m_nBits = 8;
    }
    m_nBits -= 1;
    return (m_byte >> m_nBits) & 1;
}

void NALUnit::SkipBits(int n)
{
    // Example: with 3 bits left and n = 12, those 3 are used, one whole byte is dropped through
    // NextByte (so escapes still count), and 7 bits of the next byte remain.
    if (n < m_nBits) {
        m_nBits -= n;
        return;
    }
    n -= m_nBits;
    while (n >= 8) {
        NextByte();
        n -= 8;
    }
    if (n > 0) {
        m_byte = NextByte();
        m_nBits = 8 - n;
    } else {
        m_nBits = 0;
    }
}

uint32_t NALUnit::NextUE()
{
    // Codes: 1 is 0, 010 is 1, 011 is 2, 00100 is 3; the value is 2^zeros - 1 plus the zeros bits
    // read after the 1.
    if (NextBit() == 1)
        return 0;
    int zeros = 1;
    for (;;) {
        if (Exhausted()) {
            m_overrun = true;
            return 0;
        }
        if (NextBit() == 1)
            break;
        // The cap keeps 1u << zeros within 32 bits.
        if (++zeros > 31) {
            m_overrun = true;
            return 0;
        }
    }
    uint32_t v = 0;
    for (int i = 0; i < zeros; ++i) {
        // A short tail still reads as zeros from NextByte, so a value comes back but the reader is
        // marked.
        if (Exhausted())
            m_overrun = true;
        v = (v << 1) | static_cast<uint32_t>(NextBit());
    }
    return ((1u << zeros) - 1) + v;
}

namespace {

uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

avcCHeader::avcCHeader(const uint8_t* record, size_t length)
{
    if (!record || length < 8)
        return;
    // The low two bits of byte 4 give the NAL length size minus one (3 means 4-byte lengths); the
    // low five bits of byte 5 count the SPS units.
    m_lengthSize = (record[4] & 3u) + 1;
    const size_t spsCount = record[5] & 31u;
    size_t pos = 6;
    for (size_t i = 0; i < spsCount; ++i) {
        if (pos + 2 > length)
            return;
        const size_t unit = be16(record + pos);
        if (pos + 2 + unit > length)
            return;
        // Only the first SPS is kept; later ones are stepped over, each still bounds-checked.
        if (i == 0) {
            m_sps = NALUnit(record + pos + 2, static_cast<int>(unit));
            m_sps.ResetReader();
        }
        pos += 2 + unit;
    }
    if (pos + 3 > length)
        return;
    // Only the first PPS length is read; a count of 0 leaves the PPS empty.
    const size_t ppsCount = record[pos];
    const size_t unit = be16(record + pos + 1);
    if (ppsCount == 0 || pos + 3 + unit > length)
        return;
    m_pps = NALUnit(record + pos + 3, static_cast<int>(unit));
    m_pps.ResetReader();
}
