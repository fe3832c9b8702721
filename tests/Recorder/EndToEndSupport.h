// The end-to-end tests' receiver and phone: a receiver started by air_start on 127.0.0.1 and the
// test peer mirroring to it over real sockets, in real time, with the mirrored sound on the same
// control session when asked.
#pragma once

#include "LumacapKit/RVRecorder.h"
#include "LumacapKit/Receiver/air.h"
#include "LumacapKit/Receiver/airplay.h"
#include "Platform/Core/Dispatch.h"
#include "tools/mirror-sender/MirrorSenderSound.h"
#include "tools/mirror-sender/MirrorSenderVideo.h"

#include "tests/Recorder/ReceiverTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// How long a condition may take to come true before a test fails (a guard against hangs, not a
// measurement).
inline constexpr auto kPatience = std::chrono::milliseconds(30000);
inline constexpr int kFps = 30;
// Under ThreadSanitizer the pipeline runs several times slower than real time, so the checks of
// durations and of time between key frames are left to the other build, which runs the same cases.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kKeepsRealTime = false;
#else
inline constexpr bool kKeepsRealTime = true;
#endif
inline constexpr uint64_t kStartUs = 3000000;  // the phone's first time stamp

using receivertest::clip;

inline double seconds(const mirror_sender::H264Clip& c)
{
    return static_cast<double>(c.frames.size()) / c.fps;
}

// Pumps the main queue (where the recorder's reports arrive) until `done` holds.
[[nodiscard]] inline bool pumpUntil(const std::function<bool()>& done)
{
    return platform::MainQueue::runUntil(done, kPatience);
}

// The states the recorder reported, in the order they reached the main queue.
class StateLog final : public RVRecorderDelegate {
public:
    void recorderStateChanged(RVRecorder&, RVRecorderState state) override { states.push_back(state); }
    void recorderMicrophoneUnavailable(RVRecorder&, const std::string& reason) override
    {
        microphoneNotes.push_back(reason);
    }
    [[nodiscard]] bool saw(RVRecorderState state) const
    {
        return std::find(states.begin(), states.end(), state) != states.end();
    }
    [[nodiscard]] bool endedWith(RVRecorderState state) const { return !states.empty() && states.back() == state; }
    std::vector<RVRecorderState> states;       // main queue only
    std::vector<std::string> microphoneNotes;  // main queue only
};

// The number of threads of this process.
inline int threadCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// A receiver of its own on 127.0.0.1, stopped with the object.
class Receiver : public receivertest::Receiver {
public:
    Receiver(int decodeFlag, int soundMode) { start(soundMode, decodeFlag); }

    bool hasCodecData() const { return air_get_codec_data(air()) != nullptr; }
    // Nothing waits in the mirror stream's queue (or there is no stream any more).
    bool drained() const
    {
        std::shared_ptr<AirPlayServer> stream = air_mirror_stream(air());
        if (!stream)
            return true;
        std::lock_guard lock(stream->mutex);
        return !stream->decoder || packet_queue_stats(&stream->decoder->queue).nb_packets == 0;
    }
};

// The test peer as a phone: one control session with the mirror stream (and the sound stream
// when asked), the data connection, and threads that send in real time.
class Phone {
public:
    ~Phone() { join(); }

    [[nodiscard]] bool connect(uint16_t port, bool withSound)
    {
        std::string error;
        session_ = mirror_sender::openMirrorSession({"127.0.0.1", port, {}}, "Lumacap,1", 1234567890123ULL, &error);
        if (!session_) {
            ADD_FAILURE() << error;
            return false;
        }
        if (withSound) {
            sound_ = session_->setupSound(&error);
            if (!sound_) {
                ADD_FAILURE() << error;
                return false;
            }
        }
        auto sender = mirror_sender::VideoStreamSender::connect(
            "127.0.0.1", static_cast<uint16_t>(session_->mirror.dataPort), session_->keys());
        if (!sender) {
            ADD_FAILURE() << "no data connection";
            return false;
        }
        video_ = std::move(*sender);
        return true;
    }

    // Only the codec data: the receiver then knows the stream, no picture has come yet.
    [[nodiscard]] bool sendCodecData(const mirror_sender::H264Clip& c)
    {
        return video_.sendCodecData(c.avcC, kStartUs);
    }
    // Any payload as a picture, stamped `timeUs` on the phone's clock.
    [[nodiscard]] bool sendVideo(std::span<const uint8_t> units, uint64_t timeUs)
    {
        return video_.sendVideo(units, timeUs);
    }
    // Picture `index` of the clip, stamped `timeUs` on the phone's clock.
    [[nodiscard]] bool sendPicture(const mirror_sender::H264Clip& c, size_t index, uint64_t timeUs)
    {
        return video_.sendVideo(c.frames.at(index).units, timeUs);
    }
    // Stops mirroring as a phone does: the data connection closes, then TEARDOWN.
    [[nodiscard]] bool leave()
    {
        video_.close();
        return session_->teardown();
    }
    // The codec data and the first picture.
    [[nodiscard]] bool sendFirstPicture(const mirror_sender::H264Clip& c)
    {
        return sendCodecData(c) && video_.sendVideo(c.frames.at(0).units, kStartUs);
    }

    enum class Leaving {
        Stays,              // the sessions stay open, idle
        TearsDown,          // the data connection closes, then TEARDOWN of the mirror stream
        ClosesConnections,  // the data connection closes, then the control connection
    };

    // Streams the clip (from `firstFrame` on) in real time on a thread of its own; `thenLeave`:
    // closes the data connection and tears the mirror stream down afterwards, as a phone that
    // stops mirroring.
    void mirror(const mirror_sender::H264Clip& c, bool thenLeave, size_t firstFrame = 0)
    {
        play(c, thenLeave ? Leaving::TearsDown : Leaving::Stays, 1.0, firstFrame);
    }

    // The same at `speed` times real time (0: as fast as the receiver takes it), then `leaving`;
    // each frame up to `jitter` late, its time stamp unchanged; the clip's time stamps begin at
    // `startUs`.
    void play(const mirror_sender::H264Clip& c, Leaving leaving, double speed, size_t firstFrame = 0,
              std::chrono::milliseconds jitter = {}, uint64_t startUs = kStartUs)
    {
        if (videoThread_.joinable())
            videoThread_.join();  // the clip before, sent
        videoThread_ = std::thread([this, &c, leaving, speed, firstFrame, jitter, startUs] {
            bool ok = video_.streamClip(c, startUs, speed, firstFrame, jitter);
            if (leaving != Leaving::Stays)
                video_.close();
            if (leaving == Leaving::TearsDown)
                ok = session_->teardown() && ok;
            if (leaving == Leaving::ClosesConnections)
                session_->control.close();
            videoSent_ = ok;
            videoDone_ = true;
        });
    }

    // Sends silent sound frames in real time for `duration` seconds, then none; `burst` frames
    // at a time, all at the time of the first of them (as a phone on a busy network may).
    void sendSilence(double duration, int burst = 1)
    {
        soundThread_ = std::thread([this, duration, burst] {
            constexpr double kFrameSeconds = 480.0 / 44100.0;
            const std::vector<uint8_t> silence(mirror_sender::kSilentFrameSize, 0);
            const auto begin = std::chrono::steady_clock::now();
            const int frames = static_cast<int>(duration / kFrameSeconds);
            for (int i = 0; i < frames; ++i) {
                const int due = i / burst * burst;
                std::this_thread::sleep_until(begin + std::chrono::duration<double>(due * kFrameSeconds));
                if (!sound_->sendFrame(static_cast<uint16_t>(i + 1), silence))
                    return;
            }
        });
    }

    // Frame `index` of the next clip is stamped `shiftUs` away from its time.
    void shiftStamp(size_t index, int64_t shiftUs) { video_.shiftStamp(index, shiftUs); }

    [[nodiscard]] bool videoDone() const { return videoDone_.load(); }
    [[nodiscard]] bool videoSent() const { return videoSent_.load(); }

    void join()
    {
        if (videoThread_.joinable())
            videoThread_.join();
        if (soundThread_.joinable())
            soundThread_.join();
    }

private:
    std::optional<mirror_sender::MirrorSession> session_;
    std::optional<mirror_sender::SoundSender> sound_;
    mirror_sender::VideoStreamSender video_;
    std::thread videoThread_;
    std::thread soundThread_;
    std::atomic<bool> videoDone_{false};
    std::atomic<bool> videoSent_{false};
};

}  // namespace e2e
