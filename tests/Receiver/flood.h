// A hostile peer that floods a receiver's control port from one address or several, for the
// receiver tests.
#pragma once

#include "LumacapKit/Receiver/air_net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace receiver_test {

// How many connections of each kind a flood keeps open from each of its addresses.
struct FloodShape {
    size_t askers = 0;   // ask GET /info again after every reply
    size_t deaf = 0;     // ask GET /info without end and never read a reply
    size_t others = 0;   // every other one idle, the rest sending a request a byte at a time
    size_t idle = 0;     // send nothing
    size_t askOnce = 0;  // ask GET /info once, as a phone begins, then wait
};

// First the askers and the deaf ones take every place the receiver gives them: none of them is
// ever closed for silence. Once each has had its answer (a reply; for a deaf one, its requests no
// longer being taken; or the receiver closing it), the rest are opened. Every connection the
// receiver closes is opened again at once.
class Flood {
public:
    Flood(const std::vector<std::string>& from, uint16_t port, FloodShape shape)
        : shape_(shape), wake_(eventfd(0, EFD_CLOEXEC))
    {
        for (const std::string& address : from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, address.c_str(), &local.sin_addr);
            from_.push_back(local);
        }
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

    // True once every asker and deaf one has had its answer and the rest have connected.
    [[nodiscard]] bool settled() const { return settled_.load(); }
    // Connections opened so far.
    [[nodiscard]] size_t opened() const { return opened_.load(); }

private:
    enum class Kind { Asker, Deaf, Idle, Slow, AskOnce };
    using Clock = std::chrono::steady_clock;
    static constexpr auto kPause = std::chrono::milliseconds(200);  // between asks, and between bytes
    static constexpr std::string_view kRequest = "GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n";

    struct Peer {
        Kind kind;
        const sockaddr_in* from;
        UniqueFd fd;
        bool connecting = false;
        bool connected = false;  // it has been connected once
        bool heard = false;      // a taker had its answer
        size_t sent = 0;         // bytes of kRequest sent by a slow one; of deafBatch_ by a deaf one
        std::string received;    // of an asker's pending reply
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
        if (peer.kind == Kind::Deaf) {
            // Small buffers and segments: the receiver's replies soon fill all it may send, and
            // the requests stop being taken as soon as the receiver stops reading them.
            const int size = 4096;
            setsockopt(peer.fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            setsockopt(peer.fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            const int segment = 536;
            setsockopt(peer.fd.get(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        }
        if (bind(peer.fd.get(), reinterpret_cast<const sockaddr*>(peer.from), sizeof *peer.from) != 0
            || (connect(peer.fd.get(), reinterpret_cast<const sockaddr*>(&to_), sizeof to_) != 0
                && errno != EINPROGRESS))
            peer.fd.reset();  // tried again on the next round
    }

    static bool send(const Peer& peer, std::string_view bytes)
    {
        return ::send(peer.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0 || errno == EAGAIN;
    }

    // The connection is up, or it had its due time, or a deaf one may send more; false when the
    // receiver closed it.
    bool act(Peer& peer)
    {
        peer.due.reset();
        if (peer.kind == Kind::Asker || peer.kind == Kind::AskOnce)
            return send(peer, kRequest);
        if (peer.kind == Kind::Deaf) {
            std::string_view rest = std::string_view(deafBatch_).substr(peer.sent);
            ssize_t n = ::send(peer.fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN)
                return false;
            if (n < static_cast<ssize_t>(rest.size()))
                peer.heard = true;             // the receiver takes no more for now
            peer.due = Clock::now() + kPause;  // tried again even when poll does not say it may
            peer.sent = (peer.sent + static_cast<size_t>(std::max<ssize_t>(n, 0))) % deafBatch_.size();
            return true;
        }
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
        for (size_t i = 0; i < 256; ++i)
            deafBatch_ += kRequest;
        std::vector<Peer> peers;
        for (const sockaddr_in& from : from_) {
            for (size_t i = 0; i < shape_.askers + shape_.deaf; ++i)
                peers.push_back({i < shape_.askers ? Kind::Asker : Kind::Deaf, &from, {}});
        }
        for (Peer& peer : peers)
            open(peer);
        const size_t takers = peers.size();
        bool othersOpened = false;
        std::vector<pollfd> fds;
        for (;;) {
            if (!othersOpened && std::ranges::all_of(peers, [](const Peer& p) { return p.heard; })) {
                for (const sockaddr_in& from : from_) {
                    for (size_t i = 0; i < shape_.others; ++i)
                        peers.push_back({i % 2 ? Kind::Slow : Kind::Idle, &from, {}});
                    for (size_t i = 0; i < shape_.idle; ++i)
                        peers.push_back({Kind::Idle, &from, {}});
                    for (size_t i = 0; i < shape_.askOnce; ++i)
                        peers.push_back({Kind::AskOnce, &from, {}});
                }
                for (size_t i = takers; i < peers.size(); ++i)
                    open(peers[i]);
                othersOpened = true;
            }
            if (othersOpened && !settled_)
                settled_ = std::ranges::all_of(peers, [](const Peer& p) { return p.connected; });
            fds.assign(1, {wake_.get(), POLLIN, 0});
            std::optional<Clock::time_point> wake;
            for (Peer& peer : peers) {
                if (!peer.fd)
                    open(peer);
                const bool writes = peer.connecting || peer.kind == Kind::Deaf;
                fds.push_back({peer.fd.get(), static_cast<short>(writes ? POLLOUT : POLLIN), 0});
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
                    peer.connected = peer.connected || error == 0;
                    up = error == 0 && act(peer);
                } else if (events != 0) {
                    up = peer.kind == Kind::Deaf ? act(peer) : receive(peer);
                } else if (peer.due && Clock::now() >= *peer.due) {
                    up = act(peer);
                }
                if (!up) {
                    peer.heard = true;
                    open(peer);
                }
            }
        }
    }

    const FloodShape shape_;
    std::string deafBatch_;  // requests a deaf connection sends over and over
    std::vector<sockaddr_in> from_;
    sockaddr_in to_{};
    UniqueFd wake_;
    std::atomic<bool> settled_{false};
    std::atomic<size_t> opened_{0};
    std::thread thread_;
};

}  // namespace receiver_test
