// Pictures in memory and the pools that recycle them, in the shape the media kit expects of
// the platform's pixel buffers. Each buffer is backed by an AVFrame, so encoders take it as is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct AVFrame;

namespace platform {

enum class PixelFormat {
    YUV420Planar,  // 8-bit planar 4:2:0: Y, then Cb and Cr at half size
    BGRA32,        // one plane of 8-bit B, G, R, A
};

class PixelBuffer {
public:
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;
    ~PixelBuffer();

    int width() const { return width_; }
    int height() const { return height_; }
    PixelFormat pixelFormat() const { return format_; }

    // The memory never moves, so locking always succeeds; it is kept for callers that pair
    // every access with a lock.
    bool lockBaseAddress() { return true; }
    bool unlockBaseAddress() { return true; }

    bool isPlanar() const { return format_ == PixelFormat::YUV420Planar; }
    // 0 for a buffer that is not planar.
    size_t planeCount() const;
    uint8_t* baseAddress() const;
    size_t bytesPerRow() const;
    // Plane accessors answer null/0 for a plane the buffer does not have.
    uint8_t* baseAddressOfPlane(size_t plane) const;
    size_t bytesPerRowOfPlane(size_t plane) const;
    size_t widthOfPlane(size_t plane) const;
    size_t heightOfPlane(size_t plane) const;

    // The frame behind the buffer, for encoders; the buffer keeps owning it.
    AVFrame* frame() const { return frame_; }

private:
    friend class PixelBufferPool;
    friend std::shared_ptr<PixelBuffer> makePixelBuffer(int, int, PixelFormat);
    static std::unique_ptr<PixelBuffer> allocate(int width, int height, PixelFormat format);
    PixelBuffer(AVFrame* frame, int width, int height, PixelFormat format)
        : frame_(frame), width_(width), height_(height), format_(format)
    {}
    size_t planes() const { return isPlanar() ? 3 : 1; }

    AVFrame* frame_;  // owned; handed back to the pool (or freed) by the deleter of the handle
    int width_;
    int height_;
    PixelFormat format_;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// A buffer of its own, not from a pool; null when the size is not positive or memory is short.
[[nodiscard]] PixelBufferRef makePixelBuffer(int width, int height, PixelFormat format);

// Hands out buffers of one size and format; a buffer whose last reference ends goes back to
// the pool with its content kept, and is handed out again. Buffers may outlive the pool.
class PixelBufferPool {
public:
    PixelBufferPool(int width, int height, PixelFormat format);
    ~PixelBufferPool();
    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    // Null when memory is short or the size is not positive.
    [[nodiscard]] PixelBufferRef createPixelBuffer();

    int width() const;
    int height() const;
    PixelFormat pixelFormat() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
