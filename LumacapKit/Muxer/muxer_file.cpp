#include "LumacapKit/Muxer/muxer_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LumacapKit/Common/fd_io.h"
#include "Platform/Core/KitLog.h"

namespace {

constexpr int kFileBufferSize = 256 * 1024;
constexpr size_t kBoxHeader = 8;
constexpr int kPipeWaitMs = 100;  // how often a write held up by a pipe's reader asks whether to stop

uint32_t be32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Writes all of `size` bytes into a pipe; a non-blocking one that is full is waited on, and the
// wait asks `interrupt`, so that a reader that stops reading cannot hold the writer for ever.
int write_to_pipe(int fd, const uint8_t* from, size_t size, const AVIOInterruptCB& interrupt)
{
    while (size > 0) {
        const ssize_t done = write(fd, from, size);
        if (done > 0) {
            from += done;
            size -= static_cast<size_t>(done);
            continue;
        }
        if (done < 0 && errno == EINTR)
            continue;
        if (done == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return AVERROR(done == 0 ? EIO : errno);
        if (interrupt.callback && interrupt.callback(interrupt.opaque))
            return AVERROR_EXIT;
        pollfd ready{fd, POLLOUT, 0};
        (void)poll(&ready, 1, kPipeWaitMs);
    }
    return 0;
}

}  // namespace

void muxer_ignore_file_size_signal()
{
    struct sigaction current {};
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL)
        signal(SIGXFSZ, SIG_IGN);
}

int muxer_create_file(const char* path, mode_t mode)
{
    muxer_ignore_file_size_signal();
    int fd = -1;
    do {
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? AVERROR(errno) : fd;
}

int FileOutput::open(AVFormatContext* oc, int fd, bool whole_boxes, std::unique_ptr<FileOutput>* out)
{
    std::unique_ptr<FileOutput> file;
    if (const int ret = make(fd, oc->interrupt_callback, whole_boxes, &file); ret < 0)
        return ret;
    oc->pb = file->pb_;
    oc->flags |= AVFMT_FLAG_CUSTOM_IO;
    *out = std::move(file);
    return 0;
}

int FileOutput::make(int fd, const AVIOInterruptCB& interrupt, bool whole_boxes, std::unique_ptr<FileOutput>* out)
{
    auto file = std::make_unique<FileOutput>();
    file->fd_ = fd;
    file->interrupt_ = interrupt;
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return AVERROR(errno);
    file->streamed_ = !S_ISREG(st.st_mode);
    file->whole_boxes_ = whole_boxes && !file->streamed_;

    auto* buffer = static_cast<uint8_t*>(av_malloc(kFileBufferSize));
    if (buffer)
        file->pb_ = avio_alloc_context(buffer, kFileBufferSize, 1, file.get(), nullptr, write_packet,
                                       file->streamed_ ? nullptr : seek);
    if (!file->pb_) {
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    file->pb_->seekable = file->streamed_ ? 0 : AVIO_SEEKABLE_NORMAL;
    *out = std::move(file);
    return 0;
}

int FileOutput::close(AVFormatContext* oc)
{
    if (pb_) {
        avio_flush(pb_);
        // After a normal end everything gathered is whole; after an error only whole boxes go.
        if (!error_)
            (void)commit(pb_->error == 0);
        if (!pending_.empty())
            KIT_LOGE("FileOutput: %zu bytes of a box that was never finished are left out", pending_.size());
        pending_.clear();
        const int error = error_ ? error_ : pb_->error;
        av_freep(&pb_->buffer);
        avio_context_free(&pb_);
        error_ = error;
    }
    if (oc)
        oc->pb = nullptr;
    return error_;
}

FileOutput::~FileOutput()
{
    (void)close(nullptr);
    if (fd_ >= 0)
        ::close(fd_);
}

int FileOutput::write_packet(void* opaque, uint8_t* buf, int size)
{
    auto* self = static_cast<FileOutput*>(opaque);
    if (self->error_)
        return self->error_;
    if (size <= 0)
        return 0;
    if (self->streamed_) {
        if (const int ret = write_to_pipe(self->fd_, buf, static_cast<size_t>(size), self->interrupt_); ret < 0) {
            char text[AV_ERROR_MAX_STRING_SIZE];
            av_strerror(ret, text, sizeof text);
            KIT_LOGE("FileOutput: %d bytes cannot be written into the pipe: %s", size, text);
            return self->error_ = ret;
        }
        return size;
    }
    const uint8_t* from = buf;
    auto left = static_cast<size_t>(size);
    int64_t at = self->position_;
    if (at < self->committed_) {
        // A header filled in afterwards, in what the file holds already.
        const size_t n = std::min(left, static_cast<size_t>(self->committed_ - at));
        if (!fd_write_all(self->fd_, from, n, at))
            return self->error_ = AVERROR(errno);
        from += n;
        left -= n;
        at += static_cast<int64_t>(n);
    }
    if (left > 0) {
        const auto offset = static_cast<size_t>(at - self->committed_);
        if (self->pending_.size() < offset + left)
            self->pending_.resize(offset + left);
        std::copy(from, from + left, self->pending_.begin() + static_cast<ptrdiff_t>(offset));
    }
    self->position_ += size;
    if (const int ret = self->commit(false); ret < 0)
        return ret;
    return size;
}

int64_t FileOutput::seek(void* opaque, int64_t offset, int whence)
{
    auto* self = static_cast<FileOutput*>(opaque);
    const int64_t end = self->committed_ + static_cast<int64_t>(self->pending_.size());
    int64_t to = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return end;
    case SEEK_SET: to = offset; break;
    case SEEK_CUR: to = self->position_ + offset; break;
    case SEEK_END: to = end + offset; break;
    default: return AVERROR(EINVAL);
    }
    if (to < 0)
        return AVERROR(EINVAL);
    self->position_ = to;
    return to;
}

// The end of the last whole box of what is gathered that is not a fragment's header: a fragment's
// header goes out with its data, never alone.
size_t FileOutput::whole_prefix() const
{
    const uint8_t* p = pending_.data();
    size_t at = 0, end = 0;
    while (pending_.size() - at >= kBoxHeader) {
        uint64_t size = be32(p + at);
        size_t header = kBoxHeader;
        if (size == 1) {
            if (pending_.size() - at < 2 * kBoxHeader)
                break;
            size = (uint64_t{be32(p + at + 8)} << 32) | be32(p + at + 12);
            header = 2 * kBoxHeader;
        }
        if (size < header)
            return pending_.size();  // not boxes after all: nothing to wait for
        if (size > pending_.size() - at)
            break;
        const bool fragment_header = std::memcmp(p + at + 4, "moof", 4) == 0;
        at += static_cast<size_t>(size);
        if (!fragment_header)
            end = at;
    }
    return end;
}

int FileOutput::commit(bool all)
{
    const size_t n = all || !whole_boxes_ ? pending_.size() : whole_prefix();
    if (n == 0)
        return 0;
    // The header of the first fragment (or of the first box, past the file's start) goes last.
    // Until then zeros stand in its place, which readers take for a box that runs to the end of the
    // file and pass over: a box whose data is cut short never shows.
    size_t last = n;
    if (whole_boxes_) {
        last = committed_ > 0 ? 0 : n;
        for (size_t at = 0; at + kBoxHeader <= n;) {
            if (std::memcmp(pending_.data() + at + 4, "moof", 4) == 0) {
                last = at;
                break;
            }
            const uint32_t size = be32(pending_.data() + at);
            if (size < kBoxHeader)
                break;
            at += size;
        }
    }
    const uint8_t* p = pending_.data();
    bool ok = true;
    if (last + kBoxHeader <= n) {
        ok = fd_write_all(fd_, p, last, committed_)
             && fd_write_all(fd_, p + last + kBoxHeader, n - last - kBoxHeader,
                             committed_ + static_cast<int64_t>(last + kBoxHeader))
             && fd_write_all(fd_, p + last, kBoxHeader, committed_ + static_cast<int64_t>(last));
    } else {
        ok = fd_write_all(fd_, p, n, committed_);
    }
    if (!ok) {
        const int err = errno;
        // The file ends where the last whole write ended: nothing cut short stays in it.
        if (ftruncate(fd_, static_cast<off_t>(committed_)) != 0)
            KIT_LOGE("FileOutput: the file cannot be cut back to %lld bytes: %s", static_cast<long long>(committed_),
                     strerror(errno));
        KIT_LOGE("FileOutput: %zu bytes cannot be written at %lld: %s", n, static_cast<long long>(committed_),
                 strerror(err));
        pending_.clear();
        error_ = AVERROR(err);
        return error_;
    }
    committed_ += static_cast<int64_t>(n);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
    return 0;
}
