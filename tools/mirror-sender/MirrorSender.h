// A mirroring sender for tests: finds a receiver, reads its GET /info, wraps a session key for
// its "pk" and runs the control dialogue, answering the receiver's NTP requests.
#pragma once

#include "LumacapKit/Receiver/air_ekey.h"
#include "LumacapKit/Receiver/air_net.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace mirror_sender {

struct Endpoint {
    std::string host;  // IPv4 dotted text
    uint16_t port = 0;
    std::string name;    // the service name, when found by browsing
    std::string source;  // the local IPv4 address to connect from; empty: the system chooses
};

// The first "_airplay._tcp" service (named `name`, or any when empty) resolved to IPv4 within
// `timeout`; needs a running avahi-daemon.
[[nodiscard]] std::optional<Endpoint> discover(const std::string& name, std::chrono::milliseconds timeout);

struct Reply {
    std::string head;  // status line and header lines, up to and including the empty line
    std::vector<uint8_t> body;
    [[nodiscard]] std::string statusLine() const { return head.substr(0, head.find("\r\n")); }
    // The value of a header (case-insensitive name), or empty.
    [[nodiscard]] std::string header(const std::string& name) const;
};

// One control connection, from `source` when it is given. Like a phone, it gives up when the
// receiver has not taken it within 10 s.
class ControlConnection {
public:
    [[nodiscard]] static std::optional<ControlConnection> open(const std::string& host, uint16_t port,
                                                               const std::string& source = {});

    [[nodiscard]] bool sendRaw(std::span<const uint8_t> bytes) const;
    [[nodiscard]] bool sendRaw(std::string_view text) const;
    // Sends "METHOD URI RTSP/1.0", the next CSeq, the extra header lines and a body (a binary
    // property list body gets its content type).
    [[nodiscard]] bool sendRequest(const std::string& method, const std::string& uri,
                                   std::span<const uint8_t> plistBody = {},
                                   const std::vector<std::string>& extraHeaders = {});
    // The next reply; nullopt when none arrives within `timeout` or the connection closed.
    [[nodiscard]] std::optional<Reply> readReply(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the receiver closed the connection (read returns end of stream) within `timeout`.
    [[nodiscard]] bool waitClosed(std::chrono::milliseconds timeout);
    void close() { socket_.reset(); }
    [[nodiscard]] int lastCSeq() const { return cseq_; }
    [[nodiscard]] int fd() const { return socket_.get(); }

private:
    UniqueFd socket_;
    std::vector<uint8_t> buffered_;
    int cseq_ = 0;
};

// Answers the receiver's NTP requests on a UDP port of its own (or stays silent) and keeps them.
class NtpResponder {
public:
    explicit NtpResponder(bool answer = true);
    ~NtpResponder();
    NtpResponder(const NtpResponder&) = delete;
    NtpResponder& operator=(const NtpResponder&) = delete;

    [[nodiscard]] uint16_t port() const { return port_; }
    // Waits until `count` requests have come (false after `timeout`), then returns them.
    [[nodiscard]] std::vector<std::vector<uint8_t>> waitRequests(size_t count, std::chrono::milliseconds timeout);
    // The source port of the latest request (the receiver's own timing port).
    [[nodiscard]] uint16_t lastSourcePort();

private:
    void run();
    bool answer_;
    uint16_t port_ = 0;
    UniqueFd socket_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> requests_;
    uint16_t lastSourcePort_ = 0;
    std::thread thread_;
};

// Property-list bodies of the dialogue.
[[nodiscard]] std::vector<uint8_t> keysBody(std::span<const uint8_t> ekey, std::span<const uint8_t> eiv,
                                            uint16_t timingPort, const std::string& model);
// SETUP of one stream (type 110 with a connection id, 96 without); timingPort 0 leaves it out.
[[nodiscard]] std::vector<uint8_t> streamBody(uint32_t type, uint64_t streamConnectionId, uint16_t timingPort);

// What GET /info told.
struct Info {
    std::string name;
    AirPublicKey pk{};
    int64_t width = 0, height = 0, maxFps = 0;
};
[[nodiscard]] std::optional<Info> parseInfo(std::span<const uint8_t> body);

// The ports of a stream SETUP reply.
struct StreamPorts {
    uint64_t type = 0, dataPort = 0, controlPort = 0, timingPort = 0, eventPort = 0;
    std::vector<std::string> keys;  // top-level keys, in order
};
[[nodiscard]] std::optional<StreamPorts> parseStreamReply(std::span<const uint8_t> body);

// The whole dialogue: GET /info, SETUP with the wrapped key, SETUP of stream types 110 and 96,
// RECORD, GET_PARAMETER, SET_PARAMETER, OPTIONS, TEARDOWN of both streams.
struct DialogueResult {
    Info info;
    AirSessionKey sessionKey{};
    StreamPorts mirror, sound;
    size_t ntpRequests = 0;
    std::vector<std::string> statusLines;  // of every reply, in order
};
[[nodiscard]] std::optional<DialogueResult> runDialogue(const Endpoint& receiver, const std::string& model,
                                                        std::string* error);

}  // namespace mirror_sender
