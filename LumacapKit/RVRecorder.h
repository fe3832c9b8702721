// The media kit's recording object. One instance serves one run at a time: it opens the muxer
// for its output (a movie file, or an "rlsp" live upload), takes video from the mirroring
// receiver it is lent and sound from the microphone or the mirrored sound, and reports each of
// its states to its delegate on the main queue, in the order they were set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "LumacapKit/Muxer/muxer.h"
#include "LumacapKit/RVAudioRecorder.h"
#include "LumacapKit/RVMuxerFFmpeg.h"
#include "LumacapKit/RVRecorderError.h"
#include "LumacapKit/RVRecorderOptions.h"

struct Air;
struct AirPlayServer;

enum RVRecorderState : uint32_t {
    RVRecorderStateIdle = 0x1,
    RVRecorderStateStarting = 0x2,
    RVRecorderStateRecording = 0x4,
    RVRecorderStateStopping = 0x8,
    RVRecorderStateStopped = 0x10,
    RVRecorderStateInterrupted = 0x40,
    RVRecorderStateResumed = 0x80,
    RVRecorderStateFailed = 0x8000,
};
// A start is taken only in one of these states, a stop only outside them.
inline constexpr uint32_t kRVRecorderIdleStates = RVRecorderStateIdle | RVRecorderStateStopped | RVRecorderStateFailed;

class RVRecorder;

class RVRecorderDelegate {
public:
    virtual ~RVRecorderDelegate() = default;
    // On the main queue.
    virtual void recorderStateChanged(RVRecorder& recorder, RVRecorderState state) = 0;
    // On the main queue, once in a run that found no microphone: its sound is silence.
    virtual void recorderMicrophoneUnavailable(RVRecorder& /*recorder*/, const std::string& /*reason*/) {}
    // On the main queue: the live upload's connection was lost and is being retried (false, with a
    // sentence saying why), or it is back (true, empty reason).
    virtual void recorderUploadConnectionChanged(RVRecorder& /*recorder*/, bool /*connected*/,
                                                 const std::string& /*reason*/)
    {}
};

// Cuts sound into chunks of the muxer's frame size; bytes short of a chunk wait for the next call.
class SoundChunker {
public:
    using Sink = std::function<void(std::span<const uint8_t> chunk)>;
    // Hands each whole chunk of `chunkBytes` to `sink`. A size of 0 or less cannot be cut: the
    // bytes are dropped and false is answered.
    bool push(std::span<const uint8_t> bytes, int32_t chunkBytes, const Sink& sink);
    size_t leftover() const { return leftover_.size(); }
    // The bytes short of a chunk, taken out.
    std::vector<uint8_t> takeLeftover() { return std::exchange(leftover_, {}); }
    void clear() { leftover_.clear(); }

private:
    std::vector<uint8_t> leftover_;
};

// Stamps a run's sound by its samples: the first chunk gets the time `now` gives, every later one
// that time plus the duration of the samples before it.
class SampleClock {
public:
    // 16-bit interleaved samples of `channels` at `sampleRate` Hz; starts the count afresh.
    void setFormat(uint32_t channels, double sampleRate);
    // The time stamp (µs) of a chunk of `bytes`, then counts its samples.
    int64_t stamp(size_t bytes, const std::function<int64_t()>& now);
    // Where the sound stamped so far ends (µs); none before the first chunk.
    std::optional<int64_t> end() const;

private:
    int64_t bytesPerFrame_ = 0;
    double sampleRate_ = 0;
    std::optional<int64_t> origin_;
    int64_t samples_ = 0;
};

// The time stamp (µs) of sound heard at `now` (seconds of the media clock), in a run whose first
// picture, stamped `firstPicturePts`, went to the muxer at `firstPictureAt`. Re-encoded video
// carries the media clock, so sound does too; passed-through video carries the phone's clock,
// onto which sound is mapped at the first picture, 1.3 s later on the live output.
[[nodiscard]] int64_t soundTimestamp(int32_t muxerFormat, bool videoReencoded, double now, int64_t firstPicturePts,
                                     double firstPictureAt);

class RVRecorder final : public RVAudioRecorderDelegate, public std::enable_shared_from_this<RVRecorder> {
    struct Key {};

public:
    static std::shared_ptr<RVRecorder> recorderWithOutURL(std::string outURL);
    RVRecorder(Key, std::string outURL);
    // A run still going is stopped here (without reports) before the object goes.
    ~RVRecorder() override;
    RVRecorder(const RVRecorder&) = delete;
    RVRecorder& operator=(const RVRecorder&) = delete;

    // Set before startRecording.
    std::shared_ptr<RVRecorderDelegate> delegate() const;
    void setDelegate(std::weak_ptr<RVRecorderDelegate> delegate);  // held weakly
    // Every setting below at once, as callers give them.
    void setOptions(RVRecorderOptions options);
    std::string headers() const;
    void setHeaders(std::string headers);
    Air* air() const { return air_.load(); }
    void setAir(Air* air) { air_.store(air); }
    // The mirror stream the next recording records (see RVRecorderOptions::mirrorStream and
    // MirroringWatch).
    void setMirrorStream(std::shared_ptr<AirPlayServer> stream);
    int32_t rotation() const { return rotation_.load(); }
    void setRotation(int32_t degrees) { rotation_.store(degrees); }
    int32_t averageBitRate() const { return averageBitRate_.load(); }
    void setAverageBitRate(int32_t bitRate) { averageBitRate_.store(bitRate); }
    int32_t muxerFormat() const { return muxerFormat_.load(); }
    void setMuxerFormat(int32_t format) { muxerFormat_.store(format); }
    // 1: the mirrored sound; anything else: the microphone.
    int32_t audioSource() const { return audioSource_.load(); }
    void setAudioSource(int32_t source) { audioSource_.store(source); }
    int32_t videoSource() const { return videoSource_.load(); }
    void setVideoSource(int32_t source) { videoSource_.store(source); }
    // The first picture size; the stream's own replaces it.
    int32_t width() const { return width_.load(); }
    void setWidth(int32_t width) { width_.store(width); }
    int32_t height() const { return height_.load(); }
    void setHeight(int32_t height) { height_.store(height); }

    RVRecorderState state() const { return state_.load(); }
    const std::string& outURL() const { return outURL_; }
    // Media-clock seconds of the start; 0 outside a run.
    double startTimestamp() const { return startTimestamp_.load(); }
    double duration() const;
    // Kept by the recorder and applied to the run's parts whenever they exist.
    bool muted() const { return muted_.load(); }
    void setMuted(bool muted);
    bool privacy() const { return privacy_.load(); }
    void setPrivacy(bool privacy);

    void startRecording();
    void stopRecording();
    // Why the last run ended: set before its Failed, Interrupted or Stopped state is reported
    // (code none when it ended as asked with everything written), cleared by the next start.
    RVRecorderError lastError() const;
    // How many pictures the last run wrote to its output: a run that ended having written none
    // leaves an output without a picture. Known once the run's output is finished: set before
    // Stopped or Failed is reported, and after Interrupted once the run's teardown has ended;
    // until then (from a start on) it is kPicturesNotKnown.
    static constexpr int64_t kPicturesNotKnown = -1;
    int64_t picturesWritten() const;
    // The file the last run's output created, set with lastError() and none from the next start
    // on: the only file a run that wrote no picture may take away again.
    std::optional<RVOutputFile> createdFile() const;

    // RVAudioRecorderDelegate
    void beginInterruption(RVAudioRecorder* recorder) override;
    void endInterruption(RVAudioRecorder* recorder) override;

private:
    struct Run;
    struct Media;

    bool doStartRecording(const std::shared_ptr<Run>& run);
    // The stop body: ends `run` (none when a stop came after another) and clears the clock.
    // False when the run's output could not be finished.
    bool doStopRecording(const std::shared_ptr<Run>& run);
    // Stops and drops the parts of `run` if it still has them; a second call waits for the
    // first to finish.
    static void tearDown(Run& run);
    // Interrupted, and the run (only `only` when given) ended like a stop.
    void interrupt(const char* method, const Run* only, RVRecorderError reason);
    // The run `only` ended at once and reported Failed, unless a stop takes the end over.
    void fail(const char* method, const Run* only, RVRecorderError reason);
    // Keeps `reason` as the run's unless it already has a weightier one.
    static void noteError(Run& run, RVRecorderError reason);
    // The run's reason becomes lastError(), and its count picturesWritten() when its output has
    // been finished (`tornDown`); the caller holds lock_.
    void takeErrorLocked(Run* run, bool tornDown = true);
    // Tells the delegate that the run records silence in place of a microphone.
    void reportMicrophoneUnavailable(std::string reason);
    void reportUploadConnection(bool connected, int error);
    // Runs `apply` on the current run under the run's lock; nothing when there is no run.
    void withCurrentRun(const std::function<void(Run&)>& apply);
    // Sets the state and queues its report; the caller holds lock_.
    void setStateLocked(RVRecorderState state, bool post = true);

    const std::string outURL_;
    // Set from RVRecorderOptions' defaults at creation.
    std::atomic<Air*> air_{nullptr};
    std::atomic<int32_t> rotation_{0};
    std::atomic<int32_t> averageBitRate_{0};
    std::atomic<int32_t> muxerFormat_{0};
    std::atomic<int32_t> audioSource_{0};
    std::atomic<int32_t> videoSource_{0};
    std::atomic<int32_t> width_{0};
    std::atomic<int32_t> height_{0};
    std::atomic<RVRecorderState> state_{RVRecorderStateIdle};
    std::atomic<double> startTimestamp_{0};
    std::atomic<bool> muted_{false};
    std::atomic<bool> privacy_{false};

    mutable std::mutex lock_;  // the state, its reports, the delegate, the headers and the run
    std::weak_ptr<RVRecorderDelegate> delegate_;
    std::string headers_;
    std::shared_ptr<AirPlayServer> mirrorStream_;           // under lock_
    std::shared_ptr<const RVOutputDescriptor> outputFile_;  // under lock_
    std::shared_ptr<Run> run_;
    std::shared_ptr<Run> interrupted_;  // an interrupted or failing run, until a stop has waited for its end
    RVRecorderError lastError_;
    int64_t picturesWritten_ = 0;              // the last run's, under lock_ (kPicturesNotKnown until its end)
    std::optional<RVOutputFile> createdFile_;  // the last run's, under lock_
    std::mutex stopMutex_;                     // one stop body at a time
};
