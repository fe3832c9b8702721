/*
 * Wraps the procedural muxer in an object. muxerWithType allocates the muxer and registers
 * noteMuxerError as its listener, the add methods build the sound and video tracks and keep their
 * indices, the writes pass frames to the muxer, and stop takes the muxer out and releases it.
 * Tracks must be added before start, which refuses when a track that the type bits ask for has no
 * index. Writers and track adds hold muxerLock_ shared while stop holds it exclusively, so a write
 * after stop finds no muxer and fails. Errors are kept in atomics for later reading: the first
 * start or write error, and the track, finish and movie errors.
 */
#include "LumacapKit/RVMuxerFFmpeg.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "LumacapKit/Common/h264_units.h"
#include "LumacapKit/Muxer/muxer.h"
#include "LumacapKit/VideoEncoder/NALUnitParser.h"
#include "Platform/Core/Dispatch.h"
#include "Platform/Core/KitLog.h"
#include "Platform/Core/MediaClock.h"
#include "Platform/Core/NotificationCenter.h"

namespace {

// Returned by audioBufferSize when the object takes no sound, has no sound track or has been
// stopped.
constexpr int32_t kFallbackAudioBufferSize = 2048;
constexpr int kAudioBitRate = 64000;
// The audioSource value for mirrored sound, which never gets the microphone volume.
constexpr uint32_t kAudioSourceMirrored = 1;
constexpr int kAsItComes = 0;          // no volume filter
constexpr int kMicrophoneVolume = 10;  // the microphone is amplified tenfold

constexpr const char* kInvalidTypeText = "Call with invalid type.";
constexpr const char* kWriteFailedText = "muxer_write_frame failed!";
constexpr const char* kAddVideoFailedText = "muxer_add_video failed!";
constexpr const char* kUnsupportedText = "Unsupported call: this muxer takes its own track and sound arguments!";

// Log names for the two public video adds; they are passed down so the shared addVideoTrack logs
// under the caller's name.
constexpr const char* kAddVideoWithParams =
    "-[RVMuxerFFmpeg addVideoTrackWithVideoParams:height:transcode:averageBitRate:sps:pps:]";
constexpr const char* kAddVideoWithRecord = "-[RVMuxerFFmpeg addVideoTrackWithVideoParams:transcode:averageBitRate:]";

// IDR slice or SEI: the frame starts a picture the decoder can begin with.
bool startsKeyFrame(uint8_t nalHeader)
{
    const int type = h264_nal_type(nalHeader);
    return type == H264NalIdrSlice || type == H264NalSei;
}

// Copies one raw NAL unit behind the Annex-B start code into a buffer reserved once at its final
// size: a 10-byte SPS becomes the start code followed by those 10 bytes.
std::vector<uint8_t> withStartCode(std::span<const uint8_t> unit)
{
    std::vector<uint8_t> out;
    out.reserve(kH264StartCode.size() + unit.size());
    out.insert(out.end(), kH264StartCode.begin(), kH264StartCode.end());
    out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

}  // namespace

// The muxer's writing thread reports here; the muxer is released (and this thread joined) before
// the object goes. The observer may stop the recorder, and stopping waits for that thread: the
// notification therefore goes out from another thread.
void noteMuxerError(void* opaque, int event, int code, int error)
{
    // opaque is the object that muxerWithType passed to muxer_set_listener.
    auto* self = static_cast<RVMuxerFFmpeg*>(opaque);
    if (event == kMuxerEventConnection) {
        // The handler is copied under the mutex and called after the mutex is released. A handler
        // that calls setUploadConnectionHandler therefore cannot deadlock, and a concurrent
        // replacement cannot destroy the handler while it runs.
        std::function<void(bool, int)> tell;
        {
            std::lock_guard lock(self->uploadConnectionMutex_);
            tell = self->uploadConnection_;
        }
        // A nonzero code means the connection is back; the error is passed on as given.
        if (tell)
            tell(code != 0, error);
        return;
    }
    // Events other than connection and error are ignored.
    if (event != kMuxerEventError)
        return;
    // Only the first error is kept, because the exchange succeeds only while writeError_ is still
    // 0. A non-negative error is stored as EIO (error 0 becomes AVERROR(EIO)), so the stored value
    // is never 0 after a report.
    int none = 0;
    self->writeError_.compare_exchange_strong(none, error < 0 ? error : AVERROR(EIO));
    platform::globalQueue(platform::QueuePriority::Default).async([] {
        platform::NotificationCenter::defaultCenter().post(kBroadcastErrorNotification);
    });
}

// Releases a muxer that is still owned when its unique_ptr goes, and drops the result. stop hands
// its muxer over with release(), so this deleter does not release that muxer a second time.
void RVMuxerFFmpeg::MuxerRelease::operator()(Muxer* m) const
{
    (void)muxer_release(m);
}

RVMuxerFFmpeg::RVMuxerFFmpeg(Key) {}

RVMuxerFFmpeg::~RVMuxerFFmpeg()
{
    RV_LOGI("-[RVMuxerFFmpeg dealloc]", "Dealloc!");
    // The listener holds a raw pointer to this object, and stopping here releases the muxer before
    // the object goes. If the owner never stopped, the trailer is written now; after an earlier
    // stop this call just returns false.
    stop();
}

std::shared_ptr<RVMuxerFFmpeg> RVMuxerFFmpeg::muxerWithType(int32_t type, int32_t format, const std::string& outURL,
                                                            std::string_view headers, int* error,
                                                            const AVIOInterruptCB* opening, int outputFd)
{
    constexpr const char* method = "+[RVMuxerFFmpeg muxerWithType:format:outURL:headers:]";
    std::shared_ptr<RVMuxerFFmpeg> self;
    // An allocation failure is caught so that the caller gets null and ENOMEM instead of an
    // exception.
    try {
        self = std::make_shared<RVMuxerFFmpeg>(Key{});
    } catch (const std::bad_alloc&) {
        RV_LOGE(method, "RVMuxerFFmpeg alloc failed!");
        if (error)
            *error = AVERROR(ENOMEM);
        return nullptr;
    }
    self->setOutURL(outURL);
    // The view is copied into a string because muxer_allocate takes NUL-terminated text, and a
    // string_view need not end in one.
    const std::string headerBlock(headers);
    Muxer* m = muxer_allocate(outURL.c_str(), format, headerBlock.c_str(), error, opening, outputFd);
    if (!m) {
        RV_LOGE(method, "muxer_allocate failed!");
        return nullptr;
    }
    self->muxer_.reset(m);
    // Recorded only when the output made the file itself.
    if (m->created_file)
        self->createdFile_ = RVOutputFile{m->file_dev, m->file_ino};
    // Both indices start negative, which start() reads as a track not yet added.
    self->video_index = -1;
    self->audio_index = -1;
    self->setMuxerType(type);
    // The listener gets a raw pointer, not a shared one, so the muxer has to be released (at the
    // latest by the destructor's stop) before the object goes.
    muxer_set_listener(m, self.get(), noteMuxerError, nullptr);
    if (m->type == RVMuxerFormatLiveTS) {
        // strnlen stops at the end of the array, so a session field without a terminating NUL is
        // still read within its bounds.
        std::string session(m->session, strnlen(m->session, sizeof m->session));
        platform::NotificationCenter::defaultCenter().post(kBroadcastSessionNotification, std::move(session));
    }
    return self;
}

void RVMuxerFFmpeg::setUploadConnectionHandler(std::function<void(bool connected, int error)> handler)
{
    std::lock_guard lock(uploadConnectionMutex_);
    uploadConnection_ = std::move(handler);
}

int32_t RVMuxerFFmpeg::audioBufferSize()
{
    std::shared_lock lock(muxerLock_);
    // All three conditions must hold: the object takes sound, a sound track was added, and stop
    // has not taken the muxer.
    if (hasType(kRVMuxerTypeAudio) && audio_index >= 0 && muxer_)
        return muxer_get_audio_buffer_size(muxer_.get());
    RV_LOGE("-[RVMuxerFFmpeg audioBufferSize]", "Called muxer_get_audio_buffer_size in valid state!");
    return kFallbackAudioBufferSize;
}

bool RVMuxerFFmpeg::isLive() const
{
    std::shared_lock lock(muxerLock_);
    // False after stop, because muxer_ is then empty.
    return muxer_ && muxer_->live;
}

bool RVMuxerFFmpeg::addAudioTrackWithDescription(uint32_t channels, double sampleRate, uint32_t audioSource,
                                                 bool captured)
{
    constexpr const char* method = "-[RVMuxerFFmpeg addAudioTrackWithDescription:sampleRate:audioSource:]";
    if (!hasType(kRVMuxerTypeAudio)) {
        RV_LOGE(method, "%s", kInvalidTypeText);
        return false;
    }
    // Starts as EINVAL, so a refused rate or channel count, or a stopped muxer, is recorded as
    // that track error.
    int index = AVERROR(EINVAL);
    // The rate is truncated; a value no int holds is refused like any rate the muxer refuses.
    const bool rateFits = std::isfinite(sampleRate) && sampleRate >= 0 && sampleRate < static_cast<double>(INT_MAX);
    // 44100.0 passes as 44100 and 48000.9 as 48000, while NaN, -1 or 3e9 leave the index at
    // EINVAL; a channel count above INT_MAX is refused the same way.
    if (rateFits && channels <= static_cast<uint32_t>(INT_MAX)) {
        std::shared_lock lock(muxerLock_);
        // The last argument sets the volume: mirrored sound, or sound that was not captured from
        // the microphone, gets none; captured microphone sound gets 10.
        if (muxer_)
            index = muxer_add_audio(muxer_.get(), 0, static_cast<int>(channels), static_cast<int>(sampleRate),
                                    kAudioBitRate,
                                    audioSource == kAudioSourceMirrored || !captured ? kAsItComes : kMicrophoneVolume);
    }
    // The index is stored even when the add fails, so a failed add leaves a negative index, which
    // start() refuses.
    audio_index = index;
    if (index < 0) {
        trackError_ = index;
        RV_LOGE(method, "muxer_add_audio failed!");
    }
    return audio_index >= 0;
}

bool RVMuxerFFmpeg::addVideoTrackWithVideoParams(int32_t width, int32_t height, int32_t transcode,
                                                 int32_t averageBitRate, std::span<const uint8_t> sps,
                                                 std::span<const uint8_t> pps)
{
    if (!hasType(kRVMuxerTypeVideo)) {
        RV_LOGE(kAddVideoWithParams, "%s", kInvalidTypeText);
        return false;
    }
    return addVideoTrack(kAddVideoWithParams, width, height, transcode, averageBitRate, sps, pps);
}

bool RVMuxerFFmpeg::addVideoTrackWithVideoParams(std::span<const uint8_t> avcC, int32_t transcode,
                                                 int32_t averageBitRate)
{
    if (!hasType(kRVMuxerTypeVideo)) {
        RV_LOGE(kAddVideoWithRecord, "%s", kInvalidTypeText);
        return false;
    }
    // The parser reads the width, height, SPS and PPS from the avcC record, and these go to the
    // common add.
    const auto parser = NALUnitParser::initWithParams(avcC);
    return addVideoTrack(kAddVideoWithRecord, parser->width(), parser->height(), transcode, averageBitRate,
                         parser->sps(), parser->pps());
}

bool RVMuxerFFmpeg::addVideoTrack(const char* method, int32_t width, int32_t height, int32_t transcode,
                                  int32_t averageBitRate, std::span<const uint8_t> sps, std::span<const uint8_t> pps)
{
    // The lambda captures these buffers by reference. It is called before the inner addVideoTrack
    // returns, so the buffers outlive its use.
    const std::vector<uint8_t> spsBuffer = withStartCode(sps);
    const std::vector<uint8_t> ppsBuffer = withStartCode(pps);
    return addVideoTrack(method, width, height, [&](Muxer* muxer, int rotation) {
        return muxer_add_video(muxer, transcode != 0, width, height, averageBitRate, spsBuffer.data(),
                               static_cast<int>(spsBuffer.size()), ppsBuffer.data(), static_cast<int>(ppsBuffer.size()),
                               rotation);
    });
}

bool RVMuxerFFmpeg::addVideoTrack(const char* method, int32_t width, int32_t height,
                                  const std::function<int(Muxer*, int)>& add)
{
    // A landscape picture turns the track a quarter further.
    if (width > height) {
        // The rotation steps by 90 and wraps: 0 becomes 90, 90 becomes 180, and 270 becomes 0.
        // Each landscape add turns it again.
        const int32_t rotation = videoRotation();
        setVideoRotation(rotation == 270 ? 0 : rotation + 90);
    }
    int index = AVERROR(EINVAL);
    {
        std::shared_lock lock(muxerLock_);
        if (muxer_)
            index = add(muxer_.get(), videoRotation());
    }
    video_index = index;
    if (index < 0) {
        trackError_ = index;
        RV_LOGE(method, "%s", kAddVideoFailedText);
    }
    return video_index >= 0;
}

bool RVMuxerFFmpeg::takesVideoAsReceived() const
{
    std::shared_lock lock(muxerLock_);
    // False when the object takes no video or has been stopped; otherwise the muxer decides
    // whether its container stores the video as received.
    return hasType(kRVMuxerTypeVideo) && muxer_ && muxer_takes_video_as_received(muxer_.get());
}

bool RVMuxerFFmpeg::addVideoTrackAsReceived(int32_t width, int32_t height, std::span<const uint8_t> avcC)
{
    constexpr const char* method = "-[RVMuxerFFmpeg addVideoTrackAsReceived:height:record:]";
    // The record's length is passed as an int, so a record longer than INT_MAX is refused and
    // logged with the type text.
    if (!hasType(kRVMuxerTypeVideo) || avcC.size() > static_cast<size_t>(INT_MAX)) {
        RV_LOGE(method, "%s", kInvalidTypeText);
        return false;
    }
    return addVideoTrack(method, width, height, [&](Muxer* muxer, int rotation) {
        return muxer_add_video_record(muxer, width, height, avcC.data(), static_cast<int>(avcC.size()), rotation);
    });
}

bool RVMuxerFFmpeg::writeVideoPacket(const AVPacket& packet, int64_t pts, std::span<const uint8_t> codecData)
{
    constexpr const char* method = "-[RVMuxerFFmpeg writeVideoPacket:PTS:]";
    std::shared_lock lock(muxerLock_);
    if (!muxer_)
        return false;
    // A packet that the muxer refuses (result 0) is logged and true is still returned; false comes
    // back only when the muxer has been stopped.
    if (muxer_write_packet(muxer_.get(), video_index, &packet, pts, codecData) == 0)
        RV_LOGE(method, "%s", kWriteFailedText);
    return true;
}

std::optional<size_t> RVMuxerFFmpeg::writeFrame(int32_t index, std::span<const uint8_t> data, int64_t pts, int flag)
{
    std::shared_lock lock(muxerLock_);
    if (!muxer_)
        return std::nullopt;
    // The number of bytes the muxer took; callers compare it with the size they passed.
    return muxer_write_frame(muxer_.get(), index, data.data(), data.size(), pts, flag);
}

bool RVMuxerFFmpeg::writeAudioData(std::span<const uint8_t> data, int64_t pts)
{
    if (!hasType(kRVMuxerTypeAudio)) {
        RV_LOGE("-[RVMuxerFFmpeg writeAudioData:size:PTS:]", "%s", kInvalidTypeText);
        return false;
    }
    // Flag 1 is passed for every sound frame. The result is false when the muxer has been stopped
    // or took fewer bytes than it was given.
    const auto taken = writeFrame(audio_index, data, pts, 1);
    return taken && *taken == data.size();
}

bool RVMuxerFFmpeg::writeAudioStreamData(std::span<const uint8_t> data)
{
    constexpr const char* method = "-[RVMuxerFFmpeg writeAudioStreamData:size:]";
    if (!hasType(kRVMuxerTypeAudio)) {
        RV_LOGE(method, "%s", kInvalidTypeText);
        return false;
    }
    // Converts seconds of media time to microseconds, truncating: 12.5 s becomes 12,500,000.
    const auto pts = static_cast<int64_t>(platform::currentMediaTime() * 1000000);
    const auto taken = writeFrame(audio_index, data, pts, 1);
    // A short write is logged and refused; a stopped muxer gives no value, and the method returns
    // false without a log.
    if (taken && *taken != data.size()) {
        RV_LOGE(method, "%s", kWriteFailedText);
        return false;
    }
    return taken.has_value();
}

bool RVMuxerFFmpeg::writeVideoData(std::span<const std::vector<uint8_t>> nalUnits, int64_t pts)
{
    constexpr const char* method = "-[RVMuxerFFmpeg writeVideoData:PTS:]";
    if (!hasType(kRVMuxerTypeVideo)) {
        RV_LOGE(method, "%s", kInvalidTypeText);
        return false;
    }
    if (nalUnits.empty())
        return false;
    // total counts one start code per unit plus the unit's bytes. With a 4-byte start code, units
    // of 20 and 5 bytes give 33, the count the muxer must report as taken.
    size_t total = 0;
    for (const auto& unit : nalUnits)
        total += kH264StartCode.size() + unit.size();
    std::vector<uint8_t> frame;
    frame.reserve(total);
    for (const auto& unit : nalUnits) {
        frame.insert(frame.end(), kH264StartCode.begin(), kH264StartCode.end());
        frame.insert(frame.end(), unit.begin(), unit.end());
    }
    // Only the first unit's header byte decides the key flag; an empty first unit makes the frame
    // a non-key frame.
    const bool key = !nalUnits.front().empty() && startsKeyFrame(nalUnits.front().front());
    const auto taken = writeFrame(video_index, frame, pts, key ? 1 : 0);
    if (!taken)
        return false;
    if (*taken != total) {
        RV_LOGE(method, "%s", kWriteFailedText);
        return false;
    }
    return true;
}

bool RVMuxerFFmpeg::writeVideoStreamData(std::span<const uint8_t> data, int64_t pts)
{
    // The NAL header follows the 4-byte start code.
    const bool key = data.size() > kH264StartCode.size() && startsKeyFrame(data[kH264StartCode.size()]);
    // Data no longer than the start code has no header byte and is written as a non-key frame.
    return writeVideoStreamData(data, pts, key);
}

bool RVMuxerFFmpeg::writeVideoStreamData(std::span<const uint8_t> data, int64_t pts, bool keyFrame)
{
    constexpr const char* method = "-[RVMuxerFFmpeg writeVideoStreamData:size:PTS:]";
    if (!hasType(kRVMuxerTypeVideo)) {
        RV_LOGE(method, "%s", kInvalidTypeText);
        return false;
    }
    const auto taken = writeFrame(video_index, data, pts, keyFrame ? 1 : 0);
    if (!taken)
        return false;
    if (*taken == 0)
        RV_LOGE(method, "%s", kWriteFailedText);
    return true;
}

bool RVMuxerFFmpeg::start()
{
    constexpr const char* method = "-[RVMuxerFFmpeg start]";
    // Each track that the type bits ask for must have been added; an audio-only type needs no
    // video track.
    if (hasType(kRVMuxerTypeVideo) && video_index < 0) {
        RV_LOGE(method, "NO video track add?");
        return false;
    }
    if (hasType(kRVMuxerTypeAudio) && audio_index < 0) {
        RV_LOGE(method, "NO audio track add?");
        return false;
    }
    std::shared_lock lock(muxerLock_);
    if (!muxer_)
        return false;
    const int result = muxer_start(muxer_.get());
    if (result < 0) {
        int none = 0;
        // A negative result is kept only when no earlier error has been stored.
        writeError_.compare_exchange_strong(none, result);
    }
    // Success is exactly 1; other non-negative results return false and store no error.
    return result == 1;
}

bool RVMuxerFFmpeg::pause()
{
    std::shared_lock lock(muxerLock_);
    // False after stop, or when muxer_pause returns 0.
    return muxer_ && muxer_pause(muxer_.get()) != 0;
}

bool RVMuxerFFmpeg::stop()
{
    std::unique_ptr<Muxer, MuxerRelease> muxer;
    {
        std::unique_lock lock(muxerLock_);
        // Taking the exclusive lock waits for any writer holding it shared; writers that come
        // later find muxer_ empty.
        muxer = std::move(muxer_);
    }
    // A second stop, including the one from the destructor, finds no muxer and returns false.
    if (!muxer)
        return false;
    // The trailer is written and the output closed; either may fail (a full disk).
    int64_t pictures = 0;
    int movie = 0;
    // release() hands the pointer over so that the deleter does not release the muxer again. The
    // picture count and the movie error filled by this call are stored whatever the result.
    const int result = muxer_release(muxer.release(), &pictures, &movie);
    picturesWritten_ = pictures;
    movieError_ = movie;
    if (result < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(result, text, sizeof text);
        RV_LOGE("-[RVMuxerFFmpeg stop]", "the output could not be finished: %s (%d)", text, result);
        finishError_ = result;
    }
    return result == 1;
}

bool RVMuxerFFmpeg::addAudioTrackWithDescription(const platform::AudioStreamBasicDescription* /*description*/)
{
    RV_LOGE("-[RVMuxerFFmpeg addAudioTrackWithDescription:]", "%s", kUnsupportedText);
    return false;
}

bool RVMuxerFFmpeg::addVideoTrackWithVideoParams(const std::any& /*params*/)
{
    RV_LOGE("-[RVMuxerFFmpeg addVideoTrackWithVideoParams:]", "%s", kUnsupportedText);
    return false;
}

bool RVMuxerFFmpeg::writeAudioData(platform::AudioQueueBuffer* /*buffer*/, int64_t /*pts*/)
{
    RV_LOGE("-[RVMuxerFFmpeg writeAudioData:PTS:]", "%s", kUnsupportedText);
    return false;
}
