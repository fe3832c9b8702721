#include "LumacapKit/RVRecorder.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <optional>
#include <utility>

#include "LumacapKit/RVAudioMixer.h"
#include "LumacapKit/RVMuxerFFmpeg.h"
#include "LumacapKit/RVVideoRecorder.h"
#include "LumacapKit/Receiver/air.h"
#include "Platform/Core/AudioQueue.h"
#include "Platform/Core/Dispatch.h"
#include "Platform/Core/KitLog.h"
#include "Platform/Core/MediaClock.h"

namespace {

constexpr const char* kInvalidStateText = "Called in invalid state!! state=0x%X";
// The live output's sound runs this far ahead of passed-through video.
constexpr double kLiveSoundOffset = 1.3;
constexpr uint32_t kMirroredSoundChannels = 2;
constexpr double kMirroredSoundRate = 44100.0;
// The longest a stop waits for a sound device to hand over the sound up to the last picture.
constexpr auto kSoundTailWait = std::chrono::milliseconds(1000);
// The most a picture's time stamp may move the video's end on.
constexpr double kLongestPictureSeconds = 1.0;
// A file output takes passed-through video in batches this far apart, as its muxer writes them.
constexpr auto kFileBatchInterval = std::chrono::milliseconds(100);

// The live upload's scheme: its errors are told as the upload's.
bool isUploadURL(const std::string& url)
{
    return strncasecmp(url.c_str(), "rlsp:", 5) == 0;
}

std::string microphoneUnavailableText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (error >= 0 || av_strerror(error, text, sizeof text) != 0)
        return "No microphone could be opened, so the sound is silent.";
    return std::string("No microphone could be opened (") + text + "), so the sound is silent.";
}

}  // namespace

bool SoundChunker::push(std::span<const uint8_t> bytes, int32_t chunkBytes, const Sink& sink)
{
    if (chunkBytes <= 0) {
        leftover_.clear();
        return false;
    }
    const auto size = static_cast<size_t>(chunkBytes);
    std::span<const uint8_t> data = bytes;
    if (!leftover_.empty()) {
        leftover_.insert(leftover_.end(), bytes.begin(), bytes.end());
        data = leftover_;
    }
    const size_t whole = data.size() / size * size;
    for (size_t offset = 0; offset < whole; offset += size)
        sink(data.subspan(offset, size));
    if (data.data() == leftover_.data())
        leftover_.erase(leftover_.begin(), leftover_.begin() + static_cast<std::ptrdiff_t>(whole));
    else
        leftover_.assign(data.begin() + static_cast<std::ptrdiff_t>(whole), data.end());
    return true;
}

void SampleClock::setFormat(uint32_t channels, double sampleRate)
{
    bytesPerFrame_ = 2 * static_cast<int64_t>(channels);
    sampleRate_ = sampleRate;
    origin_.reset();
    samples_ = 0;
}

int64_t SampleClock::stamp(size_t bytes, const std::function<int64_t()>& now)
{
    if (!origin_)
        origin_ = now();
    int64_t pts = *origin_;
    if (sampleRate_ > 0)
        pts += static_cast<int64_t>(static_cast<double>(samples_) * 1000000.0 / sampleRate_);
    if (bytesPerFrame_ > 0)
        samples_ += static_cast<int64_t>(bytes) / bytesPerFrame_;
    return pts;
}

std::optional<int64_t> SampleClock::end() const
{
    if (!origin_ || sampleRate_ <= 0)
        return origin_;
    return *origin_ + static_cast<int64_t>(static_cast<double>(samples_) * 1000000.0 / sampleRate_);
}

int64_t soundTimestamp(int32_t muxerFormat, bool videoReencoded, double now, int64_t firstPicturePts,
                       double firstPictureAt)
{
    if (videoReencoded)
        return static_cast<int64_t>(now * 1000000.0);
    double seconds = now - firstPictureAt;
    if (muxerFormat == RVMuxerFormatLiveTS)
        seconds += kLiveSoundOffset;
    return firstPicturePts + static_cast<int64_t>(seconds * 1000000.0);
}

// What the parts' callbacks share during a run. It owns no part, so the parts holding it in
// their callbacks make no cycle.
struct RVRecorder::Media {
    Media(std::shared_ptr<RVMuxerFFmpeg> m, int32_t format, bool reencoded)
        : muxer(std::move(m)), muxerFormat(format), videoReencoded(reencoded)
    {}

    // Set before the sound source starts: 16-bit samples of `channels` at `rate`.
    void setSoundFormat(uint32_t channels, double rate)
    {
        soundClock.setFormat(channels, rate);
        bytesPerSecond = 2.0 * channels * rate;
    }

    // On the video thread, for each picture that goes to the muxer. Its stamp has already been
    // judged against the time that passed (the receiver's StampGuard: a stray of the phone's clock
    // is put one step after the picture before, a clock that moved is followed; re-encoded, the
    // stamp is on the media clock), and the muxer judges it again with its own before writing, so
    // no step the container cannot hold reaches FFmpeg. Here it is only noted.
    void notePicture(int64_t pts)
    {
        {
            std::lock_guard lock(pictureMutex);
            if (!firstVideo.load()) {
                firstPicturePts = pts;
                firstPictureAt = platform::currentMediaTime();
                lastPicturePts = pts;
            } else if (pts > lastPicturePts) {
                lastPictureStep = pts - lastPicturePts;
                lastPicturePts = pts;
            }
            pictures += 1;
        }
        firstVideo.store(true);
    }

    // On the sound source's thread.
    void writeAudio(std::span<const uint8_t> bytes)
    {
        const int32_t chunkBytes = muxer->audioBufferSize();
        const bool cut = chunker.push(bytes, chunkBytes, [this](std::span<const uint8_t> chunk) {
            if (!firstVideo.load())
                return;  // sound before the first picture has nothing to go with
            if (!soundClock.end()) {
                // The sound begins with the first picture: what the source had not caught by then
                // (it opens as the run starts, and a device answers late) is silence.
                const double heard = platform::currentMediaTime() - static_cast<double>(chunk.size()) / bytesPerSecond;
                const double missed = heard - firstPictureTime();
                const auto chunks = static_cast<int64_t>(missed * bytesPerSecond / static_cast<double>(chunk.size()));
                const std::vector<uint8_t> silence(chunk.size(), 0);
                for (int64_t i = 0; i < chunks; ++i)
                    writeChunk(silence);
            }
            writeChunk(chunk);
        });
        if (!cut && !reportedChunkSize) {
            reportedChunkSize = true;
            RV_LOGE("-[RVRecorder writeAudio:size:]", "sound dropped: audio buffer size %d", chunkBytes);
        }
    }

    // At the end of the run, once no picture comes any more: waits (up to `longest`) for the
    // sound source to hand over the sound up to the last picture, which a device holds for a
    // while; sound after the last picture is not written.
    void awaitSoundToTheLastPicture(std::chrono::milliseconds longest)
    {
        if (!firstVideo.load())
            return;
        std::unique_lock lock(soundMutex);
        videoEnd = lastPictureEnd();
        soundCond.wait_for(lock, longest, [this] { return soundEnd >= *videoEnd; });
    }

    // After the sound source has stopped: the sound's last part and silence up to the last
    // picture, where the source fell short.
    void finishSound()
    {
        if (!firstVideo.load())
            return;
        const int32_t chunkBytes = muxer->audioBufferSize();
        if (chunkBytes <= 0)
            return;
        int64_t end = 0;
        {
            std::lock_guard lock(soundMutex);
            if (!videoEnd)
                videoEnd = lastPictureEnd();
            end = *videoEnd;
        }
        std::vector<uint8_t> last = chunker.takeLeftover();
        if (!last.empty()) {
            last.resize(static_cast<size_t>(chunkBytes), 0);
            writeChunk(last);
        }
        const std::vector<uint8_t> silence(static_cast<size_t>(chunkBytes), 0);
        while (!soundClock.end() || *soundClock.end() < end) {
            if (!writeChunk(silence))
                break;
        }
    }

    const std::shared_ptr<RVMuxerFFmpeg> muxer;
    const int32_t muxerFormat;
    const bool videoReencoded;
    std::atomic<bool> firstVideo{false};
    SoundChunker chunker;    // the sound thread's alone, the teardown's once the source stopped
    SampleClock soundClock;  // the same
    double bytesPerSecond = 0;
    bool reportedChunkSize = false;

private:
    double firstPictureTime()
    {
        std::lock_guard lock(pictureMutex);
        return firstPictureAt;
    }

    // Where the last picture ends, on the sound's clock. A phone's time stamps are its word: the
    // silence they can ask for is bounded by the time the run took or a second a picture (the
    // stamp guards move a stray picture; this bounds the sound that what they let through can
    // still ask for).
    int64_t lastPictureEnd()
    {
        std::lock_guard lock(pictureMutex);
        const double latest = firstPictureAt
                              + std::max(platform::currentMediaTime() - firstPictureAt,
                                         static_cast<double>(pictures) * kLongestPictureSeconds);
        const double lastAt = std::min(
            latest, firstPictureAt + static_cast<double>(lastPicturePts + lastPictureStep - firstPicturePts) / 1e6);
        return soundTimestamp(muxerFormat, videoReencoded, lastAt, firstPicturePts, firstPictureAt);
    }

    // False when the chunk would begin after the last picture and was not written.
    bool writeChunk(std::span<const uint8_t> chunk)
    {
        {
            std::lock_guard lock(soundMutex);
            if (videoEnd && soundClock.end() && *soundClock.end() >= *videoEnd)
                return false;
        }
        const int64_t pts = soundClock.stamp(chunk.size(), [this] {
            std::lock_guard lock(pictureMutex);
            return soundTimestamp(muxerFormat, videoReencoded, firstPictureAt, firstPicturePts, firstPictureAt);
        });
        (void)muxer->writeAudioData(chunk, pts);
        {
            std::lock_guard lock(soundMutex);
            soundEnd = *soundClock.end();
        }
        soundCond.notify_all();
        return true;
    }

    std::mutex pictureMutex;  // the pictures' times below
    int64_t firstPicturePts = 0;
    double firstPictureAt = 0;
    int64_t lastPicturePts = 0;
    int64_t lastPictureStep = 0;
    int64_t pictures = 0;

    std::mutex soundMutex;  // how far the sound and the video reach, on the sound's clock
    std::condition_variable soundCond;
    int64_t soundEnd = INT64_MIN;
    std::optional<int64_t> videoEnd;  // set once no picture comes any more
};

// One run's parts. A stop, an interruption or a failed start tears them down; whatever is
// still being set up then finds the run cancelled and builds nothing more.
struct RVRecorder::Run {
    Run(int32_t source, bool toUpload) : audioSource(source), upload(toUpload) {}

    const int32_t audioSource;
    const bool upload;  // the output is the live upload

    bool mirroredSound() const { return audioSourceFromNumber(audioSource) == RVAudioSource::mirrored; }

    std::mutex teardownMutex;  // held for a whole teardown, so a second one waits for the first
    std::mutex mutex;          // the parts and the flags below
    bool cancelled = false;
    std::atomic<bool> stopping{false};  // set before a teardown waits for the parts: ends an open
    bool completed = false;
    bool success = false;
    bool outputUnfinished = false;  // the muxer's stop could not finish the output
    std::shared_ptr<RVMuxerFFmpeg> muxer;
    std::shared_ptr<RVVideoRecorder> videoRecoder;
    std::shared_ptr<RVAudioRecorder> audioRecoder;
    std::shared_ptr<RVAudioMixer> audioMixer;
    std::shared_ptr<Media> media;
    bool failed = false;                       // ended by a failure of its own: its end is Failed
    std::atomic<bool> nothingToRecord{false};  // the stream ended before its first picture
    std::atomic<int64_t> picturesWritten{0};   // what the output took, once its muxer has stopped
    double startTime = 0;                      // this run's startTimestamp
    platform::Semaphore started;               // the completion ran, or the run was cancelled
    platform::Semaphore startEnded;            // the start body no longer uses the receiver

    std::mutex errorMutex;  // the reason and the created file below
    RVRecorderError error;
    std::optional<RVOutputFile> createdFile;
};

std::shared_ptr<RVRecorder> RVRecorder::recorderWithOutURL(std::string outURL)
{
    return std::make_shared<RVRecorder>(Key{}, std::move(outURL));
}

RVRecorder::RVRecorder(Key, std::string outURL) : outURL_(std::move(outURL))
{
    setOptions({});
    RV_LOGI("+[RVRecorder recorderWithOutURL:]", "RV RECORDER CREATE.");
}

RVRecorder::~RVRecorder()
{
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(lock_);
        if (!(state_.load() & kRVRecorderIdleStates))
            run = std::exchange(run_, nullptr);
        setStateLocked(RVRecorderStateIdle, false);
        delegate_.reset();
    }
    if (run)
        (void)doStopRecording(run);
    RV_LOGI("-[RVRecorder dealloc]", "RV RECORDER DEALLOC!");
}

std::shared_ptr<RVRecorderDelegate> RVRecorder::delegate() const
{
    std::lock_guard lock(lock_);
    return delegate_.lock();
}

void RVRecorder::setDelegate(std::weak_ptr<RVRecorderDelegate> delegate)
{
    std::lock_guard lock(lock_);
    delegate_ = std::move(delegate);
}

void RVRecorder::setOptions(RVRecorderOptions options)
{
    setHeaders(std::move(options.headers));
    setAir(options.air);
    setMirrorStream(std::move(options.mirrorStream));
    {
        std::lock_guard lock(lock_);
        outputFile_ = std::move(options.outputFile);
    }
    setRotation(static_cast<int32_t>(options.rotation));
    setAverageBitRate(options.averageBitRate);
    setMuxerFormat(options.muxerFormat);
    setAudioSource(static_cast<int32_t>(options.audioSource));
    setVideoSource(static_cast<int32_t>(options.videoSource));
    setWidth(options.width);
    setHeight(options.height);
}

std::string RVRecorder::headers() const
{
    std::lock_guard lock(lock_);
    return headers_;
}

void RVRecorder::setHeaders(std::string headers)
{
    std::lock_guard lock(lock_);
    headers_ = std::move(headers);
}

void RVRecorder::setMirrorStream(std::shared_ptr<AirPlayServer> stream)
{
    std::lock_guard lock(lock_);
    mirrorStream_ = std::move(stream);
}

double RVRecorder::duration() const
{
    const double start = startTimestamp_.load();
    return start > 0 ? platform::currentMediaTime() - start : 0;
}

void RVRecorder::withCurrentRun(const std::function<void(Run&)>& apply)
{
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(lock_);
        run = run_;
    }
    if (!run)
        return;
    std::lock_guard lock(run->mutex);
    apply(*run);
}

void RVRecorder::setMuted(bool muted)
{
    muted_.store(muted);
    withCurrentRun([muted](Run& run) {
        if (run.audioRecoder)
            run.audioRecoder->setMuted(muted);
    });
}

void RVRecorder::setPrivacy(bool privacy)
{
    privacy_.store(privacy);
    withCurrentRun([privacy](Run& run) {
        if (run.videoRecoder)
            run.videoRecoder->setPrivacy(privacy);
    });
}

void RVRecorder::setStateLocked(RVRecorderState state, bool post)
{
    state_.store(state);
    if (!post)
        return;
    // Straight onto the serial main queue while the lock is held: reports arrive in the order
    // the states were set.
    platform::MainQueue::post([self = shared_from_this(), state] {
        if (auto delegate = self->delegate())
            delegate->recorderStateChanged(*self, state);
    });
}

RVRecorderError RVRecorder::lastError() const
{
    std::lock_guard lock(lock_);
    return lastError_;
}

int64_t RVRecorder::picturesWritten() const
{
    std::lock_guard lock(lock_);
    return picturesWritten_;
}

std::optional<RVOutputFile> RVRecorder::createdFile() const
{
    std::lock_guard lock(lock_);
    return createdFile_;
}

void RVRecorder::noteError(Run& run, RVRecorderError reason)
{
    std::lock_guard lock(run.errorMutex);
    if (recorderErrorOutranks(reason, run.error))
        run.error = std::move(reason);
}

void RVRecorder::takeErrorLocked(Run* run, bool tornDown)
{
    if (!run)
        return;
    if (tornDown)
        picturesWritten_ = run->picturesWritten.load();
    std::lock_guard lock(run->errorMutex);
    lastError_ = run->error;
    createdFile_ = run->createdFile;
}

void RVRecorder::reportMicrophoneUnavailable(std::string reason)
{
    RV_LOGE("-[RVRecorder doStartRecording]", "%s", reason.c_str());
    platform::MainQueue::post([self = shared_from_this(), reason = std::move(reason)] {
        if (auto delegate = self->delegate())
            delegate->recorderMicrophoneUnavailable(*self, reason);
    });
}

void RVRecorder::reportUploadConnection(bool connected, int error)
{
    std::string reason;
    if (!connected) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(error, text, sizeof text);
        reason = std::string("The connection to the upload server was lost (") + text + "); trying again.";
        RV_LOGE("-[RVRecorder uploadConnection]", "%s", reason.c_str());
    } else {
        RV_LOGI("-[RVRecorder uploadConnection]", "the connection to the upload server is back");
    }
    platform::MainQueue::post([self = shared_from_this(), connected, reason = std::move(reason)] {
        if (auto delegate = self->delegate())
            delegate->recorderUploadConnectionChanged(*self, connected, reason);
    });
}

void RVRecorder::startRecording()
{
    std::lock_guard lock(lock_);
    const uint32_t state = state_.load();
    if (!(state & kRVRecorderIdleStates)) {
        RV_LOGE("-[RVRecorder startRecording]", kInvalidStateText, state);
        return;
    }
    RV_LOGI("-[RVRecorder startRecording]", "RV RECORDER start begin.");
    lastError_ = {};
    picturesWritten_ = kPicturesNotKnown;
    createdFile_.reset();
    setStateLocked(RVRecorderStateStarting);
    auto run = std::make_shared<Run>(audioSource_.load(), isUploadURL(outURL_));
    run_ = run;
    platform::globalQueue(platform::QueuePriority::Default).async([self = shared_from_this(), run] {
        const bool ok = self->doStartRecording(run);
        if (!ok)
            tearDown(*run);  // nothing of a failed start keeps running or holds the receiver
        run->startEnded.signal();
        std::lock_guard reportLock(self->lock_);
        if (self->run_ != run)
            return;  // a stop or an interruption took the run over and reports its end
        if (!ok) {
            self->run_.reset();
            self->startTimestamp_.store(0);
            // When nothing said why; a phone that gave nothing to record is no failure of the start.
            if (!run->nothingToRecord.load())
                noteError(*run, recorderError(RVRecorderErrorCode::startFailed));
            self->takeErrorLocked(run.get());
        }
        self->setStateLocked(ok ? RVRecorderStateRecording : RVRecorderStateFailed);
    });
}

bool RVRecorder::doStartRecording(const std::shared_ptr<Run>& run)
{
    RV_LOGI("-[RVRecorder doStartRecording]", "RV RECORDER do start.");
    const std::string headerBlock = headers();
    std::shared_ptr<AirPlayServer> mirrorStream;
    std::shared_ptr<const RVOutputDescriptor> outputFile;  // for this run alone
    {
        std::lock_guard lock(lock_);
        mirrorStream = std::move(mirrorStream_);
        outputFile = std::move(outputFile_);
    }
    const int32_t format = muxerFormat_.load();
    const int32_t bitRate = averageBitRate_.load();
    Air* air = air_.load();

    std::shared_ptr<Media> media;
    std::shared_ptr<RVVideoRecorder> video;
    {
        std::lock_guard lock(run->mutex);
        if (run->cancelled)
            return false;
        const double start = platform::currentMediaTime();
        run->startTime = start;
        startTimestamp_.store(start);
        int openError = 0;
        // A stop must not wait for an open that hangs (an ingest that never ends its reply).
        const AVIOInterruptCB opening{[](void* r) { return static_cast<Run*>(r)->stopping.load() ? 1 : 0; }, run.get()};
        auto muxer = RVMuxerFFmpeg::muxerWithType(kRVMuxerTypeAll, format, outURL_, headerBlock, &openError, &opening,
                                                  outputFile ? outputFile->fd() : -1);
        if (!muxer) {
            noteError(*run, recorderErrorForOutput(openError, RVRecorderOutputStep::open, run->upload));
            return false;
        }
        muxer->setVideoRotation(rotation_.load());
        run->muxer = muxer;
        {
            std::lock_guard errorLock(run->errorMutex);
            run->createdFile = muxer->createdFile();
        }
        if (run->upload)
            muxer->setUploadConnectionHandler([weak = weak_from_this()](bool connected, int error) {
                if (auto self = weak.lock())
                    self->reportUploadConnection(connected, error);
            });
        media = std::make_shared<Media>(muxer, format, air && air_is_decoding(air) == 1);
        run->media = media;
        // The sound track cannot be made: its encoder or filters would not open.
        auto soundTrackFailed = [&run, &muxer] {
            noteError(*run, recorderError(RVRecorderErrorCode::encoderFailed, muxer->trackError()));
            return false;
        };
        auto writeAudio = [media](std::span<const uint8_t> bytes) { media->writeAudio(bytes); };

        if (run->mirroredSound()) {
            auto mixer = RVAudioMixer::audioMixer();
            mixer->setAir(air);
            mixer->mixWithBlock(writeAudio);
            run->audioMixer = mixer;
            media->setSoundFormat(kMirroredSoundChannels, kMirroredSoundRate);
            if (!muxer->addAudioTrackWithDescription(kMirroredSoundChannels, kMirroredSoundRate,
                                                     static_cast<uint32_t>(run->audioSource)))
                return soundTrackFailed();
        } else {
            auto microphone = RVAudioRecorder::recoderWithBlock(writeAudio);
            microphone->setDelegate(weak_from_this());
            microphone->setMuted(muted_.load());
            run->audioRecoder = microphone;
            const auto* description = microphone->getAudioDescription();
            media->setSoundFormat(description->mChannelsPerFrame, description->mSampleRate);
            // A device's sound is amplified; a tone or silence made in its place is not.
            if (!muxer->addAudioTrackWithDescription(description->mChannelsPerFrame, description->mSampleRate,
                                                     static_cast<uint32_t>(run->audioSource),
                                                     platform::audioInputSource().captured()))
                return soundTrackFailed();
            const int32_t bufferSize = muxer->audioBufferSize();
            if (bufferSize <= 0)
                return soundTrackFailed();
            const platform::AudioInputSource source = platform::audioInputSource();
            if (!microphone->setupQueueWithBufferSize(static_cast<uint64_t>(bufferSize), source)) {
                // No microphone is no reason to lose the picture: the run records silence.
                const int error = microphone->setupError();
                if (!source.captured()
                    || !microphone->setupQueueWithBufferSize(static_cast<uint64_t>(bufferSize),
                                                             {platform::AudioInputSource::Kind::Silence})) {
                    noteError(*run, recorderError(RVRecorderErrorCode::startFailed, microphone->setupError()));
                    return false;
                }
                reportMicrophoneUnavailable(microphoneUnavailableText(error));
            }
        }

        video = RVVideoRecorder::recorderForWidth(width_.load(), height_.load(), bitRate);
        video->setAir(air);
        video->setStream(mirrorStream);
        video->setPrivacy(privacy_.load());
        if (!muxer->isLive())
            video->setBatchInterval(kFileBatchInterval);
        run->videoRecoder = video;
    }

    // Starts the muxer and then the sound source, once the video track exists. Runs on the
    // video thread: inside the set-up when passing through, on the encoder's thread otherwise.
    std::weak_ptr<Run> weakRun = run;
    auto completion = [weakRun] {
        auto current = weakRun.lock();
        if (!current)
            return;
        std::lock_guard lock(current->mutex);
        if (current->completed)
            return;
        current->completed = true;
        if (!current->cancelled && current->muxer && current->muxer->start()) {
            if (current->mirroredSound())
                current->audioMixer->start();
            else
                current->audioRecoder->start();
            current->success = true;
        } else if (!current->cancelled && current->muxer) {
            const int error = current->muxer->writeError();
            noteError(*current, error < 0
                                    ? recorderErrorForOutput(error, RVRecorderOutputStep::write, current->upload)
                                    : recorderError(RVRecorderErrorCode::startFailed, current->muxer->trackError()));
        }
        current->started.signal();
    };

    // Passed-through video goes into the file as the phone sent it, by reference, where the
    // container stores it so; otherwise (or re-encoded) as a copy in start-code form.
    const bool asReceived = !media->videoReencoded && media->muxer->takesVideoAsReceived();
    if (asReceived)
        video->setPacketOutBlock([media](const AVPacket& packet, std::span<const uint8_t> codecData) -> int32_t {
            media->notePicture(packet.pts);
            return media->muxer->writeVideoPacket(packet, packet.pts, codecData) ? 0 : -1;
        });
    // Waits here for the stream's codec data (or a stop).
    std::weak_ptr<RVVideoRecorder> weakVideo = video;
    const bool setUp = video->recordWithDataOutBlock(
        [media](std::span<const uint8_t> data, int64_t pts, bool keyFrame) -> int32_t {
            media->notePicture(pts);
            return media->muxer->writeVideoStreamData(data, pts, keyFrame) ? 0 : -1;
        },
        [media, bitRate, completion, asReceived, weakVideo](int32_t width, int32_t height, std::span<const uint8_t> sps,
                                                            std::span<const uint8_t> pps) -> int32_t {
            const auto source = weakVideo.lock();
            const bool added = asReceived && source
                                   ? media->muxer->addVideoTrackAsReceived(width, height, source->codecData())
                                   : media->muxer->addVideoTrackWithVideoParams(width, height, 0, bitRate, sps, pps);
            completion();
            return added ? 0 : -1;
        });
    if (!setUp) {
        noteError(*run, recorderError(RVRecorderErrorCode::mirroredVideoFailed));
        return false;
    }

    // The encoder gave up: the run ends as interrupted; the stream could not be read: it ends
    // as failed. Told from a worker, so that the recorder is never released on the video thread
    // it would have to wait for.
    std::weak_ptr<RVRecorder> weakSelf = weak_from_this();
    video->setErrorCallback([weakSelf, runId = run.get()](RVVideoRecorderFailure failure, int error) {
        platform::globalQueue(platform::QueuePriority::High).async([weakSelf, runId, failure, error] {
            auto self = weakSelf.lock();
            if (!self)
                return;
            constexpr const char* method = "-[RVRecorder videoRecorderError]";
            if (failure == RVVideoRecorderFailure::encoder)
                self->interrupt(method, runId, recorderError(RVRecorderErrorCode::encoderFailed));
            else
                self->fail(method, runId, recorderError(RVRecorderErrorCode::mirroredVideoFailed, error));
        });
    });
    {
        std::lock_guard lock(run->mutex);
        if (run->cancelled)
            return false;
    }
    // Re-encoding starts the output at the encoder's first picture: a stream that ended before
    // its first one ends the wait for it.
    video->setNothingCameCallback([weakRun] {
        if (auto current = weakRun.lock()) {
            current->nothingToRecord = true;
            current->started.signal();
        }
    });
    const bool begun = video->start();
    if (begun)
        run->started.wait();
    if (!begun || run->nothingToRecord.load()) {
        run->nothingToRecord = true;
        noteError(*run, recorderError(RVRecorderErrorCode::nothingRecorded));
        return false;
    }
    std::lock_guard lock(run->mutex);
    return run->success && !run->cancelled;
}

void RVRecorder::stopRecording()
{
    std::lock_guard lock(lock_);
    if (state_.load() & kRVRecorderIdleStates)
        return;
    RV_LOGI("-[RVRecorder stopRecording]", "RV RECORDER stop begin.");
    setStateLocked(RVRecorderStateStopping);
    // Taken here, under the lock, so that a start still running can no longer report. After an
    // interruption the stop waits for the interruption's teardown, so Stopped means finished.
    auto run = run_ ? std::exchange(run_, nullptr) : std::exchange(interrupted_, nullptr);
    platform::globalQueue(platform::QueuePriority::High).async([self = shared_from_this(), run] {
        const bool ok = self->doStopRecording(run);
        RV_LOGI("-[RVRecorder stopRecording]", "RV RECORDER stop end.");
        bool failed = !ok;
        if (run) {
            std::lock_guard runLock(run->mutex);
            failed = failed || run->failed;
        }
        std::lock_guard reportLock(self->lock_);
        self->takeErrorLocked(run.get());
        self->setStateLocked(failed ? RVRecorderStateFailed : RVRecorderStateStopped);
    });
}

bool RVRecorder::doStopRecording(const std::shared_ptr<Run>& run)
{
    std::lock_guard stopLock(stopMutex_);
    RV_LOGI("-[RVRecorder doStopRecording]", "RV RECORDER do stop.");
    if (!run)
        return true;  // an earlier stop ended the run
    tearDown(*run);
    // The caller stops the receiver once Stopped is reported: the start body must be done with it.
    run->startEnded.wait();
    run->startEnded.signal();
    double runStart = 0;
    bool finished = true;
    {
        std::lock_guard lock(run->mutex);
        runStart = run->startTime;
        finished = !run->outputUnfinished;
    }
    startTimestamp_.compare_exchange_strong(runStart, 0);  // unless a new run has begun since
    return finished;  // an output without its end is a failed stop, whichever teardown ended it
}

void RVRecorder::tearDown(Run& run)
{
    run.stopping = true;  // before the locks: a start that holds them may be opening the output
    std::lock_guard teardown(run.teardownMutex);
    std::shared_ptr<RVMuxerFFmpeg> muxer;
    std::shared_ptr<RVVideoRecorder> video;
    std::shared_ptr<RVAudioRecorder> microphone;
    std::shared_ptr<RVAudioMixer> mixer;
    std::shared_ptr<Media> media;
    {
        std::lock_guard lock(run.mutex);
        run.cancelled = true;
        media = run.media;
        muxer = std::move(run.muxer);
        video = std::move(run.videoRecoder);
        microphone = std::move(run.audioRecoder);
        mixer = std::move(run.audioMixer);
    }
    run.started.signal();  // a start waiting for its completion gives up
    // Video first, then sound up to the last picture, then the muxer, whose end writes the
    // trailer.
    if (video)
        video->stop();
    if (media && (mixer || microphone))
        media->awaitSoundToTheLastPicture(kSoundTailWait);
    if (mixer)
        mixer->stop();
    if (microphone)
        microphone->stop();
    if (media && (mixer || microphone))
        media->finishSound();
    const bool finished = !muxer || muxer->stop();
    if (muxer)
        run.picturesWritten = muxer->picturesWritten();
    if (!finished) {
        std::lock_guard lock(run.mutex);
        run.outputUnfinished = true;
    }
    // The first cause is the reason: a write that failed before the end that could not be written.
    if (muxer && muxer->writeError() < 0)
        noteError(run, recorderErrorForOutput(muxer->writeError(), RVRecorderOutputStep::write, run.upload));
    if (!finished)
        noteError(run, recorderErrorForOutput(muxer->finishError(), RVRecorderOutputStep::finish, run.upload));
    else if (muxer && muxer->movieError() < 0 && muxer->picturesWritten() > 0)  // a movie that plays
        noteError(run, recorderError(RVRecorderErrorCode::movieFragmented, muxer->movieError()));
    if (video && video->streamEnded())
        noteError(run, recorderError(RVRecorderErrorCode::mirroringEnded));
    // Judged by what the output took, not by what was handed to it: a picture the muxer refused
    // or never wrote leaves nothing to play.
    if (!media || !media->firstVideo.load() || (muxer && muxer->picturesWritten() == 0))
        noteError(run, recorderError(RVRecorderErrorCode::nothingRecorded));
}

void RVRecorder::interrupt(const char* method, const Run* only, RVRecorderError reason)
{
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(lock_);
        // Only a run still going can be interrupted: a late report of a part that has been
        // stopped must not follow Stopped.
        if (!run_ || (only && run_.get() != only)) {
            RV_LOGE(method, kInvalidStateText, static_cast<uint32_t>(state_.load()));
            return;
        }
        RV_LOGI(method, "RV RECORDER interrupted.");
        run = std::exchange(run_, nullptr);
        interrupted_ = run;
        noteError(*run, std::move(reason));
        // The output is still being finished: its count is not known before the teardown's end.
        takeErrorLocked(run.get(), false);
        setStateLocked(RVRecorderStateInterrupted);
    }
    // Ended like a stop, so that the output gets its trailer; a later stop finds nothing left.
    platform::globalQueue(platform::QueuePriority::High).async([self = shared_from_this(), run] {
        (void)self->doStopRecording(run);
        std::lock_guard lock(self->lock_);
        if (self->interrupted_ == run)  // else a stop took the end over and sets it
            self->picturesWritten_ = run->picturesWritten.load();
    });
}

void RVRecorder::fail(const char* method, const Run* only, RVRecorderError reason)
{
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(lock_);
        if (!run_ || run_.get() != only) {
            RV_LOGE(method, kInvalidStateText, static_cast<uint32_t>(state_.load()));
            return;
        }
        RV_LOGE(method, "RV RECORDER failed: %s", reason.message.c_str());
        run = std::exchange(run_, nullptr);
        interrupted_ = run;  // a stop from now on waits for the end and reports it
        noteError(*run, std::move(reason));
        std::lock_guard runLock(run->mutex);
        run->failed = true;
    }
    platform::globalQueue(platform::QueuePriority::High).async([self = shared_from_this(), run] {
        (void)self->doStopRecording(run);
        std::lock_guard lock(self->lock_);
        if (self->interrupted_ != run)
            return;  // a stop took the end over and reports it
        self->interrupted_.reset();
        self->takeErrorLocked(run.get());
        self->setStateLocked(RVRecorderStateFailed);
    });
}

void RVRecorder::beginInterruption(RVAudioRecorder* /*recorder*/)
{
    interrupt("-[RVRecorder beginInterruption:]", nullptr, recorderError(RVRecorderErrorCode::soundInterrupted));
}

void RVRecorder::endInterruption(RVAudioRecorder* /*recorder*/)
{
    // An interruption ends its run, so there is never anything to resume.
    RV_LOGE("-[RVRecorder endInterruption:]", kInvalidStateText, static_cast<uint32_t>(state_.load()));
}
