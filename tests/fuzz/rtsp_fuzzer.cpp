// Control requests from the network: framing and parsing must hold for any bytes. With an odd
// first byte the rest is sent as a binary property-list body, so that the plist reader is reached.
#include "LumacapKit/Receiver/rtsp.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::vector<uint8_t> stream;
    if (data[0] & 1) {
        std::string head =
            "SETUP rtsp://x/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/x-apple-binary-plist\r\n"
            "Content-Length: "
            + std::to_string(size - 1) + "\r\n\r\n";
        stream.assign(head.begin(), head.end());
    }
    stream.insert(stream.end(), data + 1, data + size);

    std::span<const uint8_t> rest(stream);
    for (;;) {
        RtspFrame frame = rtsp_frame(rest);
        if (frame.kind != RtspFrame::Kind::Complete) {
            if (!rest.empty())
                (void)parse_plist(rest);  // what an unfinished request is answered from
            break;
        }
        if (frame.length == 0 || frame.start + frame.length > rest.size())
            abort();
        auto request = parse_plist(rest.subspan(frame.start, frame.length));
        if (request->method.size() > kRtspMaxMethod || request->uri.size() > kRtspMaxUri
            || request->contentType.size() > kRtspMaxContentType || request->body.size() > kRtspMaxRequest)
            abort();
        rest = rest.subspan(frame.start + frame.length);
    }
    return 0;
}
