// The platform's audio session: how the app means to use sound (category, mode, preferred
// input and rate), its activation, the record permission, and the interruption and route-change
// notifications. A desktop shares its sound devices through the sound server, so the session
// only keeps what it was told; permission counts as granted, and interruptions and route changes
// come from code that signals them (tests, or a future source).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Posted on the default notification centre; the object is an AudioSessionInterruption.
inline constexpr const char* kAudioSessionInterruptionNotification = "AudioSessionInterruption";
// Posted on the default notification centre; the object is an AudioSessionRouteChange.
inline constexpr const char* kAudioSessionRouteChangeNotification = "AudioSessionRouteChange";

inline constexpr uint64_t kAudioSessionInterruptionTypeEnded = 0;
inline constexpr uint64_t kAudioSessionInterruptionTypeBegan = 1;

struct AudioSessionInterruption {
    uint64_t type = kAudioSessionInterruptionTypeBegan;  // as signalled, even when neither value
};
struct AudioSessionRouteChange {
    uint64_t reason = 0;
};

enum class AudioSessionCategory { SoloAmbient, Ambient, Playback, Record, PlayAndRecord };
enum AudioSessionCategoryOption : uint32_t {
    kAudioSessionCategoryOptionMixWithOthers = 1,
    kAudioSessionCategoryOptionDuckOthers = 2,
    kAudioSessionCategoryOptionAllowBluetooth = 4,
    kAudioSessionCategoryOptionDefaultToSpeaker = 8,
};
enum class AudioSessionMode { Default, VoiceChat, VideoRecording, Measurement };
inline constexpr uint32_t kAudioSessionSetActiveNotifyOthersOnDeactivation = 1;

enum class AudioSessionPort { BuiltInMic, HeadsetMic, USBAudio, BluetoothHFP, LineIn };
struct AudioSessionPortDescription {
    AudioSessionPort portType = AudioSessionPort::BuiltInMic;
    std::string portName;
    std::string uid;
    bool operator==(const AudioSessionPortDescription&) const = default;
};

class AudioSession {
public:
    static AudioSession& sharedInstance();

    // Each answers false with a reason in *error when the request cannot be met.
    [[nodiscard]] bool setCategory(AudioSessionCategory category, uint32_t options, std::string* error = nullptr);
    [[nodiscard]] bool setMode(AudioSessionMode mode, std::string* error = nullptr);
    // Only an input the session lists can be preferred.
    [[nodiscard]] bool setPreferredInput(const AudioSessionPortDescription& input, std::string* error = nullptr);
    [[nodiscard]] bool setPreferredSampleRate(double rate, std::string* error = nullptr);
    [[nodiscard]] bool setActive(bool active, uint32_t options = 0, std::string* error = nullptr);
    // Granted: the answer comes at once, on the calling thread.
    void requestRecordPermission(const std::function<void(bool granted)>& answer);

    std::vector<AudioSessionPortDescription> availableInputs() const;
    AudioSessionCategory category() const;
    uint32_t categoryOptions() const;
    AudioSessionMode mode() const;
    std::vector<AudioSessionPortDescription> preferredInput() const;  // empty or one
    double preferredSampleRate() const;
    bool isActive() const;

    // For code that knows the machine's inputs, and for tests: the inputs in the session's order.
    void setAvailableInputs(std::vector<AudioSessionPortDescription> inputs);
    // Posts the interruption notification with this type.
    void signalInterruption(uint64_t type);
    void signalRouteChange(uint64_t reason);
    // Back to a fresh session (tests).
    void reset();

private:
    AudioSession();
    mutable std::mutex mutex_;
    AudioSessionCategory category_;
    uint32_t options_ = 0;
    AudioSessionMode mode_ = AudioSessionMode::Default;
    std::vector<AudioSessionPortDescription> inputs_;
    std::vector<AudioSessionPortDescription> preferred_;
    double preferredRate_ = 0;
    bool active_ = false;
};

}  // namespace platform
