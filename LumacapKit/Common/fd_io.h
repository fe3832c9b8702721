// Whole reads and writes on a descriptor: a call that moves fewer bytes than asked is carried on
// until all are moved or it fails.
#pragma once

#include <cstddef>
#include <cstdint>

// All `size` bytes at `offset`, or, with a negative offset, where the descriptor stands (a pipe).
// False with errno set when they could not all be written; a write that makes no progress is EIO.
[[nodiscard]] bool fd_write_all(int fd, const uint8_t* from, size_t size, int64_t offset);
// All `size` bytes from `offset`; false with errno set (EIO at the end of the file).
[[nodiscard]] bool fd_read_all(int fd, uint8_t* to, size_t size, int64_t offset);
