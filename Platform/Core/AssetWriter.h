// Writes pictures into a QuickTime movie with one H.264 video track, in the shape the media
// kit expects of the platform's asset writer: start writing, start the session at a source
// time, append pictures while ready, finish (on a thread of its own) or cancel.
// libx264 encodes, the "mov" muxer writes, libswscale converts pictures of another format or
// size (BGRA from the pixel-buffer adaptor's callers). Samples reach the
// file as soon as they are encoded, so a reader can follow the file while it grows.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/Core/CompressionSession.h"
#include "Platform/Core/PixelBuffer.h"
#include "Platform/Core/SampleBuffer.h"

namespace platform {

enum class AssetWriterStatus { Unknown = 0, Writing = 1, Completed = 2, Failed = 3, Cancelled = 4 };

struct VideoOutputSettings {
    int width = 0;
    int height = 0;
    int64_t averageBitRate = 0;
    H264ProfileLevel profileLevel = H264ProfileLevel::Main41;
    bool allowFrameReordering = false;
    bool expectsMediaDataInRealTime = true;
};

class AssetWriter {
public:
    // Creates the file (mode 0600) without following links; null with the reason when it
    // exists already or cannot be made.
    [[nodiscard]] static std::unique_ptr<AssetWriter> create(const std::string& path,
                                                             const VideoOutputSettings& settings,
                                                             std::string* error = nullptr);
    // A writer still writing is left incomplete; one that is finishing finishes.
    ~AssetWriter();
    AssetWriter(const AssetWriter&) = delete;
    AssetWriter& operator=(const AssetWriter&) = delete;

    // Opens the encoder and writes the movie's header. False (status Failed) on error.
    bool startWriting();
    // Pictures are placed in the movie relative to this source time.
    void startSession(SampleTime sourceTime);
    bool isReadyForMoreMediaData() const;
    // False when the writer is not writing, or the picture is not later than the last one, or
    // it cannot be encoded or written (the writer then fails).
    bool appendPixelBuffer(const PixelBufferRef& picture, SampleTime presentationTime);
    // Finishes the movie on a thread of its own and then calls `completion` there; does
    // nothing (and never calls it) unless the writer is writing.
    void finishWriting(std::function<void()> completion);
    // Stops writing and removes the file.
    void cancelWriting();

    AssetWriterStatus status() const;
    // Why the writer failed; empty otherwise.
    std::string errorDescription() const;
    const std::string& path() const;

private:
    struct Impl;
    explicit AssetWriter(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;  // shared with a finishing thread
};

}  // namespace platform
