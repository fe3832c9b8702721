/*
 * Finds start codes and splits an Annex-B stream into NAL units. The units are spans into the
 * caller's buffer, so they stay valid only as long as that buffer does.
 */
#include "AnnexB.h"

namespace platform {

size_t findAnnexBStartCode(std::span<const uint8_t> stream, size_t from)
{
    for (size_t i = from; i + 3 <= stream.size(); ++i) {
        // A byte above 1 at i+2 rules out codes starting at i, i+1 and i+2, so the loop advances
        // by three in total.
        if (stream[i + 2] > 1) {
            i += 2;  // none of the three can start a code ending here
            continue;
        }
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
            return i;
    }
    return stream.size();
}

std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> stream)
{
    std::vector<std::span<const uint8_t>> units;
    size_t code = findAnnexBStartCode(stream, 0);
    while (code < stream.size()) {
        const size_t start = code + 3;
        code = findAnnexBStartCode(stream, start);
        size_t end = code;
        // Dropping trailing zeros also strips the extra 00 of a following 4-byte start code: ...
        // 65 00 00 00 01 ends the unit at 65.
        while (end > start && stream[end - 1] == 0)
            --end;
        if (end > start)
            units.push_back(stream.subspan(start, end - start));
    }
    return units;
}

}  // namespace platform
