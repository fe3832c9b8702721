// One stream's time stamps as a sender's clock gives them, judged against the time that really
// passes: a stamp behind the stream's last one or on it, far ahead of it, or (for a guard given a
// lead and a lag) further ahead of the time since the stream's first stamp than that lead or
// further behind it than that lag, is a stray and is put one step after the last, within those
// bounds (the frame stays, a decoder may need it); strays that agree with one another mean the
// clock itself moved, and the stream follows on from where it was. Either way a stamp comes back
// after the one before, and the stream runs no further ahead of the time that passed than its
// lead, nor further behind than its lag. Not thread-safe: one per stream. The receiver judges
// each mirror stream as it comes, with the lead and lag a network's delays account for, and the
// muxer each stream it writes (with neither: pictures that waited for the run are handed over at
// once); the recorder between them relies on both and keeps no rule of its own (re-encoding only
// maps the phone's clock onto the media clock).
#pragma once

#include <cstdint>
#include <limits>

class StampGuard {
public:
    enum class Verdict {
        take,      // in step
        clamped,   // a stray: the stamp was put one step after the stream's last
        followed,  // the sender's clock moved: the stamp was shifted onto the stream's course
    };

    // How far a phone's stream may run ahead of the time that passed since its first picture:
    // the first pictures may come late and the next ones catch up; a clock that runs ahead does not.
    static constexpr int64_t kSenderLeadUs = 2000000;
    // How far it may fall behind that time, beyond the longest pause in its pictures since it was
    // last within this lag: a stalled network hands over what it held back late, stamped when it
    // was sent, and catches up; a clock that stands still or runs slow never does. Pauses count
    // in full, so this only holds the drift of a network's delay while pictures keep coming.
    static constexpr int64_t kSenderLagUs = 1000000;
    static constexpr int64_t kAnyLead = std::numeric_limits<int64_t>::max();
    static constexpr int64_t kAnyLag = std::numeric_limits<int64_t>::max();

    explicit StampGuard(int64_t lead_us = kAnyLead, int64_t lag_us = kAnyLag) : lead_(lead_us), lag_(lag_us) {}

    // `stamp` (µs) comes back shifted by whatever the guard follows; `host_us` is the host clock
    // (µs) when the frame came.
    Verdict judge(int64_t& stamp, int64_t host_us);
    // The stray's distance from the stream's last stamp (a clamp), or how far the clock moved (a
    // follow), in µs: for the log line.
    int64_t distance() const { return distance_; }

private:
    // The latest stamp the stream may have at `host_us`.
    int64_t latest(int64_t host_us) const;
    // The earliest, when the stream may lag `pause_us` more.
    int64_t earliest(int64_t host_us, int64_t pause_us) const;
    // `stamp` becomes the stream's last.
    void settle(int64_t stamp, int64_t host_us);

    const int64_t lead_;
    const int64_t lag_;
    bool seen_ = false;
    int64_t first_ = 0, first_host_ = 0;
    int64_t last_ = 0, last_host_ = 0;
    int64_t last_step_ = 0;  // between the last two stamps in step; 0 until there are two
    int64_t pause_ = 0;      // the longest time without a picture since the stream was last within its lag
    int64_t shift_ = 0;
    int strays_ = 0;
    int64_t stray_ = 0, stray_host_ = 0;
    int64_t distance_ = 0;
};
