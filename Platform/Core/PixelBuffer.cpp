/*
 * Backs each PixelBuffer with a reference-counted AVFrame and answers plane queries from the frame
 * and the picture size. The pool keeps released buffers in a free list in shared State.
 * createPixelBuffer() takes one from that list, or allocates one, and returns it with a deleter
 * that puts it back. The deleter holds the State only weakly, so buffers released after the pool
 * is gone are freed.
 */
#include "PixelBuffer.h"

#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace platform {
namespace {

// Rows start on 64-byte boundaries, which suits the encoders' vector code.
constexpr int kAlignment = 64;

// Any format other than YUV420Planar maps to BGRA.
AVPixelFormat avFormat(PixelFormat format)
{
    return format == PixelFormat::YUV420Planar ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGRA;
}

}  // namespace

std::unique_ptr<PixelBuffer> PixelBuffer::allocate(int width, int height, PixelFormat format)
{
    if (width <= 0 || height <= 0)
        return nullptr;
    AVFrame* frame = av_frame_alloc();
    if (!frame)
        return nullptr;
    frame->width = width;
    frame->height = height;
    frame->format = avFormat(format);
    // Allocates the planes for the width, height and format set just above; on failure the empty
    // frame is freed.
    if (av_frame_get_buffer(frame, kAlignment) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    return std::unique_ptr<PixelBuffer>(new PixelBuffer(frame, width, height, format));
}

PixelBuffer::~PixelBuffer()
{
    av_frame_free(&frame_);
}

size_t PixelBuffer::planeCount() const
{
    // A BGRA buffer answers 0 even though it has one plane internally.
    return isPlanar() ? planes() : 0;
}

uint8_t* PixelBuffer::baseAddress() const
{
    return frame_->data[0];
}

size_t PixelBuffer::bytesPerRow() const
{
    return static_cast<size_t>(frame_->linesize[0]);
}

uint8_t* PixelBuffer::baseAddressOfPlane(size_t plane) const
{
    return plane < planes() ? frame_->data[plane] : nullptr;
}

size_t PixelBuffer::bytesPerRowOfPlane(size_t plane) const
{
    return plane < planes() ? static_cast<size_t>(frame_->linesize[plane]) : 0;
}

size_t PixelBuffer::widthOfPlane(size_t plane) const
{
    if (plane >= planes())
        return 0;
    // Chroma planes round up: a width of 641 gives 321.
    return static_cast<size_t>(plane == 0 ? width_ : (width_ + 1) / 2);
}

size_t PixelBuffer::heightOfPlane(size_t plane) const
{
    if (plane >= planes())
        return 0;
    return static_cast<size_t>(plane == 0 ? height_ : (height_ + 1) / 2);
}

PixelBufferRef makePixelBuffer(int width, int height, PixelFormat format)
{
    return PixelBuffer::allocate(width, height, format);
}

// Shared with the deleters of outstanding buffers, which hold it only weakly.
struct PixelBufferPool::State {
    int width;
    int height;
    PixelFormat format;
    std::mutex mutex;
    // Buffers whose last reference has ended, with their content kept.
    std::vector<std::unique_ptr<PixelBuffer>> free;
};

PixelBufferPool::PixelBufferPool(int width, int height, PixelFormat format) : state_(std::make_shared<State>())
{
    state_->width = width;
    state_->height = height;
    state_->format = format;
}

PixelBufferPool::~PixelBufferPool() = default;

int PixelBufferPool::width() const
{
    return state_->width;
}
int PixelBufferPool::height() const
{
    return state_->height;
}
PixelFormat PixelBufferPool::pixelFormat() const
{
    return state_->format;
}

PixelBufferRef PixelBufferPool::createPixelBuffer()
{
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard lock(state_->mutex);
        // Takes the most recently returned buffer.
        if (!state_->free.empty()) {
            buffer = std::move(state_->free.back());
            state_->free.pop_back();
        }
    }
    if (buffer) {
        // An encoder may still hold a reference to the memory; then the picture moves to
        // memory of its own before anyone writes into it.
        if (av_frame_make_writable(buffer->frame()) < 0)
            return nullptr;
    } else {
        // Allocation happens outside the lock, with the pool's fixed size and format.
        buffer = PixelBuffer::allocate(state_->width, state_->height, state_->format);
        if (!buffer)
            return nullptr;
    }
    // Weak, so a handle does not keep the pool's state alive.
    std::weak_ptr<State> pool = state_;
    return PixelBufferRef(buffer.release(), [pool](PixelBuffer* returned) {
        std::unique_ptr<PixelBuffer> owned(returned);
        // When the pool is gone, `owned` frees the buffer on leaving the scope.
        if (auto state = pool.lock()) {
            std::lock_guard lock(state->mutex);
            state->free.push_back(std::move(owned));
        }
    });
}

}  // namespace platform
