// What a video encoder offers the video recorder, and what the recorder receives back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "Platform/Core/PixelBuffer.h"

class RVVideoEncoding;

// The operations run on the thread that hands the encoder its pictures (or stops it), while
// the encoder is busy with that call: they must not call back into the encoder.
class RVVideoEncodingDelegate {
public:
    virtual ~RVVideoEncodingDelegate() = default;
    // One encoded frame: its NAL units, each behind the start code 00 00 00 01.
    virtual void videoEncoder(RVVideoEncoding* encoder, const uint8_t* videoData, uint64_t size) = 0;
    // The same with the encoder's own word on whether it is a key frame; what encoders call.
    virtual void videoEncoderFrame(RVVideoEncoding* encoder, std::span<const uint8_t> frame, bool /*keyFrame*/)
    {
        videoEncoder(encoder, frame.data(), frame.size());
    }
    // The same with the time stamp its picture was given to encodeVideoData with.
    virtual void videoEncoderFrame(RVVideoEncoding* encoder, std::span<const uint8_t> frame, bool keyFrame,
                                   uint64_t /*timeStamp*/)
    {
        videoEncoderFrame(encoder, frame, keyFrame);
    }
    // The parameter sets, raw NAL units without start codes or length prefixes; once, before
    // the first frame's data.
    virtual void videoEncoderParam(RVVideoEncoding* encoder, std::span<const uint8_t> sps,
                                   std::span<const uint8_t> pps) = 0;
    // Encoding has failed several times in a row and the encoder has given up; it drops
    // every later picture.
    virtual void videoEncoderDidFail(RVVideoEncoding* /*encoder*/) {}
};

// Encoders are made with their picture size and bit rate (the constructor of each one).
class RVVideoEncoding {
public:
    virtual ~RVVideoEncoding() = default;
    // Takes over the caller's reference to the picture.
    virtual void encodeVideoData(platform::PixelBufferRef pixelBuffer, uint64_t timeStamp) = 0;
    // Delivers every frame still pending.
    virtual void stopEncoder() = 0;
    // The pool the pictures must come from; null when no encoder could be set up.
    virtual std::shared_ptr<platform::PixelBufferPool> getPixelBufferPool() = 0;
    // Held weakly.
    virtual void setDelegate(std::weak_ptr<RVVideoEncodingDelegate> delegate) = 0;
};
