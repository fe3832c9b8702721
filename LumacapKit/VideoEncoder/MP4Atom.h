// One box of an ISO base media / QuickTime file, read on demand from a file descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// A file opened for reading, shared by the boxes read from it.
class MP4File {
public:
    // Opens without following links; check valid().
    explicit MP4File(const char* path);
    ~MP4File();
    MP4File(const MP4File&) = delete;
    MP4File& operator=(const MP4File&) = delete;

    bool valid() const { return fd_ >= 0; }
    int64_t size() const;
    // Up to `count` bytes at `offset`; fewer at the end of the file or on error.
    std::vector<uint8_t> readAt(int64_t offset, int64_t count) const;

private:
    int fd_;
};

class MP4Atom {
public:
    // A box whose payload of `size` bytes starts at `offset` of the file; null when the
    // offset or size is negative.
    static std::shared_ptr<MP4Atom> atomAt(int64_t offset, int64_t size, uint32_t type,
                                           std::shared_ptr<const MP4File> file);

    // Up to `size` bytes at `offset` of the payload, never past its end.
    std::vector<uint8_t> readAt(int64_t offset, int64_t size) const;
    // Where the next child box starts, relative to the payload; false beyond the payload.
    bool setChildOffset(int64_t offset);
    // The child at the child offset, which then moves past it; null when the children have
    // run out or the box there is malformed (a size below its header, or past the parent).
    std::shared_ptr<MP4Atom> nextChild();
    // The first child of `type` from `offset` on.
    std::shared_ptr<MP4Atom> childOfType(uint32_t type, int64_t offset);

    uint32_t type() const { return type_; }
    int64_t offset() const { return offset_; }
    int64_t length() const { return length_; }

    static constexpr uint32_t fourCC(const char* code)
    {
        return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8
               | uint32_t(uint8_t(code[3]));
    }

private:
    MP4Atom(int64_t offset, int64_t length, uint32_t type, std::shared_ptr<const MP4File> file)
        : file_(std::move(file)), offset_(offset), length_(length), type_(type)
    {}

    std::shared_ptr<const MP4File> file_;
    int64_t offset_;  // payload position in the file
    int64_t length_;  // payload length
    uint32_t type_;
    int64_t nextChild_ = 0;
};
