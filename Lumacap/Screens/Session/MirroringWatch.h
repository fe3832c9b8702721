// The session's road before and beside the recorder, without Qt: the picture the receiver is
// asked for, the recorder's header block, and the watch that starts the receiver, waits for the
// phone and notices when it stops mirroring during a recording.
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

#include "LumacapKit/RVRecorder.h"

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
    std::atomic<bool> isBackAction{false};
    std::atomic<uint32_t> recorderState{RVRecorderStateIdle};
};

class MirroringWatch {
public:
    // The receiver owner's calls, made from the watch's thread.
    struct Receiver {
        std::function<void()> start;
        std::function<bool()> isMirroring;
        std::function<void()> stop;
    };
    // Called from the watch's thread; each only queues its work for the GUI thread.
    struct Events {
        std::function<void()> mirroringStarted;  // the first time the phone mirrors
        std::function<void()> mirroringLost;     // no mirroring while the recorder records
    };
    struct Timing {
        std::chrono::microseconds waiting{2000};   // between polls while the phone does not mirror
        std::chrono::microseconds watching{20000};  // between polls while it does
    };

    MirroringWatch(std::shared_ptr<const SessionFlags> flags, Receiver receiver, Events events, Timing timing);
    MirroringWatch(std::shared_ptr<const SessionFlags> flags, Receiver receiver, Events events)
        : MirroringWatch(std::move(flags), std::move(receiver), std::move(events), Timing{}) {}
    // Cancels and joins.
    ~MirroringWatch();
    MirroringWatch(const MirroringWatch&) = delete;
    MirroringWatch& operator=(const MirroringWatch&) = delete;

    // Starts the thread: the receiver, then the polls. Once.
    void start();
    // Ends the watch at its next poll, whatever the receiver says, and waits for its thread.
    void cancel();
    [[nodiscard]] bool finished() const { return finished_.load(); }

private:
    void run();
    // Sleeps `time` unless cancelled first; false once cancelled.
    bool sleep(std::chrono::microseconds time);
    [[nodiscard]] bool leaving() const;

    const std::shared_ptr<const SessionFlags> flags_;
    const Receiver receiver_;
    const Events events_;
    const Timing timing_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> cancelled_{false};  // set under mutex_, so a sleeper cannot miss it
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace lumacap
