/*
 * Maps an output-format number to its file-name extension by searching a four-entry table, with
 * "ts" for any format not in it, and logs each muxer's destruction.
 */
#include "LumacapKit/RVMuxer.h"

#include <array>
#include <utility>

#include "LumacapKit/Muxer/muxer.h"
#include "Platform/Core/KitLog.h"

namespace {

constexpr std::array<std::pair<int32_t, const char*>, 4> kFormatExtensions{{
    {RVMuxerFormatMatroska, "mkv"},
    {RVMuxerFormatMP4, "mp4"},
    {RVMuxerFormatMOV, "mov"},
    {RVMuxerFormatFLV, "flv"},
}};
constexpr const char* kDefaultExtension = "ts";

}  // namespace

RVMuxer::~RVMuxer()
{
    RV_LOGI("-[RVMuxer dealloc]", "Dealloc!");
}

const char* RVMuxer::formatStringByFormat(int32_t format)
{
    for (const auto& [number, text] : kFormatExtensions)
        if (number == format)
            return text;
    return kDefaultExtension;
}
