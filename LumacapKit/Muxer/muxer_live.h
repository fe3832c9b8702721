// The muxer's live output: the "rlsp" upload connection behind a custom FFmpeg I/O context.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

struct Muxer;

class LiveOutput {
public:
    // Connects (the whole upgrade handshake) and installs the I/O context as the output's pb.
    // 0 or a negative FFmpeg error.
    [[nodiscard]] static int open(Muxer* m, const std::string& headers, std::unique_ptr<LiveOutput>* out);
    // Flushes, closes the connection (its terminate handshake) and frees the I/O context.
    void close(AVFormatContext* oc);
    ~LiveOutput();
};
