// The driver's command line: what it accepts, its defaults (those of the session screen for a
// recording), and the checks that turn bad input into a clear message before anything starts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "LumacapKit/RVRecorderOptions.h"
#include "LumacapKit/Receiver/air_ekey.h"

namespace lumacap_record {

enum class MicSource { Microphone, Pulse, Alsa, Tone, None };

struct Options {
    std::string name;  // the receiver's name; the host's name when not given
    int width = 1280;
    int height = 720;
    int fps = 60;
    // What the recorder is told; the receiver and its stream join it once a phone mirrors. MP4,
    // or the live output for an rlsp:// OUTPUT.
    RVRecorderOptions recording{
        .rotation = RVRotation::threeQuarters, .averageBitRate = 2000000, .muxerFormat = RVMuxerFormatMP4};
    MicSource mic = MicSource::Microphone;
    std::string keyFile;  // empty: the default in the user's configuration folder
    std::string output;
    bool verbose = false;  // the media kit's own log lines on standard error too
    bool help = false;

    // The receiver decodes the mirrored video for the recorder to encode again.
    [[nodiscard]] bool reencode() const { return recording.videoSource == RVVideoSource::reencoded; }
    // The receiver takes the phone's sound, which the recorder records in place of a microphone.
    [[nodiscard]] bool mirroredSound() const { return recording.audioSource == RVAudioSource::mirrored; }
};

// The options, or the message that says what is wrong with the arguments.
[[nodiscard]] std::variant<Options, std::string> parseArguments(int argc, const char* const* argv);

[[nodiscard]] std::string usage(const char* program);

// True when OUTPUT names a live upload.
[[nodiscard]] bool isLiveUrl(const std::string& output);
// What messages may show of an output: a path as it is, a URL without its query or user part.
[[nodiscard]] std::string displayName(const std::string& output);

// $XDG_CONFIG_HOME/lumacap/receiver.key, or ~/.config/lumacap/receiver.key; empty when there is
// no home folder to put it in.
[[nodiscard]] std::string defaultKeyPath();
// What is wrong with the key's path, said for a person: something that is not a file stands
// there (a folder, a pipe, a device, a link). Nothing when it is a file or is not there yet.
[[nodiscard]] std::optional<std::string> keyPathProblem(const std::string& keyPath);
// Makes the folder of the default key (and the configuration folder above it) with mode 0700
// where they are missing. False with *error set when it cannot.
[[nodiscard]] bool makeKeyFolder(const std::string& keyPath, std::string* error);

// A MAC address that stands for the receiver's key: taken from a digest of its public half,
// locally administered and unicast, so that one key is always the same device.
[[nodiscard]] std::array<uint8_t, 6> macForKey(const AirPublicKey& publicKey);

}  // namespace lumacap_record
