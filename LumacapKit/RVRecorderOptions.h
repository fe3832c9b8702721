// What a recorder is told before its start, as one value: every caller (the session screen, the
// driver, the tests, the benchmarks) fills it and hands it over in one call. Its defaults are a
// new recorder's. Free of FFmpeg, so that the screens may hold one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "LumacapKit/Muxer/muxer_formats.h"

struct Air;
struct AirPlayServer;

// Where a run's sound comes from; the number is the recorder's `audioSource`.
enum class RVAudioSource : int32_t {
    microphone = 0,
    mirrored = 1,  // the phone's own sound, through the receiver
};

// The recorder's `videoSource`: whether the run's video is re-encoded (the receiver decodes it),
// which puts a live output's sound on the media clock.
enum class RVVideoSource : int32_t {
    passThrough = 0,
    reencoded = 1,
};

// The display rotation written into the output, in degrees.
enum class RVRotation : int32_t {
    none = 0,
    quarter = 90,
    half = 180,
    threeQuarters = 270,
};

// The settings records' numbers as the kit reads them: 1 is the mirrored sound (re-encoding), any
// other number the microphone (passing through).
[[nodiscard]] constexpr RVAudioSource audioSourceFromNumber(int64_t number)
{
    return number == 1 ? RVAudioSource::mirrored : RVAudioSource::microphone;
}
[[nodiscard]] constexpr RVVideoSource videoSourceFromNumber(int64_t number)
{
    return number == 1 ? RVVideoSource::reencoded : RVVideoSource::passThrough;
}
// None for a number of degrees that is not a quarter turn of 0 to 270.
[[nodiscard]] constexpr std::optional<RVRotation> rotationFromDegrees(int64_t degrees)
{
    for (RVRotation r : {RVRotation::none, RVRotation::quarter, RVRotation::half, RVRotation::threeQuarters})
        if (static_cast<int64_t>(r) == degrees)
            return r;
    return std::nullopt;
}

// A movie file made for a run beforehand (muxer_create_file), open: the run writes through this
// descriptor and never opens the file's name again. Closed with its last holder.
class RVOutputDescriptor {
public:
    explicit RVOutputDescriptor(int fd) : fd_(fd) {}
    ~RVOutputDescriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    RVOutputDescriptor(const RVOutputDescriptor&) = delete;
    RVOutputDescriptor& operator=(const RVOutputDescriptor&) = delete;
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_;
};

struct RVRecorderOptions {
    // The recorder header block; only a live output sends it.
    std::string headers;
    // The running receiver, lent for the run.
    Air* air = nullptr;
    // The mirror stream to record, when the caller was told of it: recorded whole even when the
    // receiver let it go before the start. Without it the receiver's current stream is recorded.
    std::shared_ptr<AirPlayServer> mirrorStream;
    RVRotation rotation = RVRotation::none;
    int32_t averageBitRate = 0;  // bit/s of re-encoded video; 0 or less: 1 Mbit/s
    RVMuxerFormat muxerFormat = RVMuxerFormatMP4;
    RVAudioSource audioSource = RVAudioSource::microphone;
    RVVideoSource videoSource = RVVideoSource::passThrough;
    // The first picture size; the stream's own replaces it, so callers leave it at 0.
    int32_t width = 0;
    int32_t height = 0;
    // The file of a file output when the caller made it (the output's address names it); the next
    // run writes it and no other. None: the run makes the file itself.
    std::shared_ptr<const RVOutputDescriptor> outputFile;
};
