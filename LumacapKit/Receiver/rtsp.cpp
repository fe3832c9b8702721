#include "LumacapKit/Receiver/rtsp.h"

#include "LumacapKit/Receiver/air_handle.h"
#include "LumacapKit/Receiver/air_log.h"
#include "LumacapKit/Receiver/air_plist.h"
#include "LumacapKit/Receiver/airplay.h"
#include "LumacapKit/Receiver/airtunes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// ---- Framing and parsing

constexpr std::string_view kBinaryPlistType = "application/x-apple-binary-plist";

std::string_view asText(std::span<const uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
           });
}

std::string_view trimLeft(std::string_view text, std::string_view blanks = " \t")
{
    size_t start = text.find_first_not_of(blanks);
    return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

std::string_view withoutCr(std::string_view line)
{
    return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

// Empty lines (CR LF or LF) before a request, which a sender may leave after the one before.
size_t leadingEmptyLines(std::string_view text)
{
    size_t at = 0;
    for (;;) {
        if (text.substr(at).starts_with("\r\n"))
            at += 2;
        else if (text.substr(at).starts_with('\n'))
            at += 1;
        else
            return at;
    }
}

// The header lines of a request: line 0 is the request line; the block ends at the first later
// line that is empty (CR LF, or LF alone). A line that merely begins with CR is a header line.
struct HeaderBlock {
    std::vector<std::string_view> lines;  // header lines, without their LF
    bool complete = false;
    bool hasBody = false;  // ended by CR LF (an LF alone: no body)
    size_t bodyStart = 0;
};

HeaderBlock scanHeaderBlock(std::string_view text)
{
    HeaderBlock block;
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos)
        return block;
    size_t start = lf + 1;
    while (start < text.size()) {
        lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            block.lines.push_back(text.substr(start));  // an unfinished line of a partial request
            return block;
        }
        std::string_view line = text.substr(start, lf - start);
        if (line.empty() || line == "\r") {
            block.complete = true;
            block.hasBody = !line.empty();
            block.bodyStart = lf + 1;
            return block;
        }
        block.lines.push_back(line);
        start = lf + 1;
    }
    return block;
}

// A decimal value after the header name; nullopt unless the whole value is a number.
std::optional<int64_t> strictNumber(std::string_view value)
{
    value = withoutCr(trimLeft(value));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    int64_t number = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || error != std::errc() || end != value.data() + value.size())
        return std::nullopt;
    return number;
}

constexpr std::string_view kContentLength = "Content-Length:";
constexpr std::string_view kCSeq = "CSeq:";
constexpr std::string_view kContentType = "Content-Type:";

// The Content-Length of the block; `bad` when a value is not a number, is negative, or differs
// from an earlier one (the body's end would be in doubt).
std::optional<int64_t> contentLengthOf(const HeaderBlock& block, bool& bad)
{
    std::optional<int64_t> length;
    bad = false;
    for (std::string_view line : block.lines) {
        if (!startsWithNoCase(line, kContentLength))
            continue;
        std::optional<int64_t> value = strictNumber(line.substr(kContentLength.size()));
        if (!value || *value < 0 || (length && *length != *value))
            bad = true;
        length = value;
    }
    return bad ? std::nullopt : length;
}

// Reads the keys of a binary property list body that the session uses.
void readPlistBody(RtspRequest& request, std::span<const uint8_t> bytes)
{
    PlistPtr root = plist_from_binary(bytes);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
        request.malformed = true;
        return;
    }
    plist_t dict = root.get();
    plist_t ekey = plist_dict_get_item(dict, "ekey");
    plist_t eiv = plist_dict_get_item(dict, "eiv");
    if (ekey) {
        auto data = plist_data(ekey);
        if (!data || data->size() != request.ekey.size())
            request.malformed = true;
        else
            std::copy(data->begin(), data->end(), request.ekey.begin());
        if (data)
            OPENSSL_cleanse(data->data(), data->size());
    }
    if (eiv) {
        auto data = plist_data(eiv);
        if (!data || data->size() != request.aesiv.size())
            request.malformed = true;
        else
            std::copy(data->begin(), data->end(), request.aesiv.begin());
        if (data)
            OPENSSL_cleanse(data->data(), data->size());
    }
    request.hasKeys = ekey && eiv && !request.malformed;
    if (plist_t node = plist_dict_get_item(dict, "timingPort")) {
        auto port = plist_uint(node);
        if (!port || *port > UINT16_MAX)
            request.malformed = true;
        else
            request.timingPort = static_cast<uint32_t>(*port);
    }
    if (plist_t streams = plist_dict_get_item(dict, "streams")) {
        if (plist_get_node_type(streams) != PLIST_ARRAY) {
            request.malformed = true;
        } else if (plist_t first = plist_array_get_item(streams, 0)) {
            plist_t type = plist_get_node_type(first) == PLIST_DICT ? plist_dict_get_item(first, "type") : nullptr;
            plist_t id = type ? plist_dict_get_item(first, "streamConnectionID") : nullptr;
            auto typeValue = plist_uint(type);
            if (!typeValue || *typeValue > UINT32_MAX || (id && !plist_uint(id)))
                request.malformed = true;
            else {
                request.streamType = static_cast<uint32_t>(*typeValue);
                request.streamConnectionId = id ? *plist_uint(id) : 0;
            }
        }
    }
    if (plist_t model = plist_dict_get_item(dict, "model")) {
        request.model = plist_string(model);
        if (!request.model)
            request.malformed = true;
    }
}

}  // namespace

RtspFrame rtsp_frame(std::span<const uint8_t> buffered)
{
    std::string_view text = asText(buffered);
    const size_t start = leadingEmptyLines(text);
    text.remove_prefix(start);
    HeaderBlock block = scanHeaderBlock(text);
    if (!block.complete)
        return {text.size() > kRtspMaxRequest ? RtspFrame::Kind::TooLarge : RtspFrame::Kind::Incomplete, start, 0};
    if (block.bodyStart > kRtspMaxRequest)
        return {RtspFrame::Kind::TooLarge, start, block.bodyStart};
    bool bad = false;
    std::optional<int64_t> length = contentLengthOf(block, bad);
    if (bad)
        return {RtspFrame::Kind::BadLength, start, block.bodyStart};
    if (!length)
        return {RtspFrame::Kind::Complete, start, block.bodyStart};
    if (*length > static_cast<int64_t>(kRtspMaxRequest - block.bodyStart))
        return {RtspFrame::Kind::TooLarge, start, block.bodyStart};
    size_t total = block.bodyStart + static_cast<size_t>(*length);
    if (text.size() < total)
        return {RtspFrame::Kind::Incomplete, start, 0};
    return {RtspFrame::Kind::Complete, start, total};
}

std::unique_ptr<RtspRequest> parse_plist(std::span<const uint8_t> bytes)
{
    auto request = std::make_unique<RtspRequest>();
    std::string_view text = asText(bytes);
    text.remove_prefix(leadingEmptyLines(text));
    bytes = bytes.subspan(bytes.size() - text.size());

    std::string_view requestLine = withoutCr(text.substr(0, text.find('\n')));
    size_t blank = requestLine.find(' ');
    std::string_view method = requestLine.substr(0, blank);
    std::string_view uri;
    if (blank != std::string_view::npos) {
        uri = requestLine.substr(blank + 1);
        uri = uri.substr(0, uri.find(' '));
    }
    if (method.size() > kRtspMaxMethod || uri.size() > kRtspMaxUri)
        request->malformed = true;
    request->method = method.substr(0, kRtspMaxMethod);
    request->uri = uri.substr(0, kRtspMaxUri);

    HeaderBlock block = scanHeaderBlock(text);
    bool badLength = false;
    std::optional<int64_t> length = contentLengthOf(block, badLength);
    if (badLength || (length && *length > static_cast<int64_t>(kRtspMaxRequest)))
        request->malformed = true;
    else if (length)
        request->contentLength = static_cast<int32_t>(*length);
    for (std::string_view line : block.lines) {
        if (startsWithNoCase(line, kCSeq)) {
            std::string_view value = trimLeft(line.substr(kCSeq.size()));
            int64_t cseq = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), cseq);
            if (error == std::errc::result_out_of_range || cseq < INT32_MIN || cseq > INT32_MAX)
                request->malformed = true;
            else if (error == std::errc() && end != value.data())
                request->cseq = static_cast<int32_t>(cseq);
        } else if (startsWithNoCase(line, kContentType)) {
            std::string_view value = withoutCr(trimLeft(line.substr(kContentType.size()), " \t\r\n"));
            request->contentType = value.substr(0, kRtspMaxContentType);
        }
    }

    if (block.complete && block.hasBody) {
        size_t available = bytes.size() - block.bodyStart;
        size_t bodyLength = std::min(available, static_cast<size_t>(request->contentLength));
        request->body.assign(bytes.begin() + block.bodyStart, bytes.begin() + block.bodyStart + bodyLength);
    }
    if (!request->malformed && request->contentType.starts_with(kBinaryPlistType) && request->contentLength >= 1) {
        if (request->body.size() < static_cast<size_t>(request->contentLength))
            request->malformed = true;  // the body never arrived
        else
            readPlistBody(*request, request->body);
    }
    return request;
}

// ---- The session

namespace {

constexpr std::string_view kStatusOk = "RTSP/1.0 200 OK";
constexpr std::string_view kStatusBadRequest = "RTSP/1.0 400 Bad Request";
constexpr std::string_view kStatusServerError = "RTSP/1.0 500 Internal Server Error";
constexpr std::string_view kServerLine = "Server: AirTunes/211.3";
constexpr std::string_view kParameterBody = "volume: 0.000000\r\n";
constexpr std::string_view kPublicLine =
    "Public: ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, SET_PARAMETER, POST, GET";
// A connection has this long to complete a request, and before its session is set up, to begin
// the next one; then it is closed.
constexpr auto kRequestTime = std::chrono::seconds(5);
// A reply to the session's connection that cannot be sent for this long closes it (the peer does
// not read).
constexpr timeval kSendTimeout{5, 0};
// Connections served at once before a session is set up; when they are all taken, a newcomer
// makes room (see makeRoom).
constexpr size_t kMaxWaitingConnections = 8;
// Of those, the most one address may have: a further one from there is closed at once, so that
// one address flooding the port leaves places for a phone elsewhere.
constexpr size_t kMaxWaitingPerAddress = kMaxWaitingConnections / 2;
// Connections taken lately whose addresses are remembered, to tell an address that keeps
// connecting from a phone that came once.
constexpr size_t kRecentConnections = 256;
// Connections taken off the listen queue in one round, so that a flood cannot keep the
// connections already taken waiting.
constexpr size_t kAcceptsPerRound = 64;
// Accepting pauses this long when the process is out of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Fixed identifiers of GET /info.
constexpr const char* kInfoPi = "acd10e85-a78e-443b-bcca-451411253610";
constexpr const char* kInfoDisplayUuid = "f5ffa1e8-22f4-4e97-aecf-56dbce112a94";
constexpr const char* kInfoDeviceId = "44:36:59:71:6C:3D";
constexpr const char* kModel = "AppleTV3,1";
constexpr uint64_t kInfoFeatures = 130367356919ULL;

constexpr uint32_t kSoundStreamType = 96;
constexpr uint32_t kMirrorStreamType = 110;

// The display offered to the two large tablet models instead of 854 × 480.
constexpr const char* kTabletModels[] = {"iPad6,7", "iPad6,8"};

enum class RtspAction { Setup, Info, GetParameter, Record, SetParameter, Feedback, Flush, Teardown, Options };

struct RtspRow {
    std::string_view method;
    std::string_view uri;  // empty: any
    RtspAction action;
};

// Tried in order; the first row whose method (and URI, where named) begins the request's answers.
constexpr RtspRow kRtspRows[] = {
    {"SETUP", {}, RtspAction::Setup},
    {"GET", "/info", RtspAction::Info},
    {"GET_PARAMETER", {}, RtspAction::GetParameter},
    {"RECORD", {}, RtspAction::Record},
    {"SET_PARAMETER", {}, RtspAction::SetParameter},
    {"POST", "/feedback", RtspAction::Feedback},
    {"FLUSH", {}, RtspAction::Flush},
    {"TEARDOWN", {}, RtspAction::Teardown},
    {"OPTIONS", {}, RtspAction::Options},
};

std::string line(const char* format, auto... values)
{
    char text[256];
    snprintf(text, sizeof text, format, values...);
    return std::string(text) + "\r\n";
}

std::string lineOf(std::string_view text)
{
    return std::string(text) + "\r\n";
}

using Clock = std::chrono::steady_clock;

// One accepted control connection, registered with the handle while it is open.
class ServedConnection {
public:
    ServedConnection(Air* air, int fd, uint32_t peerAddress)
        : peerAddress(peerAddress), deadline(Clock::now() + kRequestTime), air_(air), fd_(fd)
    {
        std::lock_guard lock(air_->connectionsMutex);
        air_->connectionFds.push_back(fd_);
    }
    ~ServedConnection()
    {
        {
            std::lock_guard lock(air_->connectionsMutex);
            std::erase(air_->connectionFds, fd_);
        }
        close(fd_);
    }
    ServedConnection(const ServedConnection&) = delete;
    ServedConnection& operator=(const ServedConnection&) = delete;

    [[nodiscard]] int fd() const { return fd_; }

    const uint32_t peerAddress;    // network byte order
    std::vector<uint8_t> pending;  // received bytes of requests not yet answered
    // When the request under way (or, before set-up, the next one) must be complete.
    std::optional<Clock::time_point> deadline;
    bool setUp = false;    // a SETUP here carried a session key that unwraps: this connection is the session
    bool closing = false;  // done with: the peer left, a reply failed, or the framing was lost

private:
    Air* air_;
    int fd_;
};

void sendReply(ServedConnection& connection, std::string_view status, const std::string& headerLines,
               std::span<const uint8_t> body = {})
{
    std::string head = lineOf(status) + lineOf(kServerLine) + headerLines + "\r\n";
    std::vector<uint8_t> bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    // Until it holds the session a connection may be anyone's: one that leaves no room for its
    // reply is closed, instead of keeping every other connection waiting for kSendTimeout.
    if (!send_all(connection.fd(), bytes, connection.setUp ? 0 : MSG_DONTWAIT))
        connection.closing = true;
}

void sendBadRequest(ServedConnection& connection, int32_t cseq)
{
    sendReply(connection, kStatusBadRequest, line("CSeq: %d", cseq));
}

// The header lines of SETUP and GET /info, and their body.
void sendPlistReply(ServedConnection& connection, const RtspRequest& request, std::span<const uint8_t> body)
{
    sendReply(connection, kStatusOk,
              lineOf("Audio-Jack-Status: connected") + lineOf("Content-Type: application/x-apple-binary-plist")
                  + line("Content-Length: %d", static_cast<int>(body.size())) + line("CSeq: %d", request.cseq),
              body);
}

void dictSet(plist_t dict, const char* key, plist_t value)
{
    plist_dict_set_item(dict, key, value);
}

plist_t arrayOf(plist_t item)
{
    plist_t array = plist_new_array();
    plist_array_append_item(array, item);
    return array;
}

void applyTabletRule(Air* air)
{
    if (!air->senderModel || air->width.load() != 854 || air->height.load() != 480)
        return;
    for (const char* model : kTabletModels) {
        if (air->senderModel->compare(0, strlen(model), model) == 0) {
            air->width = 960;
            air->height = 640;
            return;
        }
    }
}

std::vector<uint8_t> infoBody(Air* air)
{
    applyTabletRule(air);
    int32_t width = air->width.load();
    int32_t height = air->height.load();
    PlistPtr root(plist_new_dict());
    plist_t info = root.get();
    dictSet(info, "name", plist_new_string(air->name.c_str()));
    dictSet(info, "vv", plist_new_uint(2));
    dictSet(info, "statusFlags", plist_new_uint(68));
    dictSet(info, "keepAliveLowPower", plist_new_uint(1));
    dictSet(info, "keepAliveSendStatsAsBody", plist_new_uint(1));
    dictSet(info, "pi", plist_new_string(kInfoPi));
    dictSet(info, "sourceVersion", plist_new_string("220.68"));
    dictSet(info, "deviceID", plist_new_string(kInfoDeviceId));
    dictSet(info, "macAddress", plist_new_string(kInfoDeviceId));
    dictSet(info, "model", plist_new_string(kModel));

    plist_t format = plist_new_dict();
    dictSet(format, "audioInputFormats", plist_new_uint(16777216));
    dictSet(format, "audioOutputFormats", plist_new_uint(16777216));
    dictSet(format, "type", plist_new_uint(kSoundStreamType));
    dictSet(info, "audioFormats", arrayOf(format));

    plist_t latency = plist_new_dict();
    dictSet(latency, "type", plist_new_uint(kSoundStreamType));
    dictSet(latency, "inputLatencyMicros", plist_new_uint(3));
    dictSet(latency, "audioType", plist_new_string("default"));
    dictSet(latency, "outputLatencyMicros", plist_new_uint(79));
    dictSet(info, "audioLatencies", arrayOf(latency));

    dictSet(info, "features", plist_new_uint(kInfoFeatures));

    plist_t display = plist_new_dict();
    dictSet(display, "height", plist_new_uint(static_cast<uint64_t>(height)));
    dictSet(display, "width", plist_new_uint(static_cast<uint64_t>(width)));
    dictSet(display, "rotation", plist_new_bool(1));
    dictSet(display, "widthPhysical", plist_new_uint(0));
    dictSet(display, "heightPhysical", plist_new_uint(0));
    dictSet(display, "widthPixels", plist_new_uint(static_cast<uint64_t>(width)));
    dictSet(display, "heightPixels", plist_new_uint(static_cast<uint64_t>(height)));
    dictSet(display, "refreshRate", plist_new_real(0.016667));
    dictSet(display, "maxFPS", plist_new_uint(static_cast<uint64_t>(air->maxFps)));
    dictSet(display, "features", plist_new_uint(14));
    dictSet(display, "overscanned", plist_new_bool(0));
    dictSet(display, "uuid", plist_new_string(kInfoDisplayUuid));
    dictSet(info, "displays", arrayOf(display));

    dictSet(info, "pk", plist_new_data(reinterpret_cast<const char*>(air->publicKey.data()), air->publicKey.size()));
    return plist_to_binary(info);
}

// Starts the time-synchronisation client once per session; its socket talks to the control peer.
void startTimingClient(Air* air, uint16_t senderPort)
{
    if (air->timingThread.joinable())
        return;
    uint16_t port = 0;
    UniqueFd socket(open_port(&port, true));
    if (!socket) {
        air_log("timing client not started: no port");
        return;
    }
    air->senderTimingPort = senderPort;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(senderPort);
    peer.sin_addr.s_addr = air->peerAddress;
    if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0)
        air_log("timing client connect failed %d", errno);
    air->ownTimingPort = port;
    air->timingSocket.adopt(socket.release());
    air->timingThread = std::thread(air_timing_client, air);
}

// Detaches a stream server from the handle and quiesces it; readers that still hold it keep
// its memory until they let go.
template <typename Server>
void detachAndStop(Air* air, std::shared_ptr<Server>& slot, void (*stop)(Server&))
{
    std::shared_ptr<Server> server;
    {
        std::lock_guard lock(air->streamsMutex);
        server = std::move(slot);
    }
    if (server)
        stop(*server);
}

void stopSoundStream(Air* air)
{
    detachAndStop(air, air->soundStream, airtunes_stop);
}

void stopMirrorStream(Air* air)
{
    detachAndStop(air, air->mirrorStream, airplay_stop);
    air->events->notify();
}

// A TEARDOWN or a replacing SETUP: what the sender sent before it is still taken in, for whoever
// holds the stream (the server stops when its last holder lets go).
void finishMirrorStream(Air* air)
{
    detachAndStop(air, air->mirrorStream, airplay_finish);
    air->events->notify();
}

// The stream servers are created here; the reply describes their ports. Null when the server
// cannot start (logged).
PlistPtr startStream(Air* air, const RtspRequest& request)
{
    PlistPtr dict(plist_new_dict());
    plist_t stream = dict.get();
    dictSet(stream, "type", plist_new_uint(request.streamType));
    if (request.streamType == kSoundStreamType) {
        stopSoundStream(air);
        std::shared_ptr<AirTunesServer> server = airtunes_start(air->soundMode);
        if (!server) {
            air_log("failed to start airtunes");
            return nullptr;
        }
        airtunes_set_keys(*server, *air->sessionKey, air->soundIv);
        airtunes_set_peer(*server, air->peerAddress);
        dictSet(stream, "dataPort", plist_new_uint(server->dataPort));
        dictSet(stream, "controlPort", plist_new_uint(server->controlPort));
        std::lock_guard lock(air->streamsMutex);
        air->soundStream = std::move(server);
    } else {
        finishMirrorStream(air);
        std::shared_ptr<AirPlayServer> server = airplay_start(air->decodeFlag, air->peerAddress, air->events);
        if (!server) {
            air_log("failed to start airplay");
            return nullptr;
        }
        airplay_set_session_key(*server, *air->sessionKey, request.streamConnectionId);
        dictSet(stream, "dataPort", plist_new_uint(server->dataPort));
        {
            std::lock_guard lock(air->streamsMutex);
            airplay_hold_for_taker(*server, air->holdMirrorStreams);
            if (air->events->queue(server) == AirEvents::Queued::full)
                air_log("airplay stream set up while %zu wait for the watcher: it is not told",
                        AirEvents::kMaxQueuedStreams);
            air->mirrorStream = std::move(server);
        }
        air->events->notify();
    }
    return dict;
}

// True when the connection holds the session after this SETUP: it, or an earlier one on the same
// connection, carried a session key that unwraps. A SETUP without one is answered as before, but
// points nothing of the session (the timing client, the sender model) at a peer that may be anyone.
bool answerSetup(Air* air, ServedConnection& connection, const RtspRequest& request)
{
    bool streamType = request.streamType == kSoundStreamType || request.streamType == kMirrorStreamType;
    std::optional<AirSessionKey> key;
    if (request.hasKeys) {
        key = ekey_unwrap(air->privateKey, request.ekey);
        if (!key) {
            air_log("setup refused: the session key cannot be unwrapped");
            sendBadRequest(connection, request.cseq);
            return false;
        }
    }
    if (streamType && !key && !air->sessionKey) {
        air_log("setup refused: stream type %u before a session key", request.streamType);
        sendBadRequest(connection, request.cseq);
        return false;
    }
    if (key) {
        air->sessionKey = key;
        air->soundIv = request.aesiv;
        OPENSSL_cleanse(key->data(), key->size());
    }
    const bool holdsSession = connection.setUp || key;
    if (request.timingPort != 0 && holdsSession)
        startTimingClient(air, static_cast<uint16_t>(request.timingPort));

    std::vector<uint8_t> body;
    if (streamType) {
        PlistPtr stream = startStream(air, request);
        if (!stream) {
            sendReply(connection, kStatusServerError, line("CSeq: %d", request.cseq));
            return false;
        }
        PlistPtr reply(plist_new_dict());
        dictSet(reply.get(), "streams", arrayOf(stream.release()));
        if (request.timingPort != 0) {
            dictSet(reply.get(), "timingPort", plist_new_uint(air->ownTimingPort));
            dictSet(reply.get(), "eventPort", plist_new_uint(air->controlPort.load()));
        }
        body = plist_to_binary(reply.get());
    } else {
        air_log("invalid stream type to setup %d", static_cast<int>(request.streamType));
    }
    sendPlistReply(connection, request, body);
    if (holdsSession)
        air->senderModel = request.model;
    return holdsSession;
}

// Answers one request; true when the connection holds the session after it.
bool answer(Air* air, ServedConnection& connection, const RtspRequest& request)
{
    if (request.malformed) {
        sendBadRequest(connection, request.cseq);
        return false;
    }
    const RtspRow* row = nullptr;
    for (const RtspRow& candidate : kRtspRows) {
        if (request.method.starts_with(candidate.method)
            && (candidate.uri.empty() || request.uri.starts_with(candidate.uri))) {
            row = &candidate;
            break;
        }
    }
    if (!row)
        return false;  // no reply; the session goes on
    std::string cseq = line("CSeq: %d", request.cseq);
    switch (row->action) {
    case RtspAction::Setup: return answerSetup(air, connection, request);
    case RtspAction::Info: sendPlistReply(connection, request, infoBody(air)); break;
    case RtspAction::GetParameter:
        sendReply(connection, kStatusOk,
                  lineOf("Content-Type: text/parameters") + line("Content-Length: %zd", kParameterBody.size()) + cseq,
                  std::span(reinterpret_cast<const uint8_t*>(kParameterBody.data()), kParameterBody.size()));
        break;
    case RtspAction::Record: sendReply(connection, kStatusOk, lineOf("Audio-Latency:3750") + cseq); break;
    case RtspAction::Feedback:
        sendReply(connection, kStatusOk,
                  lineOf("Audio-Jack-Status: connected") + lineOf("Content-Type: application/x-apple-binary-plist")
                      + lineOf("Content-Length: 0") + cseq);
        break;
    case RtspAction::Teardown:
        if (request.streamType == kSoundStreamType)
            stopSoundStream(air);
        else if (request.streamType == kMirrorStreamType)
            finishMirrorStream(air);
        sendReply(connection, kStatusOk, cseq);
        break;
    case RtspAction::Options: sendReply(connection, kStatusOk, cseq + lineOf(kPublicLine)); break;
    case RtspAction::SetParameter:
    case RtspAction::Flush: sendReply(connection, kStatusOk, cseq); break;
    }
    return false;
}

// A request that cannot be finished: answered 400 with the CSeq it got as far as, and the
// connection closes, since where the next request would begin is unknown.
void refuseAndClose(ServedConnection& connection, std::span<const uint8_t> request)
{
    sendBadRequest(connection, parse_plist(request)->cseq);
    connection.closing = true;
}

// Answers every whole request that `connection` has sent.
void answerPending(Air* air, ServedConnection& connection)
{
    bool answered = false;
    while (!connection.closing && air->running()) {
        RtspFrame frame = rtsp_frame(connection.pending);
        connection.pending.erase(connection.pending.begin(),
                                 connection.pending.begin() + static_cast<ptrdiff_t>(frame.start));
        if (frame.kind == RtspFrame::Kind::Incomplete)
            break;
        if (frame.kind != RtspFrame::Kind::Complete) {
            if (frame.kind == RtspFrame::Kind::TooLarge)
                air_log("air_serve request over %zu bytes, connection closed", kRtspMaxRequest);
            else
                air_log("air_serve request with a bad Content-Length, connection closed");
            refuseAndClose(
                connection,
                std::span(connection.pending).first(frame.length ? frame.length : connection.pending.size()));
            return;
        }
        auto request = parse_plist(std::span(connection.pending).first(frame.length));
        air->peerAddress = connection.peerAddress;
        if (answer(air, connection, *request))
            connection.setUp = true;
        OPENSSL_cleanse(request->ekey.data(), request->ekey.size());
        OPENSSL_cleanse(request->aesiv.data(), request->aesiv.size());
        connection.pending.erase(connection.pending.begin(),
                                 connection.pending.begin() + static_cast<ptrdiff_t>(frame.length));
        answered = true;
    }
    // The clock runs from the request's first byte; an idle session has no limit.
    if (answered)
        connection.deadline.reset();
    if (!connection.deadline && (!connection.pending.empty() || !connection.setUp))
        connection.deadline = Clock::now() + kRequestTime;
}

// Reads what `connection` sent and answers it.
void receive(Air* air, ServedConnection& connection, std::vector<uint8_t>& chunk)
{
    ssize_t n = recv(connection.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        if (n == 0 && !connection.pending.empty() && air->running())
            refuseAndClose(connection, connection.pending);
        connection.closing = true;
        return;
    }
    if (connection.pending.empty() && connection.setUp)
        connection.deadline = Clock::now() + kRequestTime;
    connection.pending.insert(connection.pending.end(), chunk.begin(), chunk.begin() + n);
    answerPending(air, connection);
}

// Logs connections closed as a flood's: the first at once, then how many more at most once every
// kRequestTime, so that a flood does not flood the log.
class FloodLog {
public:
    enum class Why { Share, Room };
    explicit FloodLog(Why why) : why_(why) {}

    void closed(uint32_t address)
    {
        ++unlogged_;
        const Clock::time_point now = Clock::now();
        if (lastLogged_ && now - *lastLogged_ < kRequestTime)
            return;
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &address, text, sizeof text);
        if (why_ == Why::Share)
            air_log("air_serve refused %zu connection(s) from an address that had %zu waiting, the last from %s",
                    unlogged_, kMaxWaitingPerAddress, text);
        else
            air_log("air_serve closed %zu connection(s) to make room among the %zu waiting, the last from %s",
                    unlogged_, kMaxWaitingConnections, text);
        unlogged_ = 0;
        lastLogged_ = now;
    }

private:
    const Why why_;
    std::optional<Clock::time_point> lastLogged_;
    size_t unlogged_ = 0;
};

// The addresses of the last kRecentConnections connections taken, refused ones too.
class RecentAddresses {
public:
    void add(uint32_t address)
    {
        addresses_[next_ % addresses_.size()] = address;
        ++next_;
    }
    [[nodiscard]] size_t count(uint32_t address) const
    {
        const auto end = addresses_.begin() + static_cast<ptrdiff_t>(std::min(next_, addresses_.size()));
        return static_cast<size_t>(std::count(addresses_.begin(), end, address));
    }

private:
    std::array<uint32_t, kRecentConnections> addresses_{};
    size_t next_ = 0;
};

struct FloodGuard {
    FloodLog refusals{FloodLog::Why::Share};
    FloodLog evictions{FloodLog::Why::Room};
    RecentAddresses recent;
};

// How many of `connections` came from `address`.
size_t placesOf(const std::vector<std::unique_ptr<ServedConnection>>& connections, uint32_t address)
{
    return static_cast<size_t>(
        std::ranges::count_if(connections, [address](const auto& c) { return c->peerAddress == address; }));
}

// Every place is taken and a newcomer is the last of `connections`: one of them, the newcomer too,
// is closed. It is one of the address that holds the most places, then that has connected the most
// of late, and of those the one that has waited longest (the first, as they are in the order they
// were taken). A phone holds one place and connects once, so it goes last: a flood from addresses
// that keep connecting, however fast it comes back, makes room among its own connections.
void makeRoom(std::vector<std::unique_ptr<ServedConnection>>& connections, FloodGuard& guard)
{
    auto victim = std::ranges::max_element(connections, {}, [&](const auto& c) {
        return std::pair(placesOf(connections, c->peerAddress), guard.recent.count(c->peerAddress));
    });
    guard.evictions.closed((*victim)->peerAddress);
    connections.erase(victim);
}

enum class Accepted {
    Some,     // a connection was taken or refused: another may wait
    None,     // none waits, or accepting pauses
    Finished  // the listening socket is done with
};

// Takes a waiting connection off the listening socket, unless its address has its share.
Accepted acceptOne(Air* air, std::vector<std::unique_ptr<ServedConnection>>& connections,
                   std::optional<Clock::time_point>& acceptPausedUntil, FloodGuard& guard)
{
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    int fd = accept4(air->listenSocket.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        case EAGAIN: return Accepted::None;
        case EINTR:
        case ECONNABORTED:
        case EPROTO: return Accepted::Some;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            air_log("air_serve accept failed %d, accepting pauses", errno);
            acceptPausedUntil = Clock::now() + kAcceptPause;
            return Accepted::None;
        default:
            if (air->running())
                air_log("air_serve accept failed %d", errno);
            return Accepted::Finished;
        }
    }
    const uint32_t address = peer.sin_addr.s_addr;
    guard.recent.add(address);
    if (placesOf(connections, address) >= kMaxWaitingPerAddress) {
        UniqueFd refused(fd);
        guard.refusals.closed(address);
        return Accepted::Some;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
    connections.push_back(std::make_unique<ServedConnection>(air, fd, address));
    if (connections.size() > kMaxWaitingConnections)
        makeRoom(connections, guard);
    return Accepted::Some;
}

// Serves control connections until one of them has set up a session and that one ends, or the
// handle stops. Before a session is set up, every connection is served (a phone that only asks
// GET /info, or a stray peer, ends nothing), up to kMaxWaitingConnections at once and
// kMaxWaitingPerAddress from one address, a newcomer making room when all are taken; afterwards
// only the session's, which nothing that comes later closes.
void serveConnections(Air* air)
{
    std::vector<std::unique_ptr<ServedConnection>> connections;
    std::optional<Clock::time_point> acceptPausedUntil;
    FloodGuard guard;
    std::vector<uint8_t> chunk(8192);
    std::vector<pollfd> fds;
    bool listening = true;
    while (air->running()) {
        const bool setUp = connections.size() == 1 && connections[0]->setUp;
        if (acceptPausedUntil && Clock::now() >= *acceptPausedUntil)
            acceptPausedUntil.reset();
        const bool accepting = listening && !setUp && !acceptPausedUntil;
        fds.clear();
        if (accepting)
            fds.push_back({air->listenSocket.get(), POLLIN, 0});
        std::optional<Clock::time_point> wake = acceptPausedUntil;
        for (const auto& connection : connections) {
            fds.push_back({connection->fd(), POLLIN, 0});
            if (connection->deadline && (!wake || *connection->deadline < *wake))
                wake = connection->deadline;
        }
        if (!listening && connections.empty())
            break;  // nothing can come any more
        int timeout = -1;
        if (wake)
            timeout = static_cast<int>(
                std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count()));
        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            air_log("air_serve poll failed %d", errno);
            break;
        }
        if (!air->running())
            break;

        const size_t first = accepting ? 1 : 0;
        for (size_t i = 0; i < connections.size(); ++i) {
            ServedConnection& connection = *connections[i];
            if (fds[first + i].revents != 0)
                receive(air, connection, chunk);
            if (!connection.closing && connection.deadline && Clock::now() >= *connection.deadline) {
                air_log("air_serve no whole request in %lld s, connection closed",
                        static_cast<long long>(kRequestTime.count()));
                if (!connection.pending.empty())
                    refuseAndClose(connection, connection.pending);
                connection.closing = true;
            }
            if (connection.setUp)
                break;  // the session is this connection's: the others are not answered
        }
        auto session = std::ranges::find_if(connections, [](const auto& c) { return c->setUp; });
        if (session != connections.end()) {
            if ((*session)->closing)
                break;  // the session has ended
            if (connections.size() > 1) {
                std::unique_ptr<ServedConnection> kept = std::move(*session);
                connections.clear();
                connections.push_back(std::move(kept));
            }
            continue;
        }
        std::erase_if(connections, [](const auto& c) { return c->closing; });
        if (accepting && fds[0].revents != 0) {
            Accepted accepted = Accepted::Some;
            for (size_t n = 0; accepted == Accepted::Some && n < kAcceptsPerRound; ++n)
                accepted = acceptOne(air, connections, acceptPausedUntil, guard);
            listening = accepted != Accepted::Finished;
        }
    }
}

}  // namespace

void air_serve(Air* air)
{
    if (air->advertising) {
        std::string deviceId = dnssd_device_id(air->mac.data());
        std::string raopName = dnssd_raop_name(air->mac.data(), air->name);
        uint16_t port = air->controlPort.load();
        dnssd_register_airplay(air->advertising.get(), deviceId.c_str(), air->name.c_str(), port);
        dnssd_register_raop(air->advertising.get(), raopName.c_str(), port);
        if (!air->advertising->problem.empty()) {
            {
                std::lock_guard lock(air->advertisingMutex);
                air->advertisingProblem = air->advertising->problem;
            }
            air->events->notify();
        }
    }
    serveConnections(air);

    air->state = AirState::Stopped;
    air->events->notify();
    // No more sound will come: a taker waiting for it must not keep a stop waiting.
    if (std::shared_ptr<AirTunesServer> sound = air_sound_stream(air))
        airtunes_abort(*sound);
    // Nor more pictures: a data connection the phone left open ends behind what it delivered, so
    // whoever records it finishes instead of waiting for a stream that is over.
    if (std::shared_ptr<AirPlayServer> mirror = air_mirror_stream(air)) {
        airplay_finish(*mirror);
        mirror->connectionSocket.shutdown();
    }
    if (air->timingThread.joinable()) {
        air->timingSocket.shutdown();
        air->timingThread.join();
        air->timingSocket.close();
    }
}

// ---- The handle

namespace {

// At most 1,023 bytes of the name, cut at a character boundary.
std::string receiverName(const char* name)
{
    std::string out = name ? name : "";
    constexpr size_t kMaxName = 1023;
    if (out.size() > kMaxName) {
        size_t cut = kMaxName;
        while (cut > 0 && (static_cast<uint8_t>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out;
}

}  // namespace

Air* air_start(std::span<const uint8_t, 6> mac, const char* name, int width, int height, int maxFps, int soundMode,
               int decodeFlag, const AirPrivateKey& privateKey)
{
    std::optional<AirPublicKey> publicKey = air_public_key(privateKey);
    if (!publicKey)
        return nullptr;
    auto air = std::make_unique<Air>();
    air->advertising.reset(dnssd_create(nullptr));
    std::copy(mac.begin(), mac.end(), air->mac.begin());
    air->name = receiverName(name);
    air->width = width;
    air->height = height;
    air->maxFps = maxFps;
    air->soundMode = soundMode;
    air->decodeFlag = decodeFlag;
    air->privateKey = privateKey;
    air->publicKey = *publicKey;

    // The control port is open and listening before air_start returns, so that a port that
    // cannot be had fails here, to the caller.
    uint16_t port = 0;
    UniqueFd listener(open_port(&port, false));
    // errno tells the caller why; nothing freed below may change it.
    auto failed = [&air](int error) -> Air* {
        air.reset();
        errno = error;
        return nullptr;
    };
    if (!listener)
        return failed(errno);
    // A long listen queue: a flood's connections, each closed as soon as it is taken, would
    // otherwise fill it and have a phone's connection turned away.
    int result = listen(listener.get(), SOMAXCONN);
    if (result != 0) {
        const int error = errno;
        air_log("air_serve failed to listen %d, %d, %d", port, result, error);
        listener = UniqueFd();
        return failed(error);
    }
    // accept() after poll() must not block on a connection that went in between.
    fcntl(listener.get(), F_SETFL, fcntl(listener.get(), F_GETFL) | O_NONBLOCK);
    air->listenSocket.adopt(listener.release());
    air->controlPort = port;
    air->sessionThread = std::thread(air_serve, air.get());
    return air.release();
}

void air_stop(Air** handle)
{
    if (!handle || !*handle)
        return;
    std::unique_ptr<Air> air(*handle);
    *handle = nullptr;
    air->state = AirState::Stopped;
    {
        std::lock_guard lock(air->connectionsMutex);
        for (int fd : air->connectionFds)
            ::shutdown(fd, SHUT_RDWR);
    }
    air->listenSocket.shutdown();
    if (air->sessionThread.joinable())
        air->sessionThread.join();
    air->listenSocket.close();
    air->advertising.reset();
    stopSoundStream(air.get());
    stopMirrorStream(air.get());
    // The queued streams hold the events that hold them: nobody takes them any more.
    (void)air->events->setQueueing(false);
    air->events->notify();
    OPENSSL_cleanse(air->privateKey.data(), air->privateKey.size());
    if (air->sessionKey)
        OPENSSL_cleanse(air->sessionKey->data(), air->sessionKey->size());
}

bool air_is_running(const Air* air)
{
    return air && air->running();
}

bool air_has_mirror(Air* air)
{
    return air_mirror_stream(air) != nullptr;
}

uint16_t air_get_control_port(const Air* air)
{
    return air ? air->controlPort.load() : 0;
}

std::shared_ptr<AirPlayServer> air_mirror_stream(Air* air)
{
    if (!air)
        return nullptr;
    std::lock_guard lock(air->streamsMutex);
    return air->mirrorStream;
}

std::shared_ptr<AirEvents> air_events(Air* air)
{
    return air ? air->events : nullptr;
}

std::string air_advertising_problem(Air* air)
{
    if (!air)
        return {};
    std::lock_guard lock(air->advertisingMutex);
    return air->advertisingProblem;
}

void air_hold_mirror_streams(Air* air, bool hold)
{
    if (!air)
        return;
    std::lock_guard lock(air->streamsMutex);
    air->holdMirrorStreams = hold;
    if (air->mirrorStream)
        airplay_hold_for_taker(*air->mirrorStream, hold);
}

void air_queue_mirror_streams(Air* air, bool queue)
{
    if (!air)
        return;
    std::deque<std::shared_ptr<AirPlayServer>> untaken;
    {
        std::lock_guard lock(air->streamsMutex);
        untaken = air->events->setQueueing(queue);
        if (queue && air->mirrorStream)
            (void)air->events->queue(air->mirrorStream);
    }
}

std::shared_ptr<AirTunesServer> air_sound_stream(Air* air)
{
    if (!air)
        return nullptr;
    std::lock_guard lock(air->streamsMutex);
    return air->soundStream;
}
