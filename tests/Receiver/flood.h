// A hostile peer that floods a receiver's control port from one address, for the receiver tests.
#pragma once

#include "LumacapKit/Receiver/air_net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace receiver_test {

// First `askers` connections that ask OPTIONS again after every reply, so that none is ever closed
// for silence, take every place the receiver gives them. Once each has had its answer (a reply,
// or the receiver closing it), `others` more are opened, every other one idle, the rest sending a
// request a byte at a time. Every connection the receiver closes is opened again at once.
class Flood {
public:
    Flood(const std::string& from, uint16_t port, size_t askers, size_t others)
        : askers_(askers), others_(others), wake_(eventfd(0, EFD_CLOEXEC))
    {
        inet_pton(AF_INET, from.c_str(), &from_.sin_addr);
        from_.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &to_.sin_addr);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        thread_ = std::thread([this] { run(); });
    }
    ~Flood()
    {
        const uint64_t one = 1;
        (void)!write(wake_.get(), &one, sizeof one);
        thread_.join();
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // True once every asker has had its answer and the others have been opened.
    [[nodiscard]] bool settled() const { return settled_.load(); }
    // Connections opened so far, and how many of them the receiver closed.
    [[nodiscard]] size_t opened() const { return opened_.load(); }
    [[nodiscard]] size_t closed() const { return closed_.load(); }

private:
    enum class Kind { Asker, Idle, Slow };
    using Clock = std::chrono::steady_clock;
    static constexpr auto kPause = std::chrono::milliseconds(200);  // between asks, and between bytes
    static constexpr std::string_view kRequest = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";

    struct Peer {
        Kind kind;
        UniqueFd fd;
        bool connecting = false;
        bool heard = false;    // an asker had a reply or was closed
        size_t sent = 0;       // bytes of kRequest sent by a slow one
        std::string received;  // of an asker's pending reply
        std::optional<Clock::time_point> due;
    };

    void open(Peer& peer)
    {
        peer.fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        peer.connecting = true;
        peer.sent = 0;
        peer.received.clear();
        peer.due.reset();
        ++opened_;
        if (bind(peer.fd.get(), reinterpret_cast<const sockaddr*>(&from_), sizeof from_) != 0
            || (connect(peer.fd.get(), reinterpret_cast<const sockaddr*>(&to_), sizeof to_) != 0
                && errno != EINPROGRESS))
            peer.fd.reset();  // tried again on the next round
    }

    static bool send(const Peer& peer, std::string_view bytes)
    {
        return ::send(peer.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0 || errno == EAGAIN;
    }

    // The connection is up, or it had its due time; false when the receiver closed it.
    bool act(Peer& peer)
    {
        peer.due.reset();
        if (peer.kind == Kind::Asker)
            return send(peer, kRequest);
        if (peer.kind == Kind::Slow && peer.sent < kRequest.size()) {
            peer.due = Clock::now() + kPause;
            return send(peer, kRequest.substr(peer.sent++, 1));
        }
        return true;
    }

    // Reads what came; false when the receiver closed the connection.
    bool receive(Peer& peer)
    {
        char chunk[4096];
        ssize_t n = recv(peer.fd.get(), chunk, sizeof chunk, 0);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        if (n == 0)
            return false;
        peer.received.append(chunk, static_cast<size_t>(n));
        if (peer.kind == Kind::Asker && peer.received.find("\r\n\r\n") != std::string::npos) {
            peer.received.clear();
            peer.heard = true;
            peer.due = Clock::now() + kPause;
        }
        return true;
    }

    void run()
    {
        std::vector<Peer> peers;
        for (size_t i = 0; i < askers_; ++i)
            peers.push_back({Kind::Asker, {}});
        for (Peer& peer : peers)
            open(peer);
        std::vector<pollfd> fds;
        for (;;) {
            if (!settled_ && std::ranges::all_of(peers, [](const Peer& p) { return p.heard; })) {
                for (size_t i = 0; i < others_; ++i)
                    peers.push_back({i % 2 ? Kind::Slow : Kind::Idle, {}});
                for (size_t i = askers_; i < peers.size(); ++i)
                    open(peers[i]);
                settled_ = true;
            }
            fds.assign(1, {wake_.get(), POLLIN, 0});
            std::optional<Clock::time_point> wake;
            for (Peer& peer : peers) {
                if (!peer.fd)
                    open(peer);
                fds.push_back({peer.fd.get(), static_cast<short>(peer.connecting ? POLLOUT : POLLIN), 0});
                if (peer.due && (!wake || *peer.due < *wake))
                    wake = peer.due;
            }
            int timeout = -1;
            if (wake)
                timeout = static_cast<int>(
                    std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count()));
            if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
                return;
            if (fds[0].revents != 0)
                return;
            for (size_t i = 0; i < peers.size(); ++i) {
                Peer& peer = peers[i];
                const short events = fds[i + 1].revents;
                bool up = true;
                if (peer.connecting && events != 0) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    getsockopt(peer.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
                    peer.connecting = false;
                    up = error == 0 && act(peer);
                } else if (events != 0) {
                    up = receive(peer);
                } else if (peer.due && Clock::now() >= *peer.due) {
                    up = act(peer);
                }
                if (!up) {
                    peer.heard = true;
                    ++closed_;
                    open(peer);
                }
            }
        }
    }

    const size_t askers_;
    const size_t others_;
    sockaddr_in from_{};
    sockaddr_in to_{};
    UniqueFd wake_;
    std::atomic<bool> settled_{false};
    std::atomic<size_t> opened_{0};
    std::atomic<size_t> closed_{0};
    std::thread thread_;
};

}  // namespace receiver_test
