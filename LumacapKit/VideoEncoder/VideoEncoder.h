// Encodes BGRA pictures into a QuickTime movie file: H.264 Main 4.1 at an average bit rate,
// no frame reordering, pictures coming in real time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/Core/AssetWriter.h"
#include "Platform/Core/SampleBuffer.h"

class VideoEncoder {
public:
    // Replaces any file at `path`; null when the movie cannot be created there.
    [[nodiscard]] static std::unique_ptr<VideoEncoder> encoderForPath(const std::string& path, int height, int width,
                                                                      int averageBitRate);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // The first picture starts the movie at its time. False when it was not taken.
    bool encodeFrame(const platform::SampleBuffer& sample);
    bool encodeFrame(const platform::PixelBufferRef& pixelBuffer, platform::SampleTime pts,
                     platform::SampleTime duration);
    // Finishes the movie only while writing; the handler runs on the writer's thread, and
    // never when the movie was not being written.
    void finishWithCompletionHandler(std::function<void()> handler);
    void cancelWriting();
    const std::string& path() const { return path_; }

private:
    explicit VideoEncoder(std::string path, std::unique_ptr<platform::AssetWriter> writer);
    // Starts writing on the first picture; false when the writer has failed.
    bool ensureWriting(platform::SampleTime start, const char* method, const char* failureText, bool errorLevel);

    std::string path_;
    std::unique_ptr<platform::AssetWriter> writer_;
};
