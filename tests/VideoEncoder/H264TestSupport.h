// Helpers shared by the encoder tests: synthetic pictures, and FFmpeg's own H.264 decoder and
// demuxer as the judges of what the encoders produce.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KitLogCapture.h"
#include "Platform/Core/AVHandles.h"
#include "Platform/Core/PixelBuffer.h"
#include "TempDir.h"

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// A picture that drifts smoothly with `index`, so that only the encoder decides key frames.
void fillYUV420(platform::PixelBuffer& picture, int index);
void fillBGRA(platform::PixelBuffer& picture, int index);

// NAL unit types (low 5 bits of each unit's header) of an Annex-B frame.
std::vector<int> nalTypes(std::span<const uint8_t> annexB);
// True when every unit stands behind a 4-byte start code 00 00 00 01.
bool everyUnitHasFourByteStartCode(std::span<const uint8_t> annexB);

struct DecodedPicture {
    int width = 0;
    int height = 0;
    bool keyFrame = false;
    char pictureType = '?';  // 'I', 'P', 'B'
};

// FFmpeg's H.264 decoder, fed one access unit at a time.
class H264Decoder {
public:
    // extradata: an avcC record, or Annex-B parameter sets; may be empty.
    explicit H264Decoder(std::span<const uint8_t> extradata = {});
    // Decodes one Annex-B (or length-prefixed, with an avcC given) access unit; false when the
    // decoder refused it.
    bool decode(std::span<const uint8_t> accessUnit);
    // Drains the decoder.
    void finish();
    const std::vector<DecodedPicture>& pictures() const { return pictures_; }

private:
    void receive();
    platform::AVCodecContextPtr context_;
    platform::AVFramePtr frame_;
    platform::AVPacketPtr packet_;
    std::vector<DecodedPicture> pictures_;
};

struct ProbedStream {
    std::string codec;
    int profile = -1;
    int width = 0;
    int height = 0;
    int videoDelay = -1;  // reordering depth; 0 without B-frames
    int packets = 0;
    int keyPackets = 0;
};

// Opens a media file with libavformat, reads every packet and describes its video stream.
bool probe(const std::filesystem::path& file, ProbedStream& stream);
// Probes `file`: its video is H.264 of `profile` at `width` x `height` without reordering (no
// B-frames). `stream` keeps what was found, for further checks.
void expectH264WithoutReordering(const std::filesystem::path& file, int profile, int width, int height,
                                 ProbedStream& stream);

using TempDir = lumacap_test::TempDir;

// A test whose media-kit log lines are kept, and FFmpeg's own messages below errors are quiet.
class LogCapturingTest : public ::testing::Test {
protected:
    void SetUp() override;
    std::string logText() const { return log_.text(); }

private:
    lumacap_test::KitLogCapture log_;
};

}  // namespace testsupport
