// Feeds arbitrary bytes to the avcC and SPS readers; any read outside the input is a crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "LumacapKit/VideoEncoder/NALUnit.h"
#include "LumacapKit/VideoEncoder/NALUnitParser.h"
#include "LumacapKit/VideoEncoder/h264_sps_parser.h"
#include "Platform/Core/KitLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The log sink is replaced once per process, so parser diagnostics for every input are
    // discarded instead of printed.
    static const bool quiet = [] {
        platform::setLogSink([](std::string_view) {});
        return true;
    }();
    (void)quiet;

    NALUnitParser parser(std::span<const uint8_t>(data, size));
    // A parser that reports itself valid must also report positive dimensions; anything else traps
    // as a crash.
    if (parser.valid() && (parser.width() <= 0 || parser.height() <= 0))
        __builtin_trap();

    h264_sps_parser sps;
    int w = 0, h = 0;
    (void)sps.ParseSpsSize(data, size, &w, &h);

    NALUnit unit(data, static_cast<int>(size));
    unit.ResetReader();
    // NextUE reads alternate with 3-bit skips until the reader is exhausted or overrun.
    while (!unit.Exhausted() && !unit.Overrun()) {
        unit.NextUE();
        unit.SkipBits(3);
    }
    return 0;
}
