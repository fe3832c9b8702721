// The SPS, the PPS and the cropped picture size of an avcC configuration record.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class NALUnitParser {
public:
    NALUnitParser() = default;
    explicit NALUnitParser(std::span<const uint8_t> avcC) { calcVideoParams(avcC); }
    ~NALUnitParser();
    NALUnitParser(const NALUnitParser&) = delete;
    NALUnitParser& operator=(const NALUnitParser&) = delete;

    static std::shared_ptr<NALUnitParser> initWithParams(std::span<const uint8_t> avcC);

    // Copies the first SPS and PPS (header byte included, no start code or length) and reads
    // the picture size. False when the record has no SPS or the SPS cannot be read; the size
    // is then 0 x 0.
    bool calcVideoParams(std::span<const uint8_t> avcC);

    // True once a record gave a picture size.
    bool valid() const { return m_width > 0 && m_height > 0; }

    const std::vector<uint8_t>& sps() const { return m_sps; }
    const std::vector<uint8_t>& pps() const { return m_pps; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    void setSps(std::vector<uint8_t> sps) { m_sps = std::move(sps); }
    void setPps(std::vector<uint8_t> pps) { m_pps = std::move(pps); }
    void setWidth(int width) { m_width = width; }
    void setHeight(int height) { m_height = height; }

private:
    std::vector<uint8_t> m_sps;
    std::vector<uint8_t> m_pps;
    int m_width = 0;
    int m_height = 0;
};
