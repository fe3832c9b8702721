/*
 * Keeps copies of an avcC record's first SPS and PPS and the picture size the SPS describes, as
 * read by h264_sps_parser.
 */
#include "NALUnitParser.h"

#include "NALUnit.h"
#include "Platform/Core/KitLog.h"
#include "h264_sps_parser.h"

NALUnitParser::~NALUnitParser()
{
    RV_LOGI("-[NALUnitParser dealloc]", "NALUnitParser Dealloc!");
}

std::shared_ptr<NALUnitParser> NALUnitParser::initWithParams(std::span<const uint8_t> avcC)
{
    // Never null: a bad record still gives a parser, whose valid() is then false.
    return std::make_shared<NALUnitParser>(avcC);
}

bool NALUnitParser::calcVideoParams(std::span<const uint8_t> avcC)
{
    const avcCHeader header(avcC.data(), avcC.size());
    const NALUnit& sps = header.sps();
    const NALUnit& pps = header.pps();
    m_sps.assign(sps.m_pStart, sps.m_pStart + sps.m_cBytes);
    m_pps.assign(pps.m_pStart, pps.m_pStart + pps.m_cBytes);
    // Cleared first so that a failed parse does not keep an earlier size.
    m_width = 0;
    m_height = 0;
    if (sps.m_cBytes < 2)
        return false;
    h264_sps_parser parser;
    int width = 0, height = 0;
    // The SPS goes to the parser without its one-byte NAL header.
    if (!parser.ParseSpsSize(sps.m_pStart + 1, static_cast<size_t>(sps.m_cBytes - 1), &width, &height))
        return false;
    m_width = width;
    m_height = height;
    return true;
}
