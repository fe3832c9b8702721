#include "LumacapKit/Muxer/muxer_live.h"

#include "LumacapKit/Muxer/muxer.h"

int LiveOutput::open(Muxer*, const std::string&, std::unique_ptr<LiveOutput>*)
{
    return AVERROR_PROTOCOL_NOT_FOUND;
}

void LiveOutput::close(AVFormatContext*) {}

LiveOutput::~LiveOutput() = default;
