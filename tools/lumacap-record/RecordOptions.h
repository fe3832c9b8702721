// The driver's command line: what it accepts, its defaults (those of the session screen for a
// recording), and the checks that turn bad input into a clear message before anything starts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "LumacapKit/Receiver/air_ekey.h"

namespace lumacap_record {

enum class MicSource { Microphone, Pulse, Alsa, Tone, None };

struct Options {
    std::string name;  // the receiver's name; the host's name when not given
    int width = 1280;
    int height = 720;
    int fps = 60;
    bool reencode = false;
    int32_t bitRate = 2000000;
    int32_t format = 3;  // MP4; the live output (10) for an rlsp:// OUTPUT
    int32_t rotation = 270;
    bool mirroredSound = false;
    MicSource mic = MicSource::Microphone;
    std::string keyFile;  // empty: the default in the user's configuration folder
    std::string output;
    bool help = false;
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
// Makes the folder of the default key (and the configuration folder above it) with mode 0700
// where they are missing. False with *error set when it cannot.
[[nodiscard]] bool makeKeyFolder(const std::string& keyPath, std::string* error);

// A MAC address that stands for the receiver's key: taken from a digest of its public half,
// locally administered and unicast, so that one key is always the same device.
[[nodiscard]] std::array<uint8_t, 6> macForKey(const AirPublicKey& publicKey);

}  // namespace lumacap_record
