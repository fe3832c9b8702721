// The one watch of a running receiver, for the recording driver and the app: it sleeps until the
// receiver tells of a change (a mirror stream set up, its codec data, its end or teardown, the
// session's end) and turns those into what a session acts on. The caller starts the receiver and
// hands it over; the watch never polls.
//
// While it watches, the receiver queues every mirror stream set up for it, so each stream that
// gets its codec data is told, in order, even when it has ended and the receiver has let it go
// before the watch looked; and the streams keep what they receive for the recorder that is to
// come: a burst that arrives before the recorder starts waits in the receiver, the sender held
// back, instead of being dropped.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct Air;
struct AirEvents;
struct AirPlayServer;

class MirroringWatch {
public:
    enum class Event {
        MirroringStarted,  // a mirror stream has its codec data: there is something to record
        MirroringLost,     // that stream's data ended: all it brought has been received
        ReceiverEnded,     // the receiver's session ended and nothing mirrors; the last event
        NotAdvertised,     // the phone will not find the receiver by name; the reason says why
    };
    // Called on the watch's thread, one event at a time, in order. `reason` is one sentence for a
    // person with NotAdvertised, empty otherwise. Each stream is told started once and lost once,
    // before the next one is told started.
    using Listener = std::function<void(Event, const std::string& reason)>;
    // The same, also handed the stream told of with MirroringStarted and MirroringLost (null with
    // the others): what a recorder records, although the watch may tell of a later one before the
    // recorder starts.
    using StreamListener =
        std::function<void(Event, const std::string& reason, const std::shared_ptr<AirPlayServer>& stream)>;

    // The sentence told with NotAdvertised for the DNS-SD problem `problem`.
    [[nodiscard]] static std::string notAdvertisedReason(const std::string& problem);

    // Watches `air`, which the caller keeps (and does not stop) until the watch is cancelled.
    MirroringWatch(Air* air, Listener listener);
    MirroringWatch(Air* air, StreamListener listener);
    // Cancels.
    ~MirroringWatch();
    MirroringWatch(const MirroringWatch&) = delete;
    MirroringWatch& operator=(const MirroringWatch&) = delete;

    // Ends the watch and joins its thread; no event comes after it returns. The mirror streams
    // no longer hold their sender back for a recorder, and those not yet told are let go.
    void cancel();

private:
    void run();
    [[nodiscard]] bool cancelled();

    Air* const air_;
    const StreamListener listener_;
    const std::shared_ptr<AirEvents> events_;
    std::mutex mutex_;
    bool cancelled_ = false;
    bool released_ = false;
    std::thread thread_;
};
