/*
 * Walks the box tree of an ISO base media file without loading it whole. MP4File wraps one
 * read-only descriptor and answers positioned reads. Each MP4Atom is a payload window (file offset
 * and length) over that shared file. A parent's nextChild reads the header at its own cursor,
 * widens it for 64-bit and uuid headers, checks the size against what is left of the parent, and
 * returns a child window, so descending is a chain of childOfType calls.
 */
#include "MP4Atom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Folds `bytes` bytes most significant first; with 4 bytes, 00 00 01 0A gives 266.
uint64_t bigEndian(const uint8_t* p, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | p[i];
    return value;
}

constexpr uint32_t kUUID = MP4Atom::fourCC("uuid");

}  // namespace

MP4File::MP4File(const char* path) : fd_(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {}

MP4File::~MP4File()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int64_t MP4File::size() const
{
    struct stat st {};
    // Answers 0 both for a file that did not open and for a failed fstat.
    return fd_ >= 0 && fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

std::vector<uint8_t> MP4File::readAt(int64_t offset, int64_t count) const
{
    std::vector<uint8_t> bytes;
    if (fd_ < 0 || offset < 0 || count <= 0)
        return bytes;
    bytes.resize(static_cast<size_t>(count));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(offset) + static_cast<off_t>(done));
        // An interrupted read is retried; a zero-byte read (end of file) or any other error stops
        // with what has arrived.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // Shrinks to the bytes actually read, so callers test the size.
    bytes.resize(done);
    return bytes;
}

std::shared_ptr<MP4Atom> MP4Atom::atomAt(int64_t offset, int64_t size, uint32_t type,
                                         std::shared_ptr<const MP4File> file)
{
    if (offset < 0 || size < 0 || !file)
        return nullptr;
    return std::shared_ptr<MP4Atom>(new MP4Atom(offset, size, type, std::move(file)));
}

std::vector<uint8_t> MP4Atom::readAt(int64_t offset, int64_t size) const
{
    if (offset < 0 || offset > length_)
        return {};
    // The count is clipped to what is left of the payload; an offset equal to length_ gives a
    // count of 0 and so an empty result.
    return file_->readAt(offset_ + offset, std::min(size, length_ - offset));
}

bool MP4Atom::setChildOffset(int64_t offset)
{
    if (offset < 0 || offset > length_)
        return false;
    nextChild_ = offset;
    return true;
}

std::shared_ptr<MP4Atom> MP4Atom::nextChild()
{
    // Fewer than 8 bytes left in the payload leaves no room for another header.
    if (nextChild_ > length_ - 8)
        return nullptr;
    const auto header = readAt(nextChild_, 8);
    if (header.size() < 8)
        return nullptr;
    int64_t size = static_cast<int64_t>(bigEndian(header.data(), 4));
    const auto type = static_cast<uint32_t>(bigEndian(header.data() + 4, 4));
    int64_t headerLength = 8;
    if (size == 1) {
        const auto large = readAt(nextChild_ + 8, 8);
        if (large.size() < 8)
            return nullptr;
        size = static_cast<int64_t>(bigEndian(large.data(), 8));  // above 2^63 it turns negative
        headerLength = 16;
    } else if (size == 0) {
        size = length_ - nextChild_;
    }
    // A uuid box carries a 16-byte extended type after its header, which is skipped so the child's
    // window starts at its payload.
    if (type == kUUID)
        headerLength += 16;
    // Also rejects a 64-bit size that turned negative. Example: parent length 100, cursor 40, size
    // 24, type free gives a child payload at offset_ + 48 with length 16, and the cursor moves to
    // 64.
    if (size < headerLength || size > length_ - nextChild_)
        return nullptr;
    auto child = atomAt(offset_ + nextChild_ + headerLength, size - headerLength, type, file_);
    nextChild_ += size;
    return child;
}

// A match leaves the cursor just past the found child, so a later nextChild continues after it; a
// malformed box ends the search as if nothing matched.
std::shared_ptr<MP4Atom> MP4Atom::childOfType(uint32_t type, int64_t offset)
{
    if (!setChildOffset(offset))
        return nullptr;
    while (auto child = nextChild()) {
        if (child->type() == type)
            return child;
    }
    return nullptr;
}
