// The packets of a probed output by stream type, shared by the recorder's end-to-end checks.
#pragma once

#include "MediaFixture.h"

#include <string>
#include <vector>

namespace e2e {

// The packets of the streams of `type` ("video", "audio"), in file order.
inline std::vector<const ProbedPacket*> packetsOf(const Probe& p, const std::string& type)
{
    std::vector<const ProbedPacket*> out;
    for (const ProbedPacket& packet : p.packets)
        if (p.streams.at(static_cast<size_t>(packet.stream)).type == type)
            out.push_back(&packet);
    return out;
}

}  // namespace e2e
