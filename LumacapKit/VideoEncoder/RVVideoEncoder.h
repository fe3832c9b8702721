// H.264 out of the movie writer: one writer makes a one-picture parameter file to learn the
// stream's avcC record; another writes the running stream into temporary movie files, which
// are read back while they grow, cut into NAL units and grouped into frames, each handed to
// the output callback with its presentation time. Past 50 MiB the stream moves to the next
// of five files. The files live in a private folder of their own, removed with the encoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "LumacapKit/VideoEncoder/VideoEncoder.h"
#include "Platform/Core/Dispatch.h"
#include "Platform/Core/FileReadSource.h"

class RVVideoEncoder : public std::enable_shared_from_this<RVVideoEncoder> {
public:
    using NALUnits = std::vector<std::vector<uint8_t>>;
    using OutputBlock = std::function<void(const NALUnits& frame, double pts)>;
    using ParamsBlock = std::function<void(std::span<const uint8_t> avcC)>;

    // Null when the private folder or the parameter writer cannot be made.
    [[nodiscard]] static std::shared_ptr<RVVideoEncoder> encoderForHeight(int height, int width, int averageBitRate);
    ~RVVideoEncoder();
    RVVideoEncoder(const RVVideoEncoder&) = delete;
    RVVideoEncoder& operator=(const RVVideoEncoder&) = delete;

    // The callbacks run on the encoder's read queue; the avcC record comes once, before
    // any frame.
    void encodeWithBlock(OutputBlock block, ParamsBlock onParams);
    // Pictures in BGRA, at increasing times.
    void encodeFrame(const platform::SampleBuffer& sample);
    bool encodePixelBuffer(const platform::PixelBufferRef& pixelBuffer, platform::SampleTime pts,
                           platform::SampleTime duration);
    std::vector<uint8_t> getConfigData() const;
    // Stops reading, finishes the stream file, drops the callbacks; frames not yet read are
    // not delivered.
    void shutdown();
    int32_t bitspersecond() const { return bitspersecond_; }

    // Whether `unit` begins a new frame after a unit of type `previousType` with nal_ref_idc
    // bits `previousIdc`, in a frame that already holds units.
    static bool startsNewFrame(int previousType, int previousIdc, std::span<const uint8_t> unit);

    // File size from which the stream moves on to the next file.
    static constexpr int64_t kSwapSize = 0x3200001;
    static constexpr int kStreamFiles = 5;
    // Lets tests swap files without writing 50 MiB.
    void setSwapSizeForTesting(int64_t bytes) { swapSize_ = bytes; }
    // The folder of the temporary files.
    const std::string& folder() const { return folder_; }

private:
    RVVideoEncoder(int height, int width, int averageBitRate);
    bool initForHeight(int height, int width);
    std::string makeFilename() const;
    bool encode(const platform::PixelBufferRef& picture, platform::SampleTime pts, platform::SampleTime duration,
                bool fromSample);
    bool parseParams(const std::string& path);
    bool onParamsCompletion();
    void startReading(const std::string& path);
    void swapFiles(const std::string& oldPath);
    void onFileUpdate();
    void readAndDeliver(int64_t count);
    void onNALU(std::vector<uint8_t> unit);
    void onEncodedFrame();
    // Stops the read source and the parameter writer for good.
    void stopReadingLocked();
    [[nodiscard]] bool readExactly(uint8_t* into, size_t count);
    int64_t available() const;

    // Settings and the writing side, under objectLock_.
    mutable std::mutex objectLock_;
    std::string folder_;
    std::unique_ptr<VideoEncoder> headerWriter_;
    std::unique_ptr<VideoEncoder> writer_;
    int32_t currentFile_ = 1;
    int32_t height_ = 0;
    int32_t width_ = 0;
    int32_t averageBitRate_ = 0;
    bool needParams_ = false;
    bool shutDown_ = false;
    std::atomic<bool> swapping_{false};
    std::atomic<int64_t> swapSize_{kSwapSize};
    std::vector<uint8_t> avcC_;
    OutputBlock outputBlock_;
    ParamsBlock paramsBlock_;
    std::unique_ptr<platform::FileReadSource> readSource_;

    // The reading side, on readQueue_ only.
    int inputFile_ = -1;
    int32_t lengthSize_ = 4;
    bool foundMDAT_ = false;
    uint64_t posMDAT_ = 0;
    int64_t bytesToNextAtom_ = 0;
    bool unreadable_ = false;  // a box header that makes no sense: the file is not followed further
    int32_t prev_nal_type_ = 0;
    int32_t prev_nal_idc_ = 0;
    NALUnits pendingNALU_;
    double firstpts_ = -1;
    std::atomic<int32_t> bitspersecond_{0};

    std::mutex timesLock_;
    std::deque<double> times_;

    std::unique_ptr<platform::SerialQueue> readQueue_;
};
