// A real receiver on 127.0.0.1 for the recorder's source tests: started by air_start with a fresh
// key, and the mirror-sender as the phone.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "LumacapKit/Receiver/air.h"
#include "tests/Receiver/support.h"
#include "tools/mirror-sender/MirrorSenderVideo.h"

extern "C" {
#include <libavutil/log.h>
}

namespace receivertest {

using namespace std::chrono_literals;

using receiver_test::eventually;
using receiver_test::kPatience;

// Clips of generated H.264 at 30 fps (the test peer's default), made once per shape.
inline const mirror_sender::H264Clip& clip(int width, int height, int frames, int64_t bitRate = 0)
{
    static std::mutex mutex;
    static std::map<std::tuple<int, int, int, int64_t>, mirror_sender::H264Clip> made;
    std::lock_guard lock(mutex);
    const auto key = std::make_tuple(width, height, frames, bitRate);
    auto found = made.find(key);
    if (found == made.end()) {
        av_log_set_level(AV_LOG_ERROR);  // the encoder's statistics are no test output
        mirror_sender::ClipOptions options;
        options.width = width;
        options.height = height;
        options.frames = frames;
        options.bitRate = bitRate;
        auto made1 = mirror_sender::makeH264Clip(options);
        EXPECT_TRUE(made1);
        found = made.emplace(key, made1 ? std::move(*made1) : mirror_sender::H264Clip{}).first;
    }
    return found->second;
}

// The receiver of one test; stopped at the end.
class Receiver {
public:
    Receiver() = default;
    ~Receiver() { stop(); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // soundMode 1 keeps the mirrored sound, decodeFlag 1 decodes the mirrored video.
    void start(int soundMode, int decodeFlag)
    {
        // No advertising leaves the machine: the system bus is out of reach.
        ASSERT_TRUE(receiver_test::kNoSystemBus);
        std::optional<AirPrivateKey> key = air_generate_private_key();
        ASSERT_TRUE(key);
        constexpr uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
        air_ = air_start(kMac, "Lumacap(Recorder)", 1280, 720, 30, soundMode, decodeFlag, *key);
        ASSERT_NE(air_, nullptr);
        ASSERT_TRUE(eventually([this] { return air_get_control_port(air_) != 0; }));
    }
    void stop() { air_stop(&air_); }

    Air* air() const { return air_; }
    uint16_t port() const { return air_get_control_port(air_); }

private:
    Air* air_ = nullptr;
};

}  // namespace receivertest
