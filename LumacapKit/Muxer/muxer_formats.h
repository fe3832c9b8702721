// The output formats: the number shared by the recorder, the muxer and the screens, and the one
// table that says what each writes (FFmpeg's muxer, its options), whether it is a live output,
// and what a person calls it. Free of FFmpeg, so that the screens and the driver may read it.
#pragma once

#include <array>
#include <cstdint>

enum RVMuxerFormat : int32_t {
    // Not a format of its own: any number the table does not list writes an MPEG-TS file.
    RVMuxerFormatTS = 0,
    RVMuxerFormatHLS = 1,
    RVMuxerFormatMatroska = 2,
    RVMuxerFormatMP4 = 3,
    RVMuxerFormatMOV = 4,
    RVMuxerFormatFLV = 5,
    RVMuxerFormatFLVStream = 6,
    RVMuxerFormatRTSP = 7,
    RVMuxerFormatAirPlay = 8,
    RVMuxerFormatAirTunes = 9,
    RVMuxerFormatLiveTS = 10,
};

struct MuxerFormatOption {
    const char* key;
    const char* value;
};

struct MuxerOutputFormat {
    RVMuxerFormat type;
    const char* muxer;  // FFmpeg's muxer
    std::array<MuxerFormatOption, 4> options;
    bool live;
    bool refused;       // names an output that would send the screen somewhere the caller did not ask
    const char* label;  // what a person calls it; empty for a refused one
};

// A movie being written is a playable movie at every moment: the track description at the front
// (written with the first fragment, so that it knows where each track starts) and a fragment of
// samples at each key frame or after a second, whichever comes first. When one stream pauses (a
// still screen sends no pictures) the other is held back for interleaving a second at most, not
// FFmpeg's ten. A crash then loses the fragment being gathered and no more. A normal end makes it
// a plain movie in place, no sample written again (movie_finish.h).
inline constexpr std::array<MuxerFormatOption, 4> kFragmentedMovie{{
    {"movflags", "+frag_keyframe+delay_moov+default_base_moof"},
    {"frag_duration", "1000000"},
    {"max_interleave_delta", "1000000"},
}};

// "hls_wrap" is gone from this FFmpeg: the HLS output deletes old segments itself and keeps 16
// segment files, as the wrap did (muxer_hls.h). The first row also stands for every unlisted number.
// clang-format off
inline constexpr std::array<MuxerOutputFormat, 11> kMuxerOutputFormats{{
    {RVMuxerFormatTS, "mpegts", {}, false, false, "MPEG-TS"},
    {RVMuxerFormatHLS, "hls",
     {{{"hls_time", "1"}, {"hls_list_size", "3"}}},
     false, false, "HLS"},
    {RVMuxerFormatMatroska, "matroska", {}, false, false, "Matroska"},
    {RVMuxerFormatMP4, "mp4", kFragmentedMovie, false, false, "MP4"},
    {RVMuxerFormatMOV, "mov", kFragmentedMovie, false, false, "MOV"},
    {RVMuxerFormatFLV, "flv", {}, false, false, "FLV"},
    {RVMuxerFormatFLVStream, "flv", {{{"max_delay", "0"}}}, true, false, "FLV stream"},
    {RVMuxerFormatRTSP, "rtsp", {{{"max_delay", "0"}}}, true, true, ""},
    {RVMuxerFormatAirPlay, "airplay", {}, true, true, ""},
    {RVMuxerFormatAirTunes, "airtunes", {}, true, true, ""},
    {RVMuxerFormatLiveTS, "mpegts", {}, true, false, "live MPEG-TS"},
}};
// clang-format on

// The row of a format number; the first row for a number the table does not list.
[[nodiscard]] constexpr const MuxerOutputFormat& muxer_output_format(int type)
{
    for (const auto& f : kMuxerOutputFormats)
        if (f.type == type)
            return f;
    return kMuxerOutputFormats.front();
}
