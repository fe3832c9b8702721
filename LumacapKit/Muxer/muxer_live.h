// The muxer's live output: the "rlsp" upload connection behind a custom FFmpeg I/O context
// (this FFmpeg cannot take a new URL protocol).
#pragma once

#include <functional>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

struct Muxer;
struct RLSPContext;

class LiveOutput {
public:
    LiveOutput() = default;
    // Connects (the whole upgrade handshake, with the header block) and installs the I/O
    // context as the output's pb. 0 or a negative FFmpeg error.
    [[nodiscard]] static int open(Muxer* m, const std::string& headers, std::unique_ptr<LiveOutput>* out);
    // Flushes, ends the session with the server (its terminate handshake) and frees the I/O
    // context; the output's pb becomes null. 0, or the error that kept bytes from the server.
    int close(AVFormatContext* oc);
    // Told on the writing thread when the connection is lost (false, with the error) and back.
    void on_connection(std::function<void(bool connected, int error)> tell);
    // The connection's private state, for the "connected" log line.
    const void* connection() const { return rlsp_; }
    ~LiveOutput();
    LiveOutput(const LiveOutput&) = delete;
    LiveOutput& operator=(const LiveOutput&) = delete;

private:
    RLSPContext* rlsp_ = nullptr;
    AVIOContext* pb_ = nullptr;
    std::function<void(bool, int)> tell_;
};
