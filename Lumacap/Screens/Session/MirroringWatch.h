// The session's road before and beside the recorder, without Qt: the picture the receiver is
// asked for, the recorder's header block, and the session's watch of the mirroring, which the
// receiver's events wake.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct AirPlayServer;

namespace lumacap {

// What the receiver is asked for and the bit rate of the session.
struct SessionVideo {
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 0;
    int64_t bitrate = 0;
    bool operator==(const SessionVideo&) const = default;
};

// A broadcast: always 854x480 at 30, the bit rate by quality.
[[nodiscard]] SessionVideo broadcastVideo(int64_t qualityValue);
// A recording: the size and bit rate by resolution, always at 60.
[[nodiscard]] SessionVideo recordingVideo(int64_t resolutionValue);

// The values of the recorder's header block.
struct HeaderValues {
    std::string userAgent;
    std::string accept;
    std::string apiKey;
    std::string apiSecret;
    std::string userId;
    std::string userToken;
};
// Six CR LF lines; the User-Agent line alone keeps a blank before its CR LF. None when a value
// holds a line break or another control character, which would add lines of its own.
[[nodiscard]] std::optional<std::string> recorderHeaderBlock(const HeaderValues& values);

// Written on the GUI thread, read by the watch.
struct SessionFlags {
    SessionFlags();  // the recorder idle
    std::atomic<bool> isBackAction{false};
    std::atomic<uint32_t> recorderState;  // an RVRecorderState
};

// A mirror stream as the receiver's owner hands it over: what a recorder records.
using MirrorStream = std::shared_ptr<AirPlayServer>;

// What the receiver's owner tells a session, on a thread of the receiver's (each only queues its
// work). Reasons are one sentence for a person.
struct ReceiverEvents {
    // A mirror stream has its codec data; each stream is told once, in order.
    std::function<void(const MirrorStream& stream)> mirroringStarted;
    // That stream ended; or, with none, the receiver's session ended.
    std::function<void(const MirrorStream& stream)> mirroringLost;
    std::function<void(const std::string& reason)> startFailed;    // no receiver runs
    std::function<void(const std::string& reason)> notAdvertised;  // the phone will not find it by name
};

// The session's watch of the mirroring, woken by the receiver's events (never polling): it starts
// the session the first time the phone mirrors, and tells a loss of the session's stream only
// once the recorder records (a loss before then ends nothing). Until the recorder is handed its
// stream, the session's stream is the newest one told, so a phone that leaves and mirrors again
// is watched on; from the hand-over on it is the handed one, as a recorder cannot switch, and
// streams the phone sets up after it are not the session's. After a loss while recording it
// tells nothing more.
class SessionWatch {
public:
    // Each only queues its work for the GUI thread.
    struct Events {
        std::function<void()> mirroringStarted;  // the first time the phone mirrors
        std::function<void()> mirroringLost;     // the session's stream is gone while the recorder records
        std::function<void(const std::string& reason)> receiverFailed;  // the receiver did not start
        std::function<void(const std::string& reason)> notAdvertised;
        // The receiver's session ended before the phone mirrored: it takes no other phone.
        std::function<void()> receiverEnded;
    };

    SessionWatch(std::shared_ptr<const SessionFlags> flags, Events events);
    ~SessionWatch();
    SessionWatch(const SessionWatch&) = delete;
    SessionWatch& operator=(const SessionWatch&) = delete;

    // What to hand the receiver's owner: its events reach this watch until it is cancelled.
    [[nodiscard]] ReceiverEvents receiverEvents() const;
    // The recorder is being set up: the stream it is to record, the newest told, also when the
    // phone has torn it down since (what it sent is still held). From now on only its loss counts.
    // None before the phone mirrored.
    [[nodiscard]] MirrorStream handOver();
    // The GUI thread has stored a new recorder state in the flags.
    void recorderStateChanged();
    // Nothing more is told once it returns.
    void cancel();
    [[nodiscard]] bool finished() const;

private:
    struct State;
    const std::shared_ptr<State> state_;
};

}  // namespace lumacap
