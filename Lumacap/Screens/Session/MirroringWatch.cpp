/*
 * Chooses video settings for broadcasts and recordings, builds the recorder's HTTP header block,
 * and turns the mirroring receiver's events into session events that are told once. SessionWatch
 * keeps its state in a shared State behind a mutex. receiverEvents hands out callbacks that hold
 * only a weak pointer to that state, so they can outlive the watch. Each callback updates the
 * state under the lock and calls the session's Events after releasing it, so a handler can call
 * handOver, finished or cancel without deadlock. handOver fixes the stream the session keeps, and
 * recorderStateChanged lets a loss wait until the recorder records.
 */
#include "Lumacap/Screens/Session/MirroringWatch.h"

#include <array>
#include <mutex>
#include <utility>

#include "LumacapKit/RVRecorder.h"

namespace lumacap {

namespace {

struct QualityRow {
    int64_t value;
    int64_t bitrate;
};
constexpr std::array<QualityRow, 3> kBroadcastQualities{{{480, 800000}, {320, 500000}, {640, 1500000}}};
constexpr int64_t kBroadcastDefaultBitrate = 800000;

struct ResolutionRow {
    int64_t value;
    SessionVideo video;
};
constexpr std::array<ResolutionRow, 4> kRecordingResolutions{{
    {720, {1280, 720, 60, 2000000}},
    {640, {960, 640, 60, 1500000}},
    {480, {854, 480, 60, 800000}},
    {1080, {1920, 1080, 60, 3000000}},
}};
constexpr SessionVideo kRecordingDefault{1280, 720, 60, 2000000};

// Rejects bytes below 0x20 and DEL, so a value cannot carry CR or LF and add header lines of its
// own; bytes of 0x80 and above, as in UTF-8, pass.
bool holdsControlCharacter(const std::string& value) {
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

SessionFlags::SessionFlags() : recorderState(RVRecorderStateIdle) {}

// Size and frame rate are the same for every quality; only the bitrate follows the table, so 640
// gives 1500000 and an unlisted value keeps 800000.
SessionVideo broadcastVideo(int64_t qualityValue) {
    SessionVideo video{854, 480, 30, kBroadcastDefaultBitrate};
    for (const QualityRow& row : kBroadcastQualities)
        if (row.value == qualityValue) video.bitrate = row.bitrate;
    return video;
}

// An unlisted resolution gives the 1280×720 default, the same video as 720.
SessionVideo recordingVideo(int64_t resolutionValue) {
    for (const ResolutionRow& row : kRecordingResolutions)
        if (row.value == resolutionValue) return row.video;
    return kRecordingDefault;
}

std::optional<std::string> recorderHeaderBlock(const HeaderValues& values) {
    const std::array<std::pair<const char*, const std::string*>, 6> lines{{
        {"User-Agent: ", &values.userAgent},
        {"Accept: ", &values.accept},
        {"X-Ravo-API-Key: ", &values.apiKey},
        {"X-Ravo-API-Secret: ", &values.apiSecret},
        {"X-Ravo-User-ID: ", &values.userId},
        {"X-Ravo-User-Token: ", &values.userToken},
    }};
    std::string block;
    // Lines keep this fixed order; a single value with a control character fails the whole block
    // rather than dropping that line.
    for (const auto& [name, value] : lines) {
        if (holdsControlCharacter(*value)) return std::nullopt;
        block += name;
        block += *value;
        // Only the User-Agent line gets a space before its CRLF.
        if (value == &values.userAgent) block += ' ';
        block += "\r\n";
    }
    return block;
}

struct SessionWatch::State {
    State(std::shared_ptr<const SessionFlags> flags, Events events)
        : flags(std::move(flags)), events(std::move(events)) {}
    const std::shared_ptr<const SessionFlags> flags;
    const Events events;
    std::mutex mutex;
    bool cancelled = false;
    bool started = false;  // the session was started
    MirrorStream stream;   // the session's: the newest told, then the one handed over
    bool handedOver = false;
    bool mirroring = false;  // the session's stream, as the receiver last told
    bool lostTold = false;

    // Under `mutex`: the loss to tell now, if any.
    bool takeLoss() {
        // A loss is told at most once: only after a start, only while the session's stream is not
        // mirroring and the recorder records, and never after a cancel.
        if (cancelled || lostTold || !started || mirroring || flags->recorderState.load() != RVRecorderStateRecording)
            return false;
        lostTold = true;
        return true;
    }
};

SessionWatch::SessionWatch(std::shared_ptr<const SessionFlags> flags, Events events)
    : state_(std::make_shared<State>(std::move(flags), std::move(events))) {}

SessionWatch::~SessionWatch() { cancel(); }

ReceiverEvents SessionWatch::receiverEvents() const {
    // The callbacks hold a weak pointer, so once every owner of the state is gone, a late receiver
    // event finds nothing and returns.
    std::weak_ptr<State> weak = state_;
    // A reason passed on as it came, unless the watch is gone or cancelled.
    auto relay = [weak](std::function<void(const std::string&)> Events::*told) {
        return [weak, told](const std::string& reason) {
            std::shared_ptr<State> state = weak.lock();
            if (!state) return;
            {
                std::lock_guard lock(state->mutex);
                if (state->cancelled) return;
            }
            (state->events.*told)(reason);
        };
    };
    ReceiverEvents events;
    events.mirroringStarted = [weak](const MirrorStream& stream) {
        std::shared_ptr<State> state = weak.lock();
        if (!state) return;
        {
            std::lock_guard lock(state->mutex);
            // Once a loss or end has been told, or the stream handed over, new streams change
            // nothing.
            if (state->cancelled || state->lostTold || state->handedOver) return;
            // Until the hand-over the newest is the session's: a phone that mirrors again goes on.
            state->stream = stream;
            state->mirroring = true;
            // Only the first start is told; a later start just switches the stream, since exchange
            // returns the earlier true.
            if (std::exchange(state->started, true)) return;
        }
        state->events.mirroringStarted();
    };
    events.mirroringLost = [weak](const MirrorStream& stream) {
        std::shared_ptr<State> state = weak.lock();
        if (!state) return;
        bool endedBeforeStart = false;
        {
            std::lock_guard lock(state->mutex);
            // An older or a later stream's end is not the session's; the receiver's end is everyone's.
            if (stream && stream != state->stream) return;
            state->mirroring = false;
            // The receiver ended before any phone mirrored: receiverEnded is told once, and
            // lostTold makes this the watch's end.
            if (!stream && !state->started) {
                // Nothing more will come: the session must not wait on for a phone.
                if (state->cancelled || std::exchange(state->lostTold, true)) return;
                endedBeforeStart = true;
            } else if (!state->takeLoss()) {
                return;
            }
        }
        if (!endedBeforeStart)
            state->events.mirroringLost();
        else if (state->events.receiverEnded)
            state->events.receiverEnded();
    };
    events.startFailed = relay(&Events::receiverFailed);
    events.notAdvertised = relay(&Events::notAdvertised);
    return events;
}

MirrorStream SessionWatch::handOver() {
    std::lock_guard lock(state_->mutex);
    // From here on mirroringStarted ignores new streams, so the returned stream stays the
    // session's.
    state_->handedOver = true;
    return state_->stream;
}

// A loss that came before the recorder reached Recording is told here, if the stream has not come
// back since.
void SessionWatch::recorderStateChanged() {
    std::unique_lock lock(state_->mutex);
    if (!state_->takeLoss()) return;
    lock.unlock();
    state_->events.mirroringLost();
}

void SessionWatch::cancel() {
    std::lock_guard lock(state_->mutex);
    // Later events are dropped; one that has already passed its check may still finish its call.
    state_->cancelled = true;
}

bool SessionWatch::finished() const {
    std::lock_guard lock(state_->mutex);
    // The watch is finished once cancelled, or once a loss or a receiver end before start has been
    // told.
    return state_->cancelled || state_->lostTold;
}

}  // namespace lumacap
