// Drives a muxer object the way the recorder does, and watches the notifications it posts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LumacapKit/RVMuxerFFmpeg.h"
#include "MediaFixture.h"
#include "Platform/Core/NotificationCenter.h"

// A raw NAL unit (no start code) from a parameter set the clip keeps with its start code.
inline std::vector<uint8_t> raw_unit(const std::vector<uint8_t>& with_start_code)
{
    return {with_start_code.begin() + 4, with_start_code.end()};
}

// Sound track (44.1 kHz, microphone), then the video track from the clip's parameter sets.
inline bool add_tracks(RVMuxerFFmpeg& muxer, const H264Clip& clip, uint32_t channels = 1)
{
    return muxer.addAudioTrackWithDescription(channels, 44100.0, 0)
           && muxer.addVideoTrackWithVideoParams(clip.width, clip.height, 0, 0, raw_unit(clip.sps), raw_unit(clip.pps));
}

// Writes the clip through writeVideoStreamData with sound in audioBufferSize chunks, interleaved
// by time; returns the video frames the object answered true for.
inline int write_object_clip(RVMuxerFFmpeg& muxer, const H264Clip& clip, int64_t first_pts = 1000000)
{
    const auto pcm = make_sine(44100, 1, static_cast<double>(clip.frames.size()) / clip.fps, 0.3);
    const auto chunk_bytes = static_cast<size_t>(muxer.audioBufferSize());
    const size_t chunk_samples = chunk_bytes / 2;
    size_t sample = 0;
    int taken = 0;
    for (size_t i = 0; i < clip.frames.size(); ++i) {
        const int64_t video_pts = first_pts + static_cast<int64_t>(i) * 1000000 / clip.fps;
        while (sample + chunk_samples <= pcm.size()
               && first_pts + static_cast<int64_t>(sample) * 1000000 / 44100 <= video_pts) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data() + sample);
            (void)muxer.writeAudioData(std::span(bytes, chunk_bytes),
                                       first_pts + static_cast<int64_t>(sample) * 1000000 / 44100);
            sample += chunk_samples;
        }
        if (muxer.writeVideoStreamData(clip.frames[i].bytes, video_pts))
            taken += 1;
    }
    return taken;
}

// Counts the notifications of one name, with their text objects; removes itself when done.
// Its state outlives it: a delivery may still be running on a worker when a test ends.
class NotificationWatch {
public:
    explicit NotificationWatch(const std::string& name, std::function<void()> also = {})
        : state_(std::make_shared<State>())
    {
        state_->also = std::move(also);
        token_ = platform::NotificationCenter::defaultCenter().addObserver(
            name, [state = state_](const platform::Notification& n) {
                {
                    std::lock_guard lock(state->mutex);
                    const auto* text = std::any_cast<std::string>(&n.object);
                    state->objects.push_back(text ? *text : n.object.has_value() ? "<not text>" : "<none>");
                }
                state->changed.notify_all();
                if (state->also)
                    state->also();
            });
    }
    ~NotificationWatch() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }
    NotificationWatch(const NotificationWatch&) = delete;
    NotificationWatch& operator=(const NotificationWatch&) = delete;

    std::vector<std::string> objects() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->objects;
    }
    // Waits until at least `count` arrived; the guard only keeps a broken run from hanging.
    bool wait_for(size_t count) const
    {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return state_->objects.size() >= count; });
    }

private:
    struct State {
        std::function<void()> also;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> objects;
    };
    std::shared_ptr<State> state_;
    platform::NotificationCenter::Token token_ = 0;
};
