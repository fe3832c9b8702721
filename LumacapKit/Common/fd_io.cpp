/*
 * Reads or writes a whole buffer by repeating read or write calls until every byte has moved, and
 * retries calls that were interrupted.
 */
#include "LumacapKit/Common/fd_io.h"

#include <cerrno>
#include <unistd.h>

namespace {

template <typename Bytes, typename Transfer>
bool transfer_all(Transfer transfer, Bytes* at, size_t size, int64_t offset)
{
    while (size > 0) {
        const ssize_t done = transfer(at, size, offset);
        if (done < 0 && errno == EINTR)
            continue;
        // A call that moves nothing would loop forever, so it ends the transfer as EIO.
        if (done <= 0) {
            if (done == 0)
                errno = EIO;
            return false;
        }
        at += done;
        size -= static_cast<size_t>(done);
        // Example: at offset 100, a call that moves 6 of 10 bytes carries on with 4 bytes at
        // offset 106; a negative offset stays negative.
        if (offset >= 0)
            offset += done;
    }
    return true;
}

}  // namespace

bool fd_write_all(int fd, const uint8_t* from, size_t size, int64_t offset)
{
    return transfer_all(
        [fd](const uint8_t* p, size_t n, int64_t at) {
            return at < 0 ? write(fd, p, n) : pwrite(fd, p, n, static_cast<off_t>(at));
        },
        from, size, offset);
}

bool fd_read_all(int fd, uint8_t* to, size_t size, int64_t offset)
{
    return transfer_all([fd](uint8_t* p, size_t n, int64_t at) { return pread(fd, p, n, static_cast<off_t>(at)); }, to,
                        size, offset);
}
