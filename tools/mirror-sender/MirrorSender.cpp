/*
 * Plays the sending side of the mirroring handshake against a receiver. discover finds a receiver
 * with Avahi by browsing the service type. runDialogue then opens a ControlConnection and sends
 * RTSP/1.0 requests in a fixed order, reading each reply and keeping its status line. Meanwhile an
 * NtpResponder thread collects the timing requests sent to the port named in the request bodies,
 * and answers them when asked to. Bodies are binary plists built by keysBody and streamBody and
 * read by parseInfo and parseStreamReply. The session key is wrapped for the public key that GET
 * /info returns, so that request comes first.
 */
#include "tools/mirror-sender/MirrorSender.h"

#include "LumacapKit/Receiver/air_plist.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mirror_sender {
namespace {

using Clock = std::chrono::steady_clock;

// How long a connect() waits for the receiver to take the connection.
constexpr timeval kConnectTimeout{10, 0};

int remainingMs(Clock::time_point deadline)
{
    // Clamped at zero so a passed deadline gives poll a time-out of 0 (return at once); a negative
    // value would make poll wait without limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string lower(std::string text)
{
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// ---- Discovery

struct Browse {
    // Empty means the first receiver of any name is taken.
    std::string wanted;
    AvahiSimplePoll* poll = nullptr;
    // Set once, by the first IPv4 address resolved; later resolutions cannot replace it, and its
    // presence ends discover's loop.
    std::optional<Endpoint> found;
};

void resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char* name,
              const char*, const char*, const char*, const AvahiAddress* address, uint16_t port, AvahiStringList*,
              AvahiLookupResultFlags, void* userdata)
{
    auto* browse = static_cast<Browse*>(userdata);
    // Only IPv4 results are kept, and only the first one.
    if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET && !browse->found) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address->data.ipv4.address, text, sizeof text);
        browse->found = Endpoint{text, port, name};
        // Quitting makes the next avahi_simple_poll_iterate return non-zero, which breaks
        // discover's loop.
        avahi_simple_poll_quit(browse->poll);
    }
    // Each resolver is freed here whatever its event, so discover keeps no handle to it.
    avahi_service_resolver_free(resolver);
}

void browsed(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
             const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata)
{
    auto* browse = static_cast<Browse*>(userdata);
    // Removals and other browser events are ignored; a name filter must match exactly.
    if (event != AVAHI_BROWSER_NEW || (!browse->wanted.empty() && browse->wanted != name))
        return;
    // The same Browse is handed on so the resolved address lands where discover waits.
    avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface, protocol, name, type, domain,
                               AVAHI_PROTO_INET, AvahiLookupFlags(0), resolved, browse);
}

}  // namespace

std::optional<Endpoint> discover(const std::string& name, std::chrono::milliseconds timeout)
{
    // Browse lives on this stack frame and the callbacks point into it. The browser is therefore
    // freed before returning, and the client and then the poll go afterwards in reverse order of
    // declaration.
    Browse browse{name};
    std::unique_ptr<AvahiSimplePoll, void (*)(AvahiSimplePoll*)> poll(avahi_simple_poll_new(), avahi_simple_poll_free);
    if (!poll)
        return std::nullopt;
    browse.poll = poll.get();
    int error = 0;
    std::unique_ptr<AvahiClient, void (*)(AvahiClient*)> client(
        avahi_client_new(avahi_simple_poll_get(poll.get()), AvahiClientFlags(0), nullptr, nullptr, &error),
        avahi_client_free);
    // Without a reachable Avahi daemon this fails and discover returns nothing; error is not
    // passed on.
    if (!client)
        return std::nullopt;
    AvahiServiceBrowser* browser =
        avahi_service_browser_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, "_airplay._tcp", nullptr,
                                  AvahiLookupFlags(0), browsed, &browse);
    if (!browser)
        return std::nullopt;
    auto deadline = Clock::now() + timeout;
    // Each iteration waits at most 100 ms, so the found flag and the deadline are rechecked often.
    // A zero timeout returns without iterating.
    while (!browse.found && remainingMs(deadline) > 0) {
        if (avahi_simple_poll_iterate(poll.get(), std::min(remainingMs(deadline), 100)) != 0)
            break;
    }
    avahi_service_browser_free(browser);
    return browse.found;
}

// ---- Control connection

std::string Reply::header(const std::string& name) const
{
    // The search starts after the status line. A name matches case-insensitively when directly
    // followed by a colon, and leading spaces are dropped from the value: "Content-Length:  12"
    // gives "12". A missing header gives an empty string.
    std::string wanted = lower(name) + ":";
    size_t start = head.find("\r\n");
    while (start != std::string::npos && start + 2 < head.size()) {
        size_t end = head.find("\r\n", start + 2);
        std::string line = head.substr(start + 2, end - start - 2);
        if (lower(line).starts_with(wanted)) {
            std::string value = line.substr(wanted.size());
            return value.substr(std::min(value.find_first_not_of(' '), value.size()));
        }
        // At the blank line's CRLF, start + 2 reaches the end of head and the loop stops.
        start = end;
    }
    return {};
}

std::optional<ControlConnection> ControlConnection::open(const std::string& host, uint16_t port,
                                                         const std::string& source)
{
    ControlConnection connection;
    // SOCK_CLOEXEC keeps the socket out of any program this process executes.
    connection.socket_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.socket_)
        return std::nullopt;
    // A blocking connect() gives up after the send time-out.
    setsockopt(connection.socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &kConnectTimeout, sizeof kConnectTimeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // An empty source leaves the local address to the kernel. An unparsable source or a failed
    // bind fails the open instead of connecting from another address.
    if (!source.empty()
        && (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1
            || bind(connection.socket_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0))
        return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton does no name lookup, so host must be dotted IPv4 text such as discover produces; a
    // host name fails here.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1
        || connect(connection.socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    return connection;
}

bool ControlConnection::sendRaw(std::span<const uint8_t> bytes) const
{
    return send_all(socket_.get(), bytes);
}

bool ControlConnection::sendRaw(std::string_view text) const
{
    return sendRaw(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool ControlConnection::sendRequest(const std::string& method, const std::string& uri,
                                    std::span<const uint8_t> plistBody, const std::vector<std::string>& extraHeaders)
{
    // CSeq is incremented before use, so the first request carries 1.
    std::string head = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n";
    for (const std::string& line : extraHeaders)
        head += line + "\r\n";
    // Content headers are added only with a body and come after the extra headers. The head and
    // body share one buffer, so a single sendRaw sends both.
    if (!plistBody.empty()) {
        head += "Content-Type: application/x-apple-binary-plist\r\nContent-Length: " + std::to_string(plistBody.size())
                + "\r\n";
    }
    head += "\r\n";
    std::vector<uint8_t> bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), plistBody.begin(), plistBody.end());
    return sendRaw(bytes);
}

std::optional<Reply> ControlConnection::readReply(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        std::string_view text(reinterpret_cast<const char*>(buffered_.data()), buffered_.size());
        size_t end = text.find("\r\n\r\n");
        if (end != std::string_view::npos) {
            Reply reply;
            reply.head = std::string(text.substr(0, end + 4));
            // A missing or unreadable Content-Length counts as 0, so the reply is only the head.
            size_t length = std::strtoul(reply.header("Content-Length").c_str(), nullptr, 10);
            if (buffered_.size() >= end + 4 + length) {
                reply.body.assign(buffered_.begin() + static_cast<ptrdiff_t>(end + 4),
                                  buffered_.begin() + static_cast<ptrdiff_t>(end + 4 + length));
                buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<ptrdiff_t>(end + 4 + length));
                return reply;
            }
        }
        pollfd descriptor{socket_.get(), POLLIN, 0};
        // A time-out, poll error, closed peer or recv error all give nullopt; bytes already
        // buffered are kept.
        if (poll(&descriptor, 1, remainingMs(deadline)) <= 0)
            return std::nullopt;
        uint8_t chunk[4096];
        ssize_t n = recv(socket_.get(), chunk, sizeof chunk, 0);
        if (n <= 0)
            return std::nullopt;
        buffered_.insert(buffered_.end(), chunk, chunk + n);
    }
}

bool ControlConnection::waitClosed(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd descriptor{socket_.get(), POLLIN, 0};
        if (poll(&descriptor, 1, remainingMs(deadline)) <= 0)
            return false;
        uint8_t chunk[4096];
        ssize_t n = recv(socket_.get(), chunk, sizeof chunk, 0);
        if (n <= 0)
            return true;
        buffered_.insert(buffered_.end(), chunk, chunk + n);
    }
}

// ---- NTP

NtpResponder::NtpResponder(bool answer) : answer_(answer)
{
    // Binding to port 0 on all addresses lets the system pick a free port, read back with
    // getsockname; if either call fails, port_ is not set.
    socket_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
        && getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
    // The thread starts last, once socket_ and port_ are in place, since run uses them.
    thread_ = std::thread([this] { run(); });
}

NtpResponder::~NtpResponder()
{
    // run sees stop_ after its current poll of up to 50 ms ends, so the join waits about that
    // long.
    stop_ = true;
    thread_.join();
}

void NtpResponder::run()
{
    while (!stop_) {
        pollfd descriptor{socket_.get(), POLLIN, 0};
        // The short poll lets the loop notice stop_ even when no packet comes.
        if (poll(&descriptor, 1, 50) <= 0)
            continue;
        uint8_t packet[512];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(socket_.get(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
            continue;
        {
            // Every datagram is stored, answered or not, along with the sender's port, under the
            // mutex shared with waitRequests and lastSourcePort.
            std::lock_guard lock(mutex_);
            requests_.emplace_back(packet, packet + n);
            lastSourcePort_ = ntohs(from.sin_port);
        }
        // Only 48-byte packets are answered, and only when answer_ is set. The reply is zero
        // except its first byte and the originate field.
        if (answer_ && n == 48) {
            uint8_t reply[48] = {0x24};          // version 4, mode 4 (server)
            memcpy(reply + 24, packet + 40, 8);  // originate = the request's transmit time
            (void)sendto(socket_.get(), reply, sizeof reply, 0, reinterpret_cast<const sockaddr*>(&from), length);
        }
    }
}

std::vector<std::vector<uint8_t>> NtpResponder::waitRequests(size_t count, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (requests_.size() >= count || Clock::now() >= deadline)
                return requests_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

uint16_t NtpResponder::lastSourcePort()
{
    std::lock_guard lock(mutex_);
    return lastSourcePort_;
}

// ---- Bodies

std::vector<uint8_t> keysBody(std::span<const uint8_t> ekey, std::span<const uint8_t> eiv, uint16_t timingPort,
                              const std::string& model)
{
    // ekey and eiv are always written as data items; timingPort and model are left out when zero
    // or empty.
    PlistPtr root(plist_new_dict());
    plist_dict_set_item(root.get(), "ekey", plist_new_data(reinterpret_cast<const char*>(ekey.data()), ekey.size()));
    plist_dict_set_item(root.get(), "eiv", plist_new_data(reinterpret_cast<const char*>(eiv.data()), eiv.size()));
    if (timingPort)
        plist_dict_set_item(root.get(), "timingPort", plist_new_uint(timingPort));
    if (!model.empty())
        plist_dict_set_item(root.get(), "model", plist_new_string(model.c_str()));
    return plist_to_binary(root.get());
}

std::vector<uint8_t> streamBody(uint32_t type, uint64_t streamConnectionId, uint16_t timingPort)
{
    PlistPtr root(plist_new_dict());
    plist_t stream = plist_new_dict();
    plist_dict_set_item(stream, "type", plist_new_uint(type));
    if (streamConnectionId)
        plist_dict_set_item(stream, "streamConnectionID", plist_new_uint(streamConnectionId));
    plist_t streams = plist_new_array();
    plist_array_append_item(streams, stream);
    plist_dict_set_item(root.get(), "streams", streams);
    if (timingPort)
        plist_dict_set_item(root.get(), "timingPort", plist_new_uint(timingPort));
    return plist_to_binary(root.get());
}

std::optional<Info> parseInfo(std::span<const uint8_t> body)
{
    // Fails unless name is present, pk is exactly the size of Info::pk and displays begins with a
    // dict. The display's width, height and maxFPS become 0 when plist_uint yields nothing.
    PlistPtr root = plist_from_binary(body);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
        return std::nullopt;
    Info info;
    auto name = plist_string(plist_dict_get_item(root.get(), "name"));
    auto pk = plist_data(plist_dict_get_item(root.get(), "pk"));
    plist_t displays = plist_dict_get_item(root.get(), "displays");
    plist_t display =
        displays && plist_get_node_type(displays) == PLIST_ARRAY ? plist_array_get_item(displays, 0) : nullptr;
    if (!name || !pk || pk->size() != info.pk.size() || !display || plist_get_node_type(display) != PLIST_DICT)
        return std::nullopt;
    info.name = *name;
    std::copy(pk->begin(), pk->end(), info.pk.begin());
    info.width = static_cast<int64_t>(plist_uint(plist_dict_get_item(display, "width")).value_or(0));
    info.height = static_cast<int64_t>(plist_uint(plist_dict_get_item(display, "height")).value_or(0));
    info.maxFps = static_cast<int64_t>(plist_uint(plist_dict_get_item(display, "maxFPS")).value_or(0));
    return info;
}

std::optional<StreamPorts> parseStreamReply(std::span<const uint8_t> body)
{
    PlistPtr root = plist_from_binary(body);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
        return std::nullopt;
    StreamPorts ports;
    // Every top-level key name is collected into ports.keys before the stream is read; each key
    // string and the iterator are freed here.
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(root.get(), &iter);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root.get(), iter, &key, &value);
        if (!key)
            break;
        ports.keys.emplace_back(key);
        free(key);
    }
    free(iter);
    plist_t streams = plist_dict_get_item(root.get(), "streams");
    plist_t stream =
        streams && plist_get_node_type(streams) == PLIST_ARRAY ? plist_array_get_item(streams, 0) : nullptr;
    if (!stream || plist_get_node_type(stream) != PLIST_DICT)
        return std::nullopt;
    // type, dataPort and controlPort come from the first stream, timingPort and eventPort from the
    // top level; any absent value is 0.
    ports.type = plist_uint(plist_dict_get_item(stream, "type")).value_or(0);
    ports.dataPort = plist_uint(plist_dict_get_item(stream, "dataPort")).value_or(0);
    ports.controlPort = plist_uint(plist_dict_get_item(stream, "controlPort")).value_or(0);
    ports.timingPort = plist_uint(plist_dict_get_item(root.get(), "timingPort")).value_or(0);
    ports.eventPort = plist_uint(plist_dict_get_item(root.get(), "eventPort")).value_or(0);
    return ports;
}

// ---- The dialogue

std::optional<DialogueResult> runDialogue(const Endpoint& receiver, const std::string& model, std::string* error)
{
    // Writes the message only when an error pointer was given, and always yields nullopt so each
    // step can return it directly.
    auto fail = [error](const std::string& what) -> std::optional<DialogueResult> {
        if (error)
            *error = what;
        return std::nullopt;
    };
    auto connection = ControlConnection::open(receiver.host, receiver.port, receiver.source);
    if (!connection)
        return fail("cannot connect to " + receiver.host + ":" + std::to_string(receiver.port));
    // Created before any request, so its port can go into the SETUP bodies; its thread lives until
    // runDialogue returns.
    NtpResponder ntp;
    DialogueResult result;
    // Every reply that is read, even a failing one, adds its status line to result, so a failed
    // run still shows how far it got.
    auto exchange = [&](const std::string& method, const std::string& uri,
                        std::span<const uint8_t> body = {}) -> std::optional<Reply> {
        if (!connection->sendRequest(method, uri, body))
            return std::nullopt;
        auto reply = connection->readReply();
        if (reply)
            result.statusLines.push_back(reply->statusLine());
        return reply;
    };
    // Only this exact status line counts; any other code or reason text fails the step.
    auto ok = [](const std::optional<Reply>& reply) { return reply && reply->statusLine() == "RTSP/1.0 200 OK"; };

    auto info = exchange("GET", "/info");
    if (!ok(info))
        return fail("GET /info failed");
    auto parsed = parseInfo(info->body);
    if (!parsed)
        return fail("GET /info body unreadable");
    result.info = *parsed;

    // A fresh session key is wrapped with a new ephemeral private key for the pk that GET /info
    // returned.
    if (RAND_bytes(result.sessionKey.data(), static_cast<int>(result.sessionKey.size())) != 1)
        return fail("no random session key");
    std::array<uint8_t, 16> eiv{};
    RAND_bytes(eiv.data(), static_cast<int>(eiv.size()));
    auto ephemeral = air_generate_private_key();
    auto ekey = ephemeral ? ekey_wrap(result.info.pk, result.sessionKey, *ephemeral) : std::nullopt;
    if (!ekey)
        return fail("cannot wrap the session key");
    if (!ok(exchange("SETUP", "rtsp://" + receiver.host + "/1", keysBody(*ekey, eiv, ntp.port(), model))))
        return fail("SETUP with the session key failed");

    uint64_t connectionId = 0;
    // Setting the low bit keeps the ID non-zero; streamBody would otherwise leave the ID out.
    RAND_bytes(reinterpret_cast<uint8_t*>(&connectionId), sizeof connectionId);
    auto mirror = exchange("SETUP", "rtsp://" + receiver.host + "/1", streamBody(110, connectionId | 1, ntp.port()));
    auto mirrorPorts = ok(mirror) ? parseStreamReply(mirror->body) : std::nullopt;
    if (!mirrorPorts)
        return fail("SETUP of the mirrored video failed");
    result.mirror = *mirrorPorts;
    // The second stream SETUP sends no connection ID.
    auto sound = exchange("SETUP", "rtsp://" + receiver.host + "/1", streamBody(96, 0, ntp.port()));
    auto soundPorts = ok(sound) ? parseStreamReply(sound->body) : std::nullopt;
    if (!soundPorts)
        return fail("SETUP of the mirrored sound failed");
    result.sound = *soundPorts;

    // Sent in this order with no body; the first one that fails ends the dialogue.
    for (const char* method : {"RECORD", "GET_PARAMETER", "SET_PARAMETER", "OPTIONS"}) {
        if (!ok(exchange(method, "rtsp://" + receiver.host + "/1")))
            return fail(std::string(method) + " failed");
    }
    // Waits up to 5 s for at least one timing request. The stored count is whatever arrived by
    // then, and zero does not fail the dialogue.
    result.ntpRequests = ntp.waitRequests(1, std::chrono::seconds(5)).size();
    // The streams are torn down in the reverse order of their SETUPs, each by its type alone. The
    // || stops at the first failure, so the second TEARDOWN is not sent.
    if (!ok(exchange("TEARDOWN", "rtsp://" + receiver.host + "/1", streamBody(96, 0, 0)))
        || !ok(exchange("TEARDOWN", "rtsp://" + receiver.host + "/1", streamBody(110, 0, 0))))
        return fail("TEARDOWN failed");
    return result;
}

}  // namespace mirror_sender
