/*
 * Implements AssetWriter with FFmpeg: an H.264 encoder feeds a QuickTime muxer that writes through
 * its own AVIO context onto a descriptor opened with O_EXCL. All state lives in a shared Impl
 * guarded by its mutex. create opens the file, startWriting builds the muxer and encoder and
 * writes the header, and startSession fixes the time origin. Each appendPixelBuffer converts,
 * encodes and writes packets, flushing after each write. finishWriting runs the drain and trailer
 * on the global queue, and cancelWriting releases everything and removes the file.
 */
#include "AssetWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "Platform/Core/Dispatch.h"
#include "Platform/Core/H264Encoder.h"

extern "C" {
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

namespace platform {
namespace {

// Times are measured in 1/90000 s ticks, so 1/30 s is 3000 ticks.
constexpr AVRational kMovieTimeBase{1, 90000};
constexpr AVRational kAssumedFrameRate{30, 1};  // rate control's guess; times come from the pictures
constexpr int kIOBufferSize = 64 * 1024;

std::string errorText(const char* what, int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return std::string(what) + ": " + text;
}

// The muxer's AVIO context is made here with avio_alloc_context, so its buffer and the context are
// freed before the format context; the descriptor is closed separately in release.
struct OutputDeleter {
    void operator()(AVFormatContext* context) const
    {
        if (context->pb) {
            av_freep(&context->pb->buffer);
            avio_context_free(&context->pb);
        }
        avformat_free_context(context);
    }
};

int writeToFile(void* opaque, uint8_t* data, int size)
{
    // opaque is the address of Impl::fd, so the callbacks use whatever descriptor the Impl holds.
    const int fd = *static_cast<int*>(opaque);
    int left = size;
    // Loops over short writes and retries on EINTR, so the muxer sees either every byte written or
    // an AVERROR built from errno.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return AVERROR(errno);
        }
        data += n;
        left -= static_cast<int>(n);
    }
    return size;
}

int64_t seekInFile(void* opaque, int64_t offset, int whence)
{
    const int fd = *static_cast<int*>(opaque);
    // AVSEEK_SIZE asks for the file size without moving the position; the AVSEEK_FORCE bit is
    // masked off before lseek.
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t position = lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : static_cast<int64_t>(position);
}

}  // namespace

struct AssetWriter::Impl {
    std::string path;
    VideoOutputSettings settings;
    int fd = -1;

    mutable std::mutex mutex;
    AssetWriterStatus status = AssetWriterStatus::Unknown;
    std::string error;
    // Set from finishWriting until finish runs; while it is set, appends are refused and the
    // destructor leaves the cleanup to finish.
    bool finishing = false;

    std::unique_ptr<AVFormatContext, OutputDeleter> output;
    AVCodecContextPtr encoder;
    AVStream* stream = nullptr;
    SwsContext* scaler = nullptr;  // cached by libswscale; freed in release()
    AVFramePtr picture;            // the converted picture
    AVFramePtr frame;              // what goes into the encoder
    AVPacketPtr packet;
    SampleTime sessionStart;
    bool sessionStarted = false;
    // The last accepted pts in movie ticks; each later picture must come strictly after it.
    int64_t lastPts = AV_NOPTS_VALUE;

    ~Impl() { release(); }

    // Every handle is reset or nulled, so release can run repeatedly from fail, finish,
    // cancelWriting and the destructor.
    void release()
    {
        output.reset();
        encoder.reset();
        sws_freeContext(scaler);
        scaler = nullptr;
        picture.reset();
        frame.reset();
        packet.reset();
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    // Everything is released, so later calls see a status other than Writing and do nothing.
    void fail(std::string reason)
    {
        status = AssetWriterStatus::Failed;
        error = std::move(reason);
        release();
    }

    bool start()
    {
        AVFormatContext* raw = nullptr;
        // The "mov" name picks the QuickTime muxer; no avio_open follows, so the bytes reach the
        // file only through writeToFile on fd.
        int ret = avformat_alloc_output_context2(&raw, nullptr, "mov", path.c_str());
        if (ret < 0)
            return fail(errorText("cannot make a QuickTime movie", ret)), false;
        output.reset(raw);

        H264EncoderConfig config;
        config.width = settings.width;
        config.height = settings.height;
        config.timeBase = kMovieTimeBase;
        config.frameRate = kAssumedFrameRate;
        config.averageBitRate = settings.averageBitRate;
        // Main41 gives the Main profile at level 4.1; HighAutoLevel gives High with no level
        // passed.
        config.profile =
            settings.profileLevel == H264ProfileLevel::HighAutoLevel ? H264Profile::High : H264Profile::Main;
        config.level = settings.profileLevel == H264ProfileLevel::Main41 ? "4.1" : nullptr;
        config.allowFrameReordering = settings.allowFrameReordering;
        config.realTime = settings.expectsMediaDataInRealTime;
        ret = openH264Encoder(config, encoder);
        if (ret < 0)
            return fail(errorText("cannot open the H.264 encoder", ret)), false;

        stream = avformat_new_stream(output.get(), nullptr);
        picture.reset(av_frame_alloc());
        frame.reset(av_frame_alloc());
        packet.reset(av_packet_alloc());
        // If the buffer cannot be made, or the context cannot take it, the buffer is freed here
        // and pb stays null, which the next check turns into a failure.
        auto* buffer = static_cast<uint8_t*>(av_malloc(kIOBufferSize));
        if (buffer)
            output->pb = avio_alloc_context(buffer, kIOBufferSize, 1, &fd, nullptr, writeToFile, seekInFile);
        if (!buffer || !output->pb)
            av_free(buffer);
        if (!stream || !picture || !frame || !packet || !output->pb)
            return fail("out of memory"), false;
        ret = avcodec_parameters_from_context(stream->codecpar, encoder.get());
        // avformat_write_header may change the stream's time base, which is why drain rescales
        // every packet to stream->time_base.
        stream->time_base = encoder->time_base;
        if (ret >= 0)
            ret = avformat_write_header(output.get(), nullptr);
        if (ret < 0)
            return fail(errorText("cannot write the movie header", ret)), false;
        avio_flush(output->pb);
        status = AssetWriterStatus::Writing;
        return true;
    }

    // Puts the picture into `frame`, converted to the encoder's format and size when needed.
    int prepare(const PixelBuffer& source)
    {
        const AVFrame* in = source.frame();
        // A picture already in the encoder's format and size is referenced, not converted.
        if (in->format == encoder->pix_fmt && in->width == encoder->width && in->height == encoder->height)
            return av_frame_ref(frame.get(), in);
        scaler =
            sws_getCachedContext(scaler, in->width, in->height, static_cast<AVPixelFormat>(in->format), encoder->width,
                                 encoder->height, encoder->pix_fmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!scaler)
            return AVERROR(EINVAL);
        // The converted picture's buffer is allocated on the first conversion and reused;
        // av_frame_make_writable copies it only if the encoder still holds a reference to the
        // earlier contents.
        if (!picture->data[0]) {
            picture->format = encoder->pix_fmt;
            picture->width = encoder->width;
            picture->height = encoder->height;
            if (int ret = av_frame_get_buffer(picture.get(), 0); ret < 0)
                return ret;
        }
        if (int ret = av_frame_make_writable(picture.get()); ret < 0)
            return ret;
        sws_scale(scaler, in->data, in->linesize, 0, in->height, picture->data, picture->linesize);
        return av_frame_ref(frame.get(), picture.get());
    }

    // Writes what the encoder has ready; with `flush` also what it still holds.
    int drain(bool flush)
    {
        for (;;) {
            int ret = avcodec_receive_packet(encoder.get(), packet.get());
            // EAGAIN means the encoder needs more input; during a flush, EOF means it has emptied.
            if (ret == AVERROR(EAGAIN) || (flush && ret == AVERROR_EOF))
                return 0;
            if (ret < 0)
                return ret;
            av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            ret = av_write_frame(output.get(), packet.get());
            av_packet_unref(packet.get());
            if (ret < 0)
                return ret;
            avio_flush(output->pb);  // a reader follows the file as it grows
        }
    }

    bool append(const PixelBuffer& source, SampleTime time)
    {
        // Refuses pictures before startSession, after finishWriting, or when not writing, and
        // leaves the status as it was.
        if (status != AssetWriterStatus::Writing || finishing || !sessionStarted || !time.valid())
            return false;
        // Both times are rescaled to 90 kHz ticks and subtracted. Example: a session start of
        // 6000/600 and a picture at 6020/600 give 903000 - 900000 = 3000 ticks.
        const int64_t pts = av_rescale_q(time.value, AVRational{1, time.timescale}, kMovieTimeBase)
                            - av_rescale_q(sessionStart.value, AVRational{1, sessionStart.timescale}, kMovieTimeBase);
        // A picture before the session start, or not after the last accepted one, is refused
        // without failing the writer.
        if (pts < 0 || (lastPts != AV_NOPTS_VALUE && pts <= lastPts))
            return false;
        int ret = prepare(source);
        if (ret < 0)
            return fail(errorText("cannot convert the picture", ret)), false;
        frame->pts = pts;
        // Clearing pict_type leaves the frame type of each picture to the encoder.
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        ret = avcodec_send_frame(encoder.get(), frame.get());
        av_frame_unref(frame.get());
        if (ret >= 0)
            ret = drain(false);
        if (ret < 0)
            return fail(errorText("cannot encode the picture", ret)), false;
        lastPts = pts;
        return true;
    }

    void finish()
    {
        std::lock_guard lock(mutex);
        // Cleared at the start because the finishing state ends here whatever the outcome.
        finishing = false;
        if (status != AssetWriterStatus::Writing)
            return;
        // A null frame puts the encoder into draining; drain(true) then writes every frame it
        // still holds before the trailer.
        int ret = avcodec_send_frame(encoder.get(), nullptr);
        if (ret >= 0)
            ret = drain(true);
        if (ret >= 0)
            ret = av_write_trailer(output.get());
        if (ret >= 0)
            avio_flush(output->pb);
        if (ret < 0)
            return fail(errorText("cannot finish the movie", ret));
        status = AssetWriterStatus::Completed;
        release();
    }
};

std::unique_ptr<AssetWriter> AssetWriter::create(const std::string& path, const VideoOutputSettings& settings,
                                                 std::string* error)
{
    // Shared so that finishWriting's queued task can keep the Impl alive after the AssetWriter
    // itself is gone.
    auto impl = std::make_shared<Impl>();
    impl->path = path;
    impl->settings = settings;
    // O_EXCL with O_NOFOLLOW refuses an existing file or a symbolic link at the path, and mode
    // 0600 limits access to the owner.
    impl->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (impl->fd < 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<AssetWriter>(new AssetWriter(std::move(impl)));
}

AssetWriter::AssetWriter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AssetWriter::~AssetWriter()
{
    std::lock_guard lock(impl_->mutex);
    // While a finish is queued its task owns the cleanup; releasing here would free the encoder it
    // is draining.
    if (!impl_->finishing)
        impl_->release();
}

bool AssetWriter::startWriting()
{
    std::lock_guard lock(impl_->mutex);
    if (impl_->status != AssetWriterStatus::Unknown)
        return false;
    return impl_->start();
}

void AssetWriter::startSession(SampleTime sourceTime)
{
    std::lock_guard lock(impl_->mutex);
    // An invalid source time falls back to zero, so pts is then counted from 0.
    impl_->sessionStart = sourceTime.valid() ? sourceTime : SampleTime{0, 1};
    impl_->sessionStarted = true;
}

bool AssetWriter::isReadyForMoreMediaData() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->status == AssetWriterStatus::Writing && !impl_->finishing;
}

bool AssetWriter::appendPixelBuffer(const PixelBufferRef& picture, SampleTime presentationTime)
{
    if (!picture)
        return false;
    std::lock_guard lock(impl_->mutex);
    return impl_->append(*picture, presentationTime);
}

void AssetWriter::finishWriting(std::function<void()> completion)
{
    {
        std::lock_guard lock(impl_->mutex);
        // A second call, or a call on a writer that is not writing, returns without queuing, and
        // its completion never runs.
        if (impl_->status != AssetWriterStatus::Writing || impl_->finishing)
            return;
        impl_->finishing = true;
    }
    // The closure's shared_ptr lets finish run after this AssetWriter is destroyed; the completion
    // runs after finish on the global queue, whether finish succeeded or failed.
    globalQueue().async([impl = impl_, completion = std::move(completion)] {
        impl->finish();
        if (completion)
            completion();
    });
}

void AssetWriter::cancelWriting()
{
    std::lock_guard lock(impl_->mutex);
    // Cancelling also applies from Unknown or Failed; afterwards startWriting refuses and no
    // append is taken.
    if (impl_->status == AssetWriterStatus::Completed || impl_->status == AssetWriterStatus::Cancelled)
        return;
    // The descriptor is closed before the file is removed.
    impl_->release();
    ::unlink(impl_->path.c_str());
    impl_->status = AssetWriterStatus::Cancelled;
}

AssetWriterStatus AssetWriter::status() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->status;
}

std::string AssetWriter::errorDescription() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

const std::string& AssetWriter::path() const
{
    return impl_->path;
}

}  // namespace platform
