// Sockets of the receiver: the port opener and the two owners of a socket descriptor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

// Opens an IPv4 socket (UDP when `udp` is set, else TCP) with SO_REUSEADDR, bound to any local
// address and *port (0: the system chooses); *port then holds the bound port. -1, logged, when
// the socket cannot be made or bound: the caller fails its own set-up, the process goes on.
[[nodiscard]] int open_port(uint16_t* port, bool udp);

// Owns one descriptor; closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A socket that another thread may have to wake: its owner opens and closes it, any thread may
// shut it down. On Linux close() does not wake a thread blocked in accept() or recv() on the same
// socket, shutdown() does; the descriptor is closed only after the blocked thread has been joined,
// so that it cannot be reused under that thread.
class StoppableSocket {
public:
    StoppableSocket() = default;
    StoppableSocket(const StoppableSocket&) = delete;
    StoppableSocket& operator=(const StoppableSocket&) = delete;
    ~StoppableSocket() { close(); }

    void adopt(int fd)
    {
        close();
        fd_.store(fd);
    }
    [[nodiscard]] int get() const { return fd_.load(); }
    // Wakes every thread blocked on the socket; the descriptor stays open.
    void shutdown() const;
    void close();

private:
    std::atomic<int> fd_{-1};
};

// Sends all bytes; false when the connection failed or was shut down, or, with MSG_DONTWAIT among
// `flags`, when they do not all fit at once (never raises SIGPIPE).
[[nodiscard]] bool send_all(int fd, std::span<const uint8_t> bytes, int flags = 0);
