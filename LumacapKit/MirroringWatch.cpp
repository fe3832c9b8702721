#include "LumacapKit/MirroringWatch.h"

#include "LumacapKit/Receiver/air.h"
#include "LumacapKit/Receiver/air_events.h"
#include "LumacapKit/Receiver/airplay.h"

#include <utility>

namespace {

// The stream has its codec data and its data has not ended.
bool delivers(AirPlayServer& stream)
{
    std::lock_guard lock(stream.mutex);
    return stream.decoder && !stream.dataEnded;
}

}  // namespace

MirroringWatch::MirroringWatch(Air* air, Listener listener)
    : MirroringWatch(air, StreamListener([listener = std::move(listener)](Event event, const std::string& reason,
                                                                          const std::shared_ptr<AirPlayServer>&) {
                         listener(event, reason);
                     }))
{}

MirroringWatch::MirroringWatch(Air* air, StreamListener listener)
    : air_(air), listener_(std::move(listener)), events_(air_events(air))
{
    air_hold_mirror_streams(air_, true);
    air_queue_mirror_streams(air_, true);
    if (events_)
        thread_ = std::thread([this] { run(); });
}

MirroringWatch::~MirroringWatch()
{
    cancel();
}

void MirroringWatch::cancel()
{
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    if (events_)
        events_->wake();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(mutex_);
    if (!std::exchange(released_, true)) {
        air_queue_mirror_streams(air_, false);
        air_hold_mirror_streams(air_, false);
    }
}

bool MirroringWatch::cancelled()
{
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::string MirroringWatch::notAdvertisedReason(const std::string& problem)
{
    return "The receiver is not advertised on the network (" + problem
           + "), so the phone will not find it by name: avahi-daemon must be running.";
}

void MirroringWatch::run()
{
    bool advertisingTold = false;
    // The stream told as started: it mirrors until its data ends, also after a teardown, while
    // what the phone sent before it still comes in.
    std::shared_ptr<AirPlayServer> watched;
    for (;;) {
        // Read before looking: a change while looking makes the wait return at once.
        const uint64_t seen = events_->current();
        if (cancelled())
            return;
        if (!advertisingTold) {
            const std::string problem = air_advertising_problem(air_);
            if (!problem.empty()) {
                advertisingTold = true;
                listener_(Event::NotAdvertised, notAdvertisedReason(problem), nullptr);
            }
        }
        if (watched && !delivers(*watched)) {
            const std::shared_ptr<AirPlayServer> lost = std::move(watched);
            listener_(Event::MirroringLost, {}, lost);
        }
        // Read before the queue: once the session has ended no stream is queued after it.
        const bool running = air_is_running(air_);
        bool pending = false;
        if (!watched) {
            AirQueuedStream next = airplay_take_queued_stream(*events_);
            pending = next.othersPending;
            if (next.stream) {
                watched = std::move(next.stream);
                listener_(Event::MirroringStarted, {}, watched);
                continue;  // it may have ended already
            }
        }
        if (!running && !watched && !pending) {
            listener_(Event::ReceiverEnded, {}, nullptr);
            return;
        }
        events_->wait(seen);
    }
}
