// One stream's time stamps as a sender's clock gives them, judged against the time that really
// passes: a stamp far behind the stream's last one, or further ahead than the time since allows,
// is a stray and is put one step after the last (the frame stays, a decoder may need it); strays
// that agree with one another mean the clock itself moved, and the stream follows on from where
// it was. Not thread-safe: one per stream. The receiver judges each mirror stream as it comes
// and the muxer each stream it writes; the recorder between them relies on both and keeps no
// rule of its own (re-encoding only maps the phone's clock onto the media clock).
#pragma once

#include <cstdint>

class StampGuard {
public:
    enum class Verdict {
        take,      // in step
        clamped,   // a stray: the stamp was put one step after the stream's last
        followed,  // the sender's clock moved: the stamp was shifted onto the stream's course
    };

    // `stamp` (µs) comes back shifted by whatever the guard follows; `host_us` is the host clock
    // (µs) when the frame came.
    Verdict judge(int64_t& stamp, int64_t host_us);
    // The stray's distance from the stream's last stamp (a clamp), or how far the clock moved (a
    // follow), in µs: for the log line.
    int64_t distance() const { return distance_; }

private:
    bool seen_ = false;
    int64_t last_ = 0, last_host_ = 0;
    int64_t last_step_ = 1;  // between the last two stamps in step
    int64_t shift_ = 0;
    int strays_ = 0;
    int64_t stray_ = 0, stray_host_ = 0;
    int64_t distance_ = 0;
};
