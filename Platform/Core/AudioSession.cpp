/*
 * Keeps the settings of one process-wide audio session behind mutex_. The category, mode and
 * activation setters store what they are given and report success; only the preferred input and
 * the sample rate are checked. The listed inputs start as the default microphone, and replacing
 * them forgets a preferred input that is no longer listed. Permission requests are answered at
 * once with a grant. The two signal methods post their value unchanged on the default notification
 * centre.
 */
#include "AudioSession.h"

#include <algorithm>
#include <cmath>

#include "Platform/Core/Guarded.h"
#include "Platform/Core/NotificationCenter.h"

namespace platform {
namespace {

// What a fresh session lists: the machine's default microphone.
std::vector<AudioSessionPortDescription> defaultInputs()
{
    return {{AudioSessionPort::BuiltInMic, "Default microphone", "default"}};
}

// Fills *error only when the caller asked for a reason, and always yields false, so a setter can
// return it directly.
bool refuse(std::string* error, const char* reason)
{
    if (error)
        *error = reason;
    return false;
}

}  // namespace

AudioSession& AudioSession::sharedInstance()
{
    static auto* session = new AudioSession;  // outlives every thread that still uses it at exit
    return *session;
}

AudioSession::AudioSession()
{
    // reset assigns every field, so category_ has a value even though its declaration has no
    // initializer.
    reset();
}

void AudioSession::reset()
{
    std::lock_guard lock(mutex_);
    category_ = AudioSessionCategory::SoloAmbient;
    options_ = 0;
    mode_ = AudioSessionMode::Default;
    inputs_ = defaultInputs();
    preferred_.clear();
    preferredRate_ = 0;
    active_ = false;
}

// Any category and option bits are stored as given; the error argument is never written and the
// answer is always true.
bool AudioSession::setCategory(AudioSessionCategory category, uint32_t options, std::string*)
{
    std::lock_guard lock(mutex_);
    category_ = category;
    options_ = options;
    return true;
}

bool AudioSession::setMode(AudioSessionMode mode, std::string*)
{
    lockedSet(mutex_, mode_, mode);
    return true;
}

bool AudioSession::setPreferredInput(const AudioSessionPortDescription& input, std::string* error)
{
    std::lock_guard lock(mutex_);
    // Matching uses the struct's defaulted ==, so type, name and uid must all equal a listed
    // entry; preferred_ then holds exactly that one port.
    if (std::find(inputs_.begin(), inputs_.end(), input) == inputs_.end())
        return refuse(error, "the input is not available");
    preferred_ = {input};
    return true;
}

bool AudioSession::setPreferredSampleRate(double rate, std::string* error)
{
    // Written as !(rate > 0) so that NaN fails too; +infinity passes that test and is stopped by
    // isfinite.
    if (!(rate > 0) || !std::isfinite(rate))
        return refuse(error, "the sample rate is not positive");
    lockedSet(mutex_, preferredRate_, rate);
    return true;
}

bool AudioSession::setActive(bool active, uint32_t, std::string*)
{
    lockedSet(mutex_, active_, active);
    return true;
}

void AudioSession::requestRecordPermission(const std::function<void(bool granted)>& answer)
{
    // An empty function gets no answer at all.
    if (answer)
        answer(true);
}

std::vector<AudioSessionPortDescription> AudioSession::availableInputs() const
{
    return lockedCopy(mutex_, inputs_);
}

AudioSessionCategory AudioSession::category() const
{
    return lockedCopy(mutex_, category_);
}

uint32_t AudioSession::categoryOptions() const
{
    return lockedCopy(mutex_, options_);
}

AudioSessionMode AudioSession::mode() const
{
    return lockedCopy(mutex_, mode_);
}

std::vector<AudioSessionPortDescription> AudioSession::preferredInput() const
{
    return lockedCopy(mutex_, preferred_);
}

double AudioSession::preferredSampleRate() const
{
    return lockedCopy(mutex_, preferredRate_);
}

bool AudioSession::isActive() const
{
    return lockedCopy(mutex_, active_);
}

void AudioSession::setAvailableInputs(std::vector<AudioSessionPortDescription> inputs)
{
    std::lock_guard lock(mutex_);
    inputs_ = std::move(inputs);
    // A preferred headset mic whose entry is missing from the new list is forgotten, so
    // preferredInput() never returns a port the session does not list.
    if (!preferred_.empty() && std::find(inputs_.begin(), inputs_.end(), preferred_.front()) == inputs_.end())
        preferred_.clear();
}

void AudioSession::signalInterruption(uint64_t type)
{
    NotificationCenter::defaultCenter().post(kAudioSessionInterruptionNotification, AudioSessionInterruption{type});
}

void AudioSession::signalRouteChange(uint64_t reason)
{
    NotificationCenter::defaultCenter().post(kAudioSessionRouteChangeNotification, AudioSessionRouteChange{reason});
}

}  // namespace platform
