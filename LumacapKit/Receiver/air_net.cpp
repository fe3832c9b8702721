/*
 * Socket helpers for the receiver: binding a port, owning descriptors and sending whole buffers.
 */
#include "LumacapKit/Receiver/air_net.h"

#include "LumacapKit/Receiver/air_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int open_port(uint16_t* port, bool udp)
{
    int fd = udp ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)
                 : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    int result = fd;
    UniqueFd socket(fd);
    if (fd >= 0) {
        int one = 1;
        // SO_REUSEADDR lets a port be bound again while an earlier socket on it lingers in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(*port);
        result = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (result == 0) {
            socklen_t length = sizeof address;
            // When *port was 0 the system chose the port, and getsockname reads back which one it
            // picked.
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
            *port = ntohs(address.sin_port);
            return socket.release();
        }
    }
    // errno is saved before the descriptor is closed, because close may change it.
    const int error = errno;
    air_log("open port %d bind failed %d, %d", *port, result, error);
    socket = UniqueFd();
    errno = error;  // the caller may tell why
    return -1;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    // The self-move check keeps reset from closing the descriptor it is about to adopt.
    if (this != &other)
        reset(other.release());
    return *this;
}

int UniqueFd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

void StoppableSocket::shutdown() const
{
    int fd = fd_.load();
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

void StoppableSocket::close()
{
    // exchange hands the descriptor to exactly one caller, so two threads closing at once close it
    // only once.
    int fd = fd_.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

bool send_all(int fd, std::span<const uint8_t> bytes, int flags)
{
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 also ends the loop as a failure, so a connection that accepts nothing
        // cannot spin forever.
        if (n <= 0)
            return false;
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}
