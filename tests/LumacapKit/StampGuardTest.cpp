// The stamp guard as the receiver uses it on a phone's pictures, fed stamps and the times they
// come at: whatever the stamps, every picture can be written after the one before, and the
// stream lasts as long as the time that passed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "LumacapKit/Common/stamp_guard.h"

namespace {

constexpr int64_t kStepUs = 1000000 / 30;
constexpr size_t kPictures = 180;        // six seconds of mirroring
constexpr int64_t kHostUs = 7000000000;  // the host clock when the stream begins
constexpr int64_t kLengthSlackUs = 1500000;

int64_t onTime(size_t i)
{
    return static_cast<int64_t>(i) * kStepUs;
}

struct Case {
    const char* name;
    int64_t (*stampOf)(size_t i);    // the phone's stamp of picture i (µs)
    int64_t (*arrivalOf)(size_t i);  // when picture i comes, from the first (µs)
    bool inStep;                     // every stamp must pass as it was sent
    size_t pictures = kPictures;
};

const Case kCases[] = {
    {"in step", onTime, onTime, true},
    {"held by the network and sent on in bursts", onTime,
     [](size_t i) -> int64_t { return (onTime(i) + 499999) / 500000 * 500000; }, true},
    {"the first picture late, the next ones queued behind it", onTime,
     [](size_t i) -> int64_t { return std::max<int64_t>(onTime(i), 800000); }, true},
    // 80 minutes of a phone's clock that gains half a thousandth: 2.4 s ahead in the end.
    {"a clock that runs a little fast", [](size_t i) -> int64_t { return onTime(i) + onTime(i) / 2000; }, onTime, true,
     144000},
    {"a picture stamped 4.9 s behind the one before",
     [](size_t i) -> int64_t { return onTime(i) - (i == 150 ? 4900000 : 0); }, onTime, false},
    {"every picture stamped 4.9 s after the one before",
     [](size_t i) -> int64_t { return static_cast<int64_t>(i) * 4900000; }, onTime, false},
    {"one picture far ahead", [](size_t i) -> int64_t { return onTime(i) + (i == 45 ? 100000LL * 1000000 : 0); },
     onTime, false},
    {"the clock moved 3 s back for good", [](size_t i) -> int64_t { return onTime(i) - (i >= 60 ? 3000000 : 0); },
     onTime, false},
    {"the clock moved far ahead for good",
     [](size_t i) -> int64_t { return onTime(i) + (i >= 60 ? 100000LL * 1000000 : 0); }, onTime, false},
    // 80 minutes of a clock that loses half a thousandth: 2.4 s behind in the end.
    {"a clock that runs a little slow", [](size_t i) -> int64_t { return onTime(i) - onTime(i) / 2000; }, onTime, true,
     144000},
    {"a clock that stands still", [](size_t) -> int64_t { return 0; }, onTime, false},
    {"a clock at two fifths of real time", [](size_t i) -> int64_t { return onTime(i) * 2 / 5; }, onTime, false},
    // A still screen: no picture for 10 s, then the next one stamped when it was sent.
    {"a pause in the pictures", onTime, [](size_t i) -> int64_t { return onTime(i) + (i >= 60 ? 10000000 : 0); }, true},
    // The network stalls from 3 s to 7 s, then hands over everything it held at once.
    {"a stall, then what it held in one burst", onTime,
     [](size_t i) -> int64_t { return onTime(i) >= 3000000 && onTime(i) < 7000000 ? 7000000 : onTime(i); }, true, 360},
    // The same stall, what it held then sent on at five times real time until it has caught up.
    {"a stall, then what it held at five times real time", onTime,
     [](size_t i) -> int64_t {
         return onTime(i) < 3000000 ? onTime(i) : std::max(onTime(i), 7000000 + (onTime(i) - 3000000) / 5);
     },
     true, 360},
};

TEST(StampGuard, EveryPictureFollowsTheOneBeforeAndTheStreamLastsTheTimeThatPassed)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StampGuard guard(StampGuard::kSenderLeadUs, StampGuard::kSenderLagUs);
        std::vector<int64_t> sent, judged;
        for (size_t i = 0; i < c.pictures; ++i) {
            int64_t stamp = c.stampOf(i);
            sent.push_back(stamp);
            (void)guard.judge(stamp, kHostUs + c.arrivalOf(i));
            judged.push_back(stamp);
        }

        for (size_t i = 1; i < judged.size(); ++i)
            EXPECT_GT(judged[i], judged[i - 1]) << "picture " << i << " cannot be written after the one before";
        const int64_t passed = c.arrivalOf(c.pictures - 1) - c.arrivalOf(0);
        if (c.inStep) {
            EXPECT_EQ(judged, sent);
        } else {
            EXPECT_NEAR(static_cast<double>(judged.back() - judged.front()), static_cast<double>(passed),
                        static_cast<double>(kLengthSlackUs));
        }
    }
}

}  // namespace
