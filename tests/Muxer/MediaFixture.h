// Test media made with FFmpeg's own encoders, and outputs read back with libavformat and
// FFmpeg's decoders: the muxer's files are judged by FFmpeg, never by our own code.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "TempDir.h"

struct H264Frame {
    std::vector<uint8_t> bytes;  // Annex B, without parameter sets
    bool key = false;
};

struct H264Clip {
    int width = 0;
    int height = 0;
    int fps = 0;
    std::vector<uint8_t> sps;  // with the start code 00 00 00 01
    std::vector<uint8_t> pps;
    std::vector<H264Frame> frames;
};

// `frames` pictures from libx264, a key frame every `fps` frames. `noise` makes large frames.
H264Clip make_h264_clip(int width, int height, int fps, int frames, bool noise = false);

// Interleaved 16-bit PCM: a sine of `frequency` Hz at `amplitude` (0..1) on every channel.
std::vector<int16_t> make_sine(int sample_rate, int channels, double seconds, double amplitude, double frequency = 440);

// Splits Annex B bytes into NAL units (without their start codes).
std::vector<std::vector<uint8_t>> split_nal_units(const uint8_t* data, size_t size);

// Planar 4:2:0 pictures of a moving gradient.
std::vector<uint8_t> make_yuv_picture(int width, int height, int index);

// One decoded frame: its time and what it shows or sounds like.
struct DecodedFrame {
    double time = 0;                 // best-effort time stamp in seconds
    double rms = 0;                  // sound: of its samples, all channels (full scale 1)
    int luma_min = 0, luma_max = 0;  // picture: the range of its luma samples
};

struct ProbedStream {
    std::string codec;
    std::string type;  // "video" or "audio"
    int width = 0;
    int height = 0;
    int sample_rate = 0;
    int channels = 0;
    int profile = 0;
    int has_b_frames = 0;
    double start_time = 0;
    double rotation = 0;  // from the display matrix; 0 when none
    bool has_display_matrix = false;
    std::map<std::string, std::string> tags;
    int packets = 0;
    int key_packets = 0;
    int discarded_packets = 0;  // outside the edit list: the demuxer asks not to show them
    int decoded_frames = 0;
    int decode_errors = 0;
    double rms = 0;         // of the decoded sound, all channels
    double first_time = 0;  // the earliest packet pts, in seconds
    double end_time = 0;    // the latest packet pts plus its duration, in seconds
    std::vector<DecodedFrame> frames;
    double duration() const { return end_time - first_time; }
};

struct ProbedPacket {
    int stream = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    double time = 0;  // dts in seconds
    bool key = false;
    std::vector<uint8_t> data;
};

struct Probe {
    bool opened = false;
    std::string format;
    double duration = 0;
    std::map<std::string, std::string> tags;          // container; keys in lower case
    std::map<std::string, std::string> program_tags;  // first program (MPEG-TS)
    std::vector<ProbedStream> streams;
    std::vector<ProbedPacket> packets;  // in file order
    const ProbedStream* find(const std::string& type) const;
};

// Reads the whole file with libavformat and decodes every packet; `format` forces a demuxer.
Probe probe_media(const std::string& path, const std::string& format = "");
// The same for bytes received (an upload), through a temporary file.
Probe probe_bytes(const std::vector<uint8_t>& bytes, const std::string& format);
// What is wrong with a live upload received: not MPEG-TS, no H.264, `min_frames` pictures or
// fewer decoded, or a decode error; empty when it is sound.
std::string live_upload_fault(const std::vector<uint8_t>& bytes, int min_frames);

// What FFmpeg's own program says when it decodes the whole file (`ffmpeg -v error -i path -f
// null -`): its error lines, empty when the file reads and decodes whole.
std::string ffmpeg_decode_errors(const std::string& path);

// The duration a movie's header gives at once, without reading its packets (as the recordings
// list asks); negative when the header has none.
double header_duration(const std::string& path);

// A fresh folder under the system's temporary folder, removed with its files.
using lumacap_test::TempDir;
