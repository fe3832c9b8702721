/*
 * Wraps one platform AssetWriter that writes H.264 into a movie file at a fixed path.
 * encoderForPath clears the path and creates the writer. Each encodeFrame first goes through
 * ensureWriting, which starts writing on the very first picture and opens the session at that
 * picture's time; after that it only reports a failed writer. A picture is passed on only when the
 * writer says it is ready for more. finishWithCompletionHandler and cancelWriting end the movie.
 */
#include "VideoEncoder.h"

#include <unistd.h>

#include "Platform/Core/KitLog.h"

namespace {
// The two tags tell which encodeFrame overload met a writer failure; each format takes the
// writer's error text as its one argument.
constexpr const char* kSampleWriterErrorText = "NAL 1XZS writer error: %s";
constexpr const char* kPictureWriterErrorText = "NAL 2XZS writer error: %s";
}  // namespace

// The unlink has to come first because AssetWriter::create opens the file with O_EXCL and fails on
// any existing file. create only opens the file: the encoder and movie header are built on the
// first picture, so bad sizes or bit rates show up later as a Failed status, not as null here.
std::unique_ptr<VideoEncoder> VideoEncoder::encoderForPath(const std::string& path, int height, int width,
                                                           int averageBitRate)
{
    ::unlink(path.c_str());  // removes a link itself, never what it points to
    platform::VideoOutputSettings settings;
    settings.width = width;
    settings.height = height;
    settings.averageBitRate = averageBitRate;
    settings.profileLevel = platform::H264ProfileLevel::Main41;
    // With no reordering, each encoded frame comes out in the order its picture went in.
    settings.allowFrameReordering = false;
    settings.expectsMediaDataInRealTime = true;
    std::string error;
    auto writer = platform::AssetWriter::create(path, settings, &error);
    if (!writer) {
        RV_LOGE("+[VideoEncoder encoderForPath:Height:andWidth:AverageBitRate:]", "%s", error.c_str());
        return nullptr;
    }
    return std::unique_ptr<VideoEncoder>(new VideoEncoder(path, std::move(writer)));
}

VideoEncoder::VideoEncoder(std::string path, std::unique_ptr<platform::AssetWriter> writer)
    : path_(std::move(path)), writer_(std::move(writer))
{}

VideoEncoder::~VideoEncoder()
{
    RV_LOGI("-[VideoEncoder dealloc]", "Dealloc!");
}

bool VideoEncoder::ensureWriting(platform::SampleTime start, const char* method, const char* failureText,
                                 bool errorLevel)
{
    // Unknown means no picture has been taken yet; starting the session at this picture's time
    // makes its pts zero in the movie.
    if (writer_->status() == platform::AssetWriterStatus::Unknown) {
        writer_->startWriting();
        writer_->startSession(start);
    }
    // Checked after starting, so a start that fails on this same picture is reported at once; a
    // failed writer stays failed, and every later picture is refused here.
    if (writer_->status() == platform::AssetWriterStatus::Failed) {
        const std::string error = writer_->errorDescription();
        if (errorLevel)
            RV_LOGE(method, failureText, error.c_str());
        else
            RV_LOGI(method, failureText, error.c_str());
        return false;
    }
    return true;
}

bool VideoEncoder::encodeFrame(const platform::SampleBuffer& sample)
{
    // A sample without ready data or a picture is refused before it could start the session at its
    // time.
    if (!sample.dataReady || !sample.imageBuffer)
        return false;
    if (!ensureWriting(sample.presentationTime, "-[VideoEncoder encodeFrame:]", kSampleWriterErrorText, false))
        return false;
    // A writer that is finishing, cancelled or completed is not ready, and the picture is dropped
    // with false.
    if (!writer_->isReadyForMoreMediaData())
        return false;
    return writer_->appendPixelBuffer(sample.imageBuffer, sample.presentationTime);
}

bool VideoEncoder::encodeFrame(const platform::PixelBufferRef& pixelBuffer, platform::SampleTime pts,
                               platform::SampleTime /*duration*/)
{
    if (!ensureWriting(pts, "-[VideoEncoder encodeFrame:PTS:Duration:]", kPictureWriterErrorText, true))
        return false;
    if (!writer_->isReadyForMoreMediaData())
        return false;
    return writer_->appendPixelBuffer(pixelBuffer, pts);
}

void VideoEncoder::finishWithCompletionHandler(std::function<void()> handler)
{
    if (writer_->status() == platform::AssetWriterStatus::Writing)
        writer_->finishWriting(std::move(handler));
}

void VideoEncoder::cancelWriting()
{
    // The writer removes its partly written file unless the movie was already completed or
    // cancelled.
    writer_->cancelWriting();
}
