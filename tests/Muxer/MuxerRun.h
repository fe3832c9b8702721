// Drives one muxer run the way the recorder does: sound first, then video, frames interleaved
// by time from the caller's thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "LumacapKit/Muxer/muxer.h"
#include "MediaFixture.h"
#include "KitLogCapture.h"
#include "Platform/Core/KitLog.h"

struct RunOptions {
    int type = RVMuxerFormatMP4;
    int rotation = 0;
    int channels = 1;
    int volume = 0;
    double amplitude = 0.3;
    int64_t first_pts = 5000000;  // µs on the caller's clock
};

struct RunCounts {
    int video_frames = 0;
    int audio_frames = 0;
};

// Adds both streams to an allocated muxer and starts it.
inline void add_streams_and_start(Muxer* m, const H264Clip& clip, const RunOptions& o)
{
    ASSERT_GE(muxer_add_audio(m, 0, o.channels, 44100, 64000, o.volume), 0);
    ASSERT_GE(muxer_add_video(m, 0, clip.width, clip.height, 0, clip.sps.data(), static_cast<int>(clip.sps.size()),
                              clip.pps.data(), static_cast<int>(clip.pps.size()), o.rotation),
              0);
    ASSERT_EQ(muxer_start(m), 1);
}

// Adds the video stream alone and starts.
inline void add_video_and_start(Muxer* m, const H264Clip& clip)
{
    ASSERT_GE(muxer_add_video(m, 0, clip.width, clip.height, 0, clip.sps.data(), static_cast<int>(clip.sps.size()),
                              clip.pps.data(), static_cast<int>(clip.pps.size()), 0),
              0);
    ASSERT_EQ(muxer_start(m), 1);
}

// Writes `seconds` of a mono sine in encoder-frame chunks from `first_pts`; returns the frames taken.
inline int write_sine(Muxer* m, int64_t first_pts, double seconds)
{
    const auto pcm = make_sine(44100, 1, seconds, 0.3);
    const auto chunk = static_cast<size_t>(muxer_get_audio_buffer_size(m));
    const size_t samples = chunk / 2;
    int taken = 0;
    for (size_t i = 0; (i + 1) * samples <= pcm.size(); ++i)
        if (muxer_write_frame(m, m->audio_stream_index, reinterpret_cast<const uint8_t*>(pcm.data() + i * samples),
                              chunk, first_pts + static_cast<int64_t>(i * samples) * 1000000 / 44100, 1)
            == chunk)
            ++taken;
    return taken;
}

// Writes the whole clip with as much sound as it lasts; returns how many frames were taken.
// `before_picture` (may be empty) is called with each picture's index before it is written.
inline RunCounts write_clip(Muxer* m, const H264Clip& clip, const RunOptions& o,
                            const std::function<void(size_t)>& before_picture = {})
{
    RunCounts counts;
    const auto pcm = make_sine(44100, o.channels, static_cast<double>(clip.frames.size()) / clip.fps, o.amplitude);
    const auto chunk_bytes = static_cast<size_t>(muxer_get_audio_buffer_size(m));
    const size_t chunk_samples = chunk_bytes / 2 / static_cast<size_t>(o.channels);
    const size_t total_samples = pcm.size() / static_cast<size_t>(o.channels);
    size_t sample = 0;
    for (size_t i = 0; i <= clip.frames.size(); ++i) {
        const int64_t video_pts = o.first_pts + static_cast<int64_t>(i) * 1000000 / clip.fps;
        // Sound up to this picture's time.
        while (sample + chunk_samples <= total_samples
               && o.first_pts + static_cast<int64_t>(sample) * 1000000 / 44100 <= video_pts) {
            const int64_t pts = o.first_pts + static_cast<int64_t>(sample) * 1000000 / 44100;
            const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data() + sample * static_cast<size_t>(o.channels));
            if (muxer_write_frame(m, m->audio_stream_index, bytes, chunk_bytes, pts, 1) == chunk_bytes)
                counts.audio_frames += 1;
            sample += chunk_samples;
        }
        if (i == clip.frames.size())
            break;
        const auto& f = clip.frames[i];
        if (before_picture)
            before_picture(i);
        if (muxer_write_frame(m, m->video_stream_index, f.bytes.data(), f.bytes.size(), video_pts, f.key ? 1 : 0)
            == f.bytes.size())
            counts.video_frames += 1;
    }
    return counts;
}

inline RunCounts record_clip(const std::string& url, const H264Clip& clip, const RunOptions& o)
{
    RunCounts counts;
    Muxer* m = muxer_allocate(url.c_str(), o.type, "");
    EXPECT_NE(m, nullptr);
    if (!m)
        return counts;
    add_streams_and_start(m, clip, o);
    counts = write_clip(m, clip, o);
    EXPECT_EQ(muxer_release(m), 1);
    return counts;
}

// Collects the media kit's log lines while alive.
class LogCapture : public lumacap_test::KitLogCapture {
public:
    // Lines that hold `text` anywhere.
    int count(const std::string& text) const
    {
        const std::vector<std::string> all = lines();
        return static_cast<int>(std::count_if(all.begin(), all.end(),
                                              [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    std::string all() const { return text(); }
};

struct ListenerCounts {
    std::atomic<int> events{0};
    std::atomic<int> releases{0};
    std::atomic<int> last_code{0};
    std::atomic<int> last_error{0};
};

inline void count_event(void* opaque, int event, int code, int error)
{
    auto* c = static_cast<ListenerCounts*>(opaque);
    if (event == kMuxerEventError) {
        c->last_code = code;
        c->last_error = error;
        c->events += 1;
    }
}

inline void count_release(void* opaque)
{
    static_cast<ListenerCounts*>(opaque)->releases += 1;
}
