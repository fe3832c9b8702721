#include "Lumacap/Screens/Session/MirroringWatch.h"

#include <array>

namespace lumacap {

namespace {

struct QualityRow {
    int64_t value;
    int64_t bitrate;
};
constexpr std::array<QualityRow, 3> kBroadcastQualities{{{480, 800000}, {320, 500000}, {640, 1500000}}};
constexpr int64_t kBroadcastDefaultBitrate = 800000;

struct ResolutionRow {
    int64_t value;
    SessionVideo video;
};
constexpr std::array<ResolutionRow, 4> kRecordingResolutions{{
    {720, {1280, 720, 60, 2000000}},
    {640, {960, 640, 60, 1500000}},
    {480, {854, 480, 60, 800000}},
    {1080, {1920, 1080, 60, 3000000}},
}};
constexpr SessionVideo kRecordingDefault{1280, 720, 60, 2000000};

bool holdsControlCharacter(const std::string& value) {
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

SessionVideo broadcastVideo(int64_t qualityValue) {
    SessionVideo video{854, 480, 30, kBroadcastDefaultBitrate};
    for (const QualityRow& row : kBroadcastQualities)
        if (row.value == qualityValue) video.bitrate = row.bitrate;
    return video;
}

SessionVideo recordingVideo(int64_t resolutionValue) {
    for (const ResolutionRow& row : kRecordingResolutions)
        if (row.value == resolutionValue) return row.video;
    return kRecordingDefault;
}

std::optional<std::string> recorderHeaderBlock(const HeaderValues& values) {
    const std::array<std::pair<const char*, const std::string*>, 6> lines{{
        {"User-Agent: ", &values.userAgent},
        {"Accept: ", &values.accept},
        {"X-Ravo-API-Key: ", &values.apiKey},
        {"X-Ravo-API-Secret: ", &values.apiSecret},
        {"X-Ravo-User-ID: ", &values.userId},
        {"X-Ravo-User-Token: ", &values.userToken},
    }};
    std::string block;
    for (const auto& [name, value] : lines) {
        if (holdsControlCharacter(*value)) return std::nullopt;
        block += name;
        block += *value;
        if (value == &values.userAgent) block += ' ';
        block += "\r\n";
    }
    return block;
}

MirroringWatch::MirroringWatch(std::shared_ptr<const SessionFlags> flags, Receiver receiver, Events events,
                               Timing timing)
    : flags_(std::move(flags)), receiver_(std::move(receiver)), events_(std::move(events)), timing_(timing) {}

MirroringWatch::~MirroringWatch() { cancel(); }

void MirroringWatch::start() {
    if (thread_.joinable() || finished_.load()) return;
    thread_ = std::thread([this] {
        run();
        finished_.store(true);
    });
}

void MirroringWatch::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool MirroringWatch::sleep(std::chrono::microseconds time) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, time, [this] { return cancelled_.load(); });
}

bool MirroringWatch::leaving() const { return flags_->isBackAction.load() || cancelled_.load(); }

void MirroringWatch::run() {
    receiver_.start();
    // Left while the receiver was starting: the leaving path found nothing to stop.
    if (leaving()) {
        receiver_.stop();
        return;
    }

    // Waiting for the phone.
    while (!receiver_.isMirroring()) {
        if (leaving() || !sleep(timing_.waiting)) return;
    }
    events_.mirroringStarted();

    for (;;) {
        // Watching while the phone mirrors.
        do {
            if (!sleep(timing_.watching)) return;
        } while (receiver_.isMirroring());

        // The phone does not mirror: a loss only counts once the recorder records.
        for (;;) {
            if (flags_->recorderState.load() == RVRecorderStateRecording) {
                events_.mirroringLost();
                return;
            }
            if (leaving() || !sleep(timing_.waiting)) return;
            if (receiver_.isMirroring()) break;
        }
    }
}

}  // namespace lumacap
