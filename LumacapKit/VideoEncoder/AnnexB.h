// Turns an encoder's length-prefixed NAL units into the start-code form the muxer takes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// NAL units behind 4-byte big-endian lengths become units behind 00 00 00 01. Up to 4 bytes
// left at the end are ignored. A length that runs past the end drops the whole frame (the
// result is empty), and so does a frame with no bytes of any unit.
std::vector<uint8_t> annexBFromLengthPrefixed(std::span<const uint8_t> units);
