// The control session over real sockets on 127.0.0.1, with the mirror-sender as the peer and
// plistutil as the outside reader of the property lists.
#include "LumacapKit/Receiver/air.h"
#include "LumacapKit/Receiver/air_plist.h"
#include "LumacapKit/Receiver/airplay.h"
#include "LumacapKit/Receiver/airtunes.h"
#include "LumacapKit/Receiver/rtsp.h"
#include "tools/mirror-sender/MirrorSender.h"
#include "tools/mirror-sender/MirrorSenderVideo.h"
#include "LumacapKit/MirroringWatch.h"

#include "flood.h"
#include "support.h"
#include "Platform/Core/KitLog.h"
#include "KitLogCapture.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

using namespace mirror_sender;
using namespace receiver_test;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kMac[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xFE};
constexpr const char* kName = "Lumacap(Test)";
constexpr AirPrivateKey kReceiverKey = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                                        0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                                        0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};

std::string base64(std::span<const uint8_t> bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    return out;
}

// The body as plistutil reads it.
std::string plistXml(std::span<const uint8_t> body)
{
    TempDir dir;
    std::string in = (dir.path() / "body.bin").string();
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    return run("plistutil -i " + in + " -o -");
}

std::string xmlDocument(const std::string& content)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           + content + "</plist>\n";
}

std::string infoXml(int width, int height, const std::string& pkBase64)
{
    std::string w = std::to_string(width), h = std::to_string(height);
    return xmlDocument("<dict>\n"
                       "\t<key>name</key>\n\t<string>Lumacap(Test)</string>\n"
                       "\t<key>vv</key>\n\t<integer>2</integer>\n"
                       "\t<key>statusFlags</key>\n\t<integer>68</integer>\n"
                       "\t<key>keepAliveLowPower</key>\n\t<integer>1</integer>\n"
                       "\t<key>keepAliveSendStatsAsBody</key>\n\t<integer>1</integer>\n"
                       "\t<key>pi</key>\n\t<string>acd10e85-a78e-443b-bcca-451411253610</string>\n"
                       "\t<key>sourceVersion</key>\n\t<string>220.68</string>\n"
                       "\t<key>deviceID</key>\n\t<string>44:36:59:71:6C:3D</string>\n"
                       "\t<key>macAddress</key>\n\t<string>44:36:59:71:6C:3D</string>\n"
                       "\t<key>model</key>\n\t<string>AppleTV3,1</string>\n"
                       "\t<key>audioFormats</key>\n\t<array>\n\t\t<dict>\n"
                       "\t\t\t<key>audioInputFormats</key>\n\t\t\t<integer>16777216</integer>\n"
                       "\t\t\t<key>audioOutputFormats</key>\n\t\t\t<integer>16777216</integer>\n"
                       "\t\t\t<key>type</key>\n\t\t\t<integer>96</integer>\n"
                       "\t\t</dict>\n\t</array>\n"
                       "\t<key>audioLatencies</key>\n\t<array>\n\t\t<dict>\n"
                       "\t\t\t<key>type</key>\n\t\t\t<integer>96</integer>\n"
                       "\t\t\t<key>inputLatencyMicros</key>\n\t\t\t<integer>3</integer>\n"
                       "\t\t\t<key>audioType</key>\n\t\t\t<string>default</string>\n"
                       "\t\t\t<key>outputLatencyMicros</key>\n\t\t\t<integer>79</integer>\n"
                       "\t\t</dict>\n\t</array>\n"
                       "\t<key>features</key>\n\t<integer>130367356919</integer>\n"
                       "\t<key>displays</key>\n\t<array>\n\t\t<dict>\n"
                       "\t\t\t<key>height</key>\n\t\t\t<integer>" + h + "</integer>\n"
                       "\t\t\t<key>width</key>\n\t\t\t<integer>" + w + "</integer>\n"
                       "\t\t\t<key>rotation</key>\n\t\t\t<true/>\n"
                       "\t\t\t<key>widthPhysical</key>\n\t\t\t<integer>0</integer>\n"
                       "\t\t\t<key>heightPhysical</key>\n\t\t\t<integer>0</integer>\n"
                       "\t\t\t<key>widthPixels</key>\n\t\t\t<integer>" + w + "</integer>\n"
                       "\t\t\t<key>heightPixels</key>\n\t\t\t<integer>" + h + "</integer>\n"
                       "\t\t\t<key>refreshRate</key>\n\t\t\t<real>0.016667000000000001</real>\n"
                       "\t\t\t<key>maxFPS</key>\n\t\t\t<integer>30</integer>\n"
                       "\t\t\t<key>features</key>\n\t\t\t<integer>14</integer>\n"
                       "\t\t\t<key>overscanned</key>\n\t\t\t<false/>\n"
                       "\t\t\t<key>uuid</key>\n\t\t\t<string>f5ffa1e8-22f4-4e97-aecf-56dbce112a94</string>\n"
                       "\t\t</dict>\n\t</array>\n"
                       "\t<key>pk</key>\n\t<data>\n\t" + pkBase64 + "\n\t</data>\n"
                       "</dict>\n");
}

std::string streamXml(const std::string& stream, std::optional<std::pair<uint16_t, uint16_t>> timingAndEvent)
{
    std::string out = "<dict>\n\t<key>streams</key>\n\t<array>\n\t\t<dict>\n" + stream + "\t\t</dict>\n\t</array>\n";
    if (timingAndEvent) {
        out += "\t<key>timingPort</key>\n\t<integer>" + std::to_string(timingAndEvent->first) + "</integer>\n";
        out += "\t<key>eventPort</key>\n\t<integer>" + std::to_string(timingAndEvent->second) + "</integer>\n";
    }
    return xmlDocument(out + "</dict>\n");
}

std::string intEntry(const char* key, uint64_t value)
{
    return std::string("\t\t\t<key>") + key + "</key>\n\t\t\t<integer>" + std::to_string(value) + "</integer>\n";
}

std::string okHead(const std::string& lines)
{
    return "RTSP/1.0 200 OK\r\nServer: AirTunes/211.3\r\n" + lines + "\r\n";
}

std::string plistHead(size_t length, int cseq)
{
    return okHead("Audio-Jack-Status: connected\r\nContent-Type: application/x-apple-binary-plist\r\nContent-Length: "
                  + std::to_string(length) + "\r\nCSeq: " + std::to_string(cseq) + "\r\n");
}

std::string badHead(int cseq)
{
    return "RTSP/1.0 400 Bad Request\r\nServer: AirTunes/211.3\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

std::string rawRequest(const std::string& head, std::span<const uint8_t> body = {})
{
    return head + std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

std::string plistRequest(const std::string& method, int cseq, std::span<const uint8_t> body)
{
    return rawRequest(method + " rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: " + std::to_string(cseq)
                          + "\r\nContent-Type: application/x-apple-binary-plist\r\nContent-Length: "
                          + std::to_string(body.size()) + "\r\n\r\n",
                      body);
}

std::vector<uint8_t> timingPortBody(uint64_t port)
{
    PlistPtr root(plist_new_dict());
    plist_dict_set_item(root.get(), "timingPort", plist_new_uint(port));
    return plist_to_binary(root.get());
}

class ControlSession : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(kNoSystemBus);
        air_ = air_start(kMac, kName, 854, 480, 30, 0, 0, kReceiverKey);
        ASSERT_NE(air_, nullptr);
        for (int i = 0; i < 5000 && air_get_control_port(air_) == 0; ++i)
            std::this_thread::sleep_for(1ms);
        port_ = air_get_control_port(air_);
        ASSERT_NE(port_, 0);
    }

    void TearDown() override
    {
        air_stop(&air_);
        EXPECT_EQ(air_, nullptr);
    }

    ControlConnection connect()
    {
        auto connection = ControlConnection::open("127.0.0.1", port_);
        EXPECT_TRUE(connection);
        return std::move(*connection);
    }

    // Sends raw bytes and reads one reply; returns its head and body as one text.
    static std::string roundTrip(ControlConnection& connection, const std::string& bytes)
    {
        EXPECT_TRUE(connection.sendRaw(bytes));
        auto reply = connection.readReply();
        if (!reply)
            return "(no reply)";
        return reply->head + std::string(reply->body.begin(), reply->body.end());
    }

    std::string log() const { return log_.text(); }

    AirPublicKey publicKey() const { return *air_public_key(kReceiverKey); }

    std::vector<uint8_t> keys(uint16_t timingPort, const std::string& model, AirSessionKey* sessionKey = nullptr)
    {
        AirSessionKey key{};
        for (size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<uint8_t>(0xA0 + i);
        if (sessionKey)
            *sessionKey = key;
        auto ekey = ekey_wrap(publicKey(), key, *air_generate_private_key());
        std::array<uint8_t, 16> eiv{};
        eiv.fill(0x5A);
        return keysBody(*ekey, eiv, timingPort, model);
    }

    Air* air_ = nullptr;
    uint16_t port_ = 0;
    lumacap_test::KitLogCapture log_;
};

}  // namespace

TEST_F(ControlSession, ReplyTableRowsAndFraming)
{
    ControlConnection c = connect();
    struct Row {
        const char* request;
        std::string reply;
    };
    const Row rows[] = {
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n",
         okHead("CSeq: 1\r\nPublic: ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, "
                "SET_PARAMETER, POST, GET\r\n")},
        {"GET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 2\r\nContent-Type: text/parameters\r\n"
         "Content-Length: 8\r\n\r\nvolume\r\n",
         okHead("Content-Type: text/parameters\r\nContent-Length: 18\r\nCSeq: 2\r\n") + "volume: 0.000000\r\n"},
        {"RECORD rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 3\r\n\r\n", okHead("Audio-Latency:3750\r\nCSeq: 3\r\n")},
        // lower-case header names count
        {"SET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0\r\ncseq: 4\r\ncontent-type: text/parameters\r\n"
         "content-length: 15\r\n\r\nvolume: -11.1\r\n",
         okHead("CSeq: 4\r\n")},
        {"POST /feedback RTSP/1.0\r\nCSeq: 5\r\n\r\n",
         okHead("Audio-Jack-Status: connected\r\nContent-Type: application/x-apple-binary-plist\r\n"
                "Content-Length: 0\r\nCSeq: 5\r\n")},
        {"FLUSH rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 6\r\n\r\n", okHead("CSeq: 6\r\n")},
        {"TEARDOWN rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 7\r\n\r\n", okHead("CSeq: 7\r\n")},
        // no CSeq: answered with 0
        {"FLUSH rtsp://127.0.0.1/1 RTSP/1.0\r\n\r\n", okHead("CSeq: 0\r\n")},
        // ANNOUNCE and a POST elsewhere get no reply: the next reply is the OPTIONS one
        {"ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 8\r\nContent-Type: application/sdp\r\nContent-Length: 4\r\n\r\n"
         "v=0\n"
         "POST /other RTSP/1.0\r\nCSeq: 9\r\n\r\n"
         "PAUSE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 10\r\n\r\n"
         "FLUSH rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 11\r\n\r\n",
         okHead("CSeq: 11\r\n")},
    };
    for (const Row& row : rows)
        EXPECT_EQ(roundTrip(c, row.request), row.reply) << row.request;

    // One request in three sends.
    for (const char* piece : {"FLUSH rtsp://127.0.0.1/1 RT", "SP/1.0\r\nCSe", "q: 12\r\n\r\n"}) {
        ASSERT_TRUE(c.sendRaw(piece));
        std::this_thread::sleep_for(20ms);
    }
    auto split = c.readReply();
    ASSERT_TRUE(split);
    EXPECT_EQ(split->head, okHead("CSeq: 12\r\n"));

    // Two requests in one send, the second with a body split from its header.
    ASSERT_TRUE(
        c.sendRaw("RECORD rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 13\r\n\r\n"
                  "SET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 14\r\nContent-Length: 4\r\n\r\nab"));
    ASSERT_TRUE(c.sendRaw("cd"));
    auto first = c.readReply();
    auto second = c.readReply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->head, okHead("Audio-Latency:3750\r\nCSeq: 13\r\n"));
    EXPECT_EQ(second->head, okHead("CSeq: 14\r\n"));
    EXPECT_TRUE(air_is_running(air_));
}

TEST_F(ControlSession, InfoKeysTimingClientAndStreams)
{
    ControlConnection c = connect();
    NtpResponder ntp;
    std::string pk = base64(publicKey());

    // GET /info as an outside reader sees it; the configured display before any model is known.
    ASSERT_TRUE(c.sendRequest("GET", "/info"));
    auto info = c.readReply();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->head, plistHead(info->body.size(), 1));
    EXPECT_EQ(plistXml(info->body), infoXml(854, 480, pk));

    // The first SETUP: keys, timing port and a tablet model; no streams.
    AirSessionKey sessionKey{};
    auto setupKeys = c.sendRequest("SETUP", "rtsp://127.0.0.1/1", keys(ntp.port(), "iPad6,8", &sessionKey));
    ASSERT_TRUE(setupKeys);
    auto keysReply = c.readReply();
    ASSERT_TRUE(keysReply);
    EXPECT_EQ(keysReply->head, plistHead(0, 2));
    EXPECT_TRUE(keysReply->body.empty());
    EXPECT_NE(log().find("invalid stream type to setup 0\n"), std::string::npos);

    // The timing client's request.
    auto requests = ntp.waitRequests(1, 10s);
    ASSERT_GE(requests.size(), 1u);
    const std::vector<uint8_t>& ntpRequest = requests[0];
    ASSERT_EQ(ntpRequest.size(), 48u);
    EXPECT_EQ(ntpRequest[0], 0x23);
    for (size_t i = 1; i < 40; ++i)
        EXPECT_EQ(ntpRequest[i], 0) << "byte " << i;
    uint32_t seconds = (uint32_t(ntpRequest[40]) << 24) | (uint32_t(ntpRequest[41]) << 16)
                       | (uint32_t(ntpRequest[42]) << 8) | ntpRequest[43];
    uint32_t fraction = (uint32_t(ntpRequest[44]) << 24) | (uint32_t(ntpRequest[45]) << 16)
                        | (uint32_t(ntpRequest[46]) << 8) | ntpRequest[47];
    int64_t unixSeconds = int64_t(seconds) - 2208988800LL;
    EXPECT_LT(std::llabs(unixSeconds - int64_t(time(nullptr))), 60);
    EXPECT_LT(uint64_t(fraction) * 1000000 >> 32, 1000000u);
    uint16_t timingPort = ntp.lastSourcePort();

    // The tablet rule: 960 × 640 from now on.
    ASSERT_TRUE(c.sendRequest("GET", "/info"));
    info = c.readReply();
    ASSERT_TRUE(info);
    EXPECT_EQ(plistXml(info->body), infoXml(960, 640, pk));

    // Mirrored video without a timing port: "streams" only.
    ASSERT_TRUE(c.sendRequest("SETUP", "rtsp://127.0.0.1/1", streamBody(110, 0x1122334455667788ULL, 0)));
    auto mirror = c.readReply();
    ASSERT_TRUE(mirror);
    EXPECT_EQ(mirror->head, plistHead(mirror->body.size(), 4));
    auto server = air_mirror_stream(air_);
    ASSERT_TRUE(server);
    EXPECT_EQ(plistXml(mirror->body), streamXml(intEntry("type", 110) + intEntry("dataPort", server->dataPort), {}));
    EXPECT_EQ(server->sessionKey, sessionKey);
    EXPECT_EQ(server->streamConnectionId, 0x1122334455667788ULL);
    EXPECT_TRUE(air_has_mirror(air_));

    // Mirrored sound with a timing port: "streams", then the client's own port and the control port.
    ASSERT_TRUE(c.sendRequest("SETUP", "rtsp://127.0.0.1/1", streamBody(96, 0, ntp.port())));
    auto sound = c.readReply();
    ASSERT_TRUE(sound);
    auto soundServer = air_sound_stream(air_);
    ASSERT_TRUE(soundServer);
    EXPECT_EQ(plistXml(sound->body), streamXml(intEntry("type", 96) + intEntry("dataPort", soundServer->dataPort)
                                                   + intEntry("controlPort", soundServer->controlPort),
                                               std::make_pair(timingPort, port_)));
    EXPECT_EQ(soundServer->sessionKey, sessionKey);
    std::array<uint8_t, 16> eiv{};
    eiv.fill(0x5A);
    EXPECT_EQ(soundServer->iv, eiv);

    // A replacing SETUP: the first server is stopped, a holder of it keeps its memory.
    ASSERT_TRUE(c.sendRequest("SETUP", "rtsp://127.0.0.1/1", streamBody(110, 7, 0)));
    ASSERT_TRUE(c.readReply());
    EXPECT_NE(air_mirror_stream(air_), server);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(server->mutex);
        return server->dataEnded;
    })) << "the replaced stream takes no connection any more";

    // TEARDOWN of the sound stream; one without a body stops nothing.
    ASSERT_TRUE(c.sendRequest("TEARDOWN", "rtsp://127.0.0.1/1", streamBody(96, 0, 0)));
    ASSERT_TRUE(c.readReply());
    EXPECT_FALSE(air_sound_stream(air_));
    ASSERT_TRUE(c.sendRequest("TEARDOWN", "rtsp://127.0.0.1/1"));
    auto teardown = c.readReply();
    ASSERT_TRUE(teardown);
    EXPECT_EQ(teardown->head, okHead("CSeq: 8\r\n"));
    EXPECT_TRUE(air_has_mirror(air_));

    // No key ever reaches the log.
    EXPECT_EQ(log().find(hex(sessionKey)), std::string::npos);

    // The peer goes: the session ends, the mirror stream stays until air_stop.
    c.close();
    for (int i = 0; i < 5000 && air_is_running(air_); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(air_is_running(air_));
    EXPECT_TRUE(air_has_mirror(air_));
}

TEST_F(ControlSession, BadInputIsRefusedAndServingGoesOn)
{
    ControlConnection c = connect();
    auto pk = publicKey();
    AirSessionKey key{};
    auto goodEkey = *ekey_wrap(pk, key, *air_generate_private_key());
    auto flipped = goodEkey;
    flipped[60] ^= 0x10;
    auto otherMagic = goodEkey;
    otherMagic[3] = '2';
    std::array<uint8_t, 16> eiv{};
    auto garbage = std::vector<uint8_t>{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xFF, 0xFF, 0xFF};

    struct Case {
        const char* what;
        std::string request;
    };
    const Case cases[] = {
        {"method over 31", "SETUPSETUPSETUPSETUPSETUPSETUPSETUP * RTSP/1.0\r\nCSeq: 21\r\n\r\n"},
        {"URI over 127", "OPTIONS /" + std::string(200, 'u') + " RTSP/1.0\r\nCSeq: 21\r\n\r\n"},
        {"property list that does not parse", plistRequest("SETUP", 21, garbage)},
        {"ekey of 71 bytes", plistRequest("SETUP", 21, keysBody(std::span(goodEkey).first(71), eiv, 0, ""))},
        {"eiv of 15 bytes", plistRequest("SETUP", 21, keysBody(goodEkey, std::span(eiv).first(15), 0, ""))},
        {"ekey with a changed byte", plistRequest("SETUP", 21, keysBody(flipped, eiv, 0, ""))},
        {"ekey with another magic", plistRequest("SETUP", 21, keysBody(otherMagic, eiv, 0, ""))},
        {"timing port above 65535", plistRequest("SETUP", 21, timingPortBody(70000))},
        {"stream before a session key", plistRequest("SETUP", 21, streamBody(110, 1, 0))},
        {"sound stream before a session key", plistRequest("SETUP", 21, streamBody(96, 0, 0))},
    };
    for (const Case& bad : cases) {
        EXPECT_EQ(roundTrip(c, bad.request), badHead(21)) << bad.what;
        EXPECT_EQ(roundTrip(c, "FLUSH * RTSP/1.0\r\nCSeq: 22\r\n\r\n"), okHead("CSeq: 22\r\n")) << "after " << bad.what;
    }
    EXPECT_FALSE(air_has_mirror(air_));
    EXPECT_FALSE(air_sound_stream(air_));
    EXPECT_TRUE(air_is_running(air_));

    // A body that never comes: the peer's half-close gets 400, then the connection closes.
    ASSERT_TRUE(c.sendRaw("SET_PARAMETER * RTSP/1.0\r\nCSeq: 23\r\nContent-Length: 100\r\n\r\nonly this"));
    std::this_thread::sleep_for(20ms);
    ::shutdown(c.fd(), SHUT_WR);
    auto partial = c.readReply();
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->head, badHead(23));
}

// Requests are framed so that nothing of one is left to swallow the next: empty lines between
// requests are skipped; a Content-Length that leaves the end of the body in doubt, or a request
// over the limit, gets a 400 and closes its connection. None of it ends the receiver.
TEST_F(ControlSession, LeftoverBytesNeverHideTheNextRequest)
{
    const std::string next = "FLUSH * RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    const std::string setParameter = "SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\n";
    const std::vector<std::string> both = {okHead("CSeq: 1\r\n"), okHead("CSeq: 2\r\n")};
    const std::vector<std::string> refused = {badHead(1)};
    struct Row {
        const char* what;
        std::string bytes;
        std::vector<std::string> replies;
        bool closes;
    };
    const Row rows[] = {
        {"a lone CR LF between requests", "FLUSH * RTSP/1.0\r\nCSeq: 1\r\n\r\n\r\n" + next, both, false},
        {"empty lines of both kinds", "FLUSH * RTSP/1.0\r\nCSeq: 1\r\n\r\n\n\r\n\n" + next, both, false},
        {"a header line that begins with a bare CR",
         setParameter + "\rX-Odd: 1\r\nContent-Length: 4\r\n\r\nabcd" + next, both, false},
        {"the same Content-Length twice", setParameter + "Content-Length: 4\r\ncontent-length: 4\r\n\r\nabcd" + next,
         both, false},
        {"a negative Content-Length", setParameter + "Content-Length: -4\r\n\r\nabcd" + next, refused, true},
        {"a Content-Length beyond 64 bits", setParameter + "Content-Length: 99999999999999999999\r\n\r\nabcd" + next,
         refused, true},
        {"a Content-Length over the request limit", setParameter + "Content-Length: 70000\r\n\r\nabcd" + next, refused,
         true},
        {"two different Content-Lengths", setParameter + "Content-Length: 4\r\nContent-Length: 0\r\n\r\nabcd" + next,
         refused, true},
        {"a Content-Length that is not a number", setParameter + "Content-Length: 4abc\r\n\r\nabcd" + next, refused,
         true},
        {"a header block over the request limit",
         "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Filler: " + std::string(70000, 'x'), refused, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ControlConnection c = connect();
        (void)c.sendRaw(row.bytes);  // a connection closed early may refuse the rest
        for (const std::string& expected : row.replies) {
            auto reply = c.readReply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->head, expected);
        }
        if (row.closes)
            EXPECT_TRUE(c.waitClosed(10s));
        else
            EXPECT_EQ(roundTrip(c, "OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n").substr(0, 15), "RTSP/1.0 200 OK");
    }
    EXPECT_TRUE(air_is_running(air_));
    ControlConnection after = connect();
    EXPECT_EQ(roundTrip(after, next), okHead("CSeq: 2\r\n"));
}

TEST_F(ControlSession, StopsPromptlyFromEveryState)
{
    struct State {
        const char* what;
        std::function<void(ControlSession&, std::optional<ControlConnection>&, std::unique_ptr<NtpResponder>&)> enter;
    };
    const State states[] = {
        {"no phone yet", [](auto&, auto&, auto&) {}},
        {"mid-request",
         [](ControlSession& self, auto& connection, auto&) {
             connection = self.connect();
             ASSERT_TRUE(connection->sendRaw("SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Len"));
         }},
        {"timing peer silent",
         [](ControlSession& self, auto& connection, auto& ntp) {
             ntp = std::make_unique<NtpResponder>(false);
             connection = self.connect();
             ASSERT_TRUE(connection->sendRaw(plistRequest("SETUP", 1, self.keys(ntp->port(), ""))));
             ASSERT_TRUE(connection->readReply());
             ASSERT_EQ(ntp->waitRequests(1, 10s).size(), 1u);
         }},
    };
    for (const State& state : states) {
        if (!air_)
            SetUp();
        std::optional<ControlConnection> connection;
        std::unique_ptr<NtpResponder> ntp;
        state.enter(*this, connection, ntp);
        std::this_thread::sleep_for(50ms);  // let the session thread block
        auto start = std::chrono::steady_clock::now();
        air_stop(&air_);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("air_stop (%s): %lld ms\n", state.what, static_cast<long long>(took.count()));
        EXPECT_LT(took, 1000ms) << state.what;
        EXPECT_EQ(air_, nullptr);
    }
}

TEST(RtspParse, FramesAndFields)
{
    auto bytes = [](std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); };
    std::string two = "OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\nFLUSH * RTSP/1.0\r\n\r\n";
    RtspFrame frame = rtsp_frame(bytes(two));
    EXPECT_EQ(frame.kind, RtspFrame::Kind::Complete);
    EXPECT_EQ(frame.length, two.find("FLUSH"));
    EXPECT_EQ(rtsp_frame(bytes("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n")).kind, RtspFrame::Kind::Incomplete);
    EXPECT_EQ(rtsp_frame(bytes("X * RTSP/1.0\r\nContent-Length: 5\r\n\r\nabc")).kind, RtspFrame::Kind::Incomplete);

    auto request =
        parse_plist(bytes("GET /info RTSP/1.0\r\ncseq:   42\r\nCONTENT-TYPE: \t text/plain\r\n"
                          "Content-Length: 3\r\n\r\nabc"));
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->uri, "/info");
    EXPECT_EQ(request->cseq, 42);
    EXPECT_EQ(request->contentType, "text/plain");
    EXPECT_EQ(request->contentLength, 3);
    EXPECT_EQ(std::string(request->body.begin(), request->body.end()), "abc");
    EXPECT_FALSE(request->malformed);

    // An empty line (LF alone) ends the header block without a body.
    request = parse_plist(bytes("SET_PARAMETER * RTSP/1.0\nCSeq: 1\nContent-Length: 3\n\nabc"));
    EXPECT_EQ(request->cseq, 1);
    EXPECT_TRUE(request->body.empty());
}

TEST_F(ControlSession, WholeDialogueThroughTheTestPeer)
{
    std::string error;
    auto result = runDialogue(Endpoint{"127.0.0.1", port_, {}}, "Lumacap,1", &error);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->info.name, kName);
    EXPECT_EQ(result->info.pk, publicKey());
    EXPECT_EQ(result->info.width, 854);
    EXPECT_EQ(result->mirror.type, 110u);
    EXPECT_NE(result->mirror.dataPort, 0u);
    EXPECT_EQ(result->mirror.eventPort, port_);
    EXPECT_EQ(result->sound.type, 96u);
    EXPECT_NE(result->sound.controlPort, 0u);
    EXPECT_EQ(result->sound.keys, (std::vector<std::string>{"streams", "timingPort", "eventPort"}));
    EXPECT_GE(result->ntpRequests, 1u);
    EXPECT_EQ(result->statusLines, std::vector<std::string>(10, "RTSP/1.0 200 OK"));
    EXPECT_FALSE(air_has_mirror(air_));
    EXPECT_FALSE(air_sound_stream(air_));
}

// A connection has 5 s to complete a request (and, before its session is set up, to begin the
// next): one that stays silent is closed, one that stops short or sends a byte a second gets a 400
// for what it began and is closed, and the others are served meanwhile. A session's connection
// may stay silent.
TEST_F(ControlSession, ConnectionsWithoutAWholeRequestAreClosedInTime)
{
    ControlConnection idle = connect();
    ControlConnection stalled = connect();
    ASSERT_TRUE(stalled.sendRaw("SET_PARAMETER * RTSP/1.0\r\nCSeq: 31\r\nContent-Length: 100\r\n\r\nonly this"));
    ControlConnection slow = connect();
    Dribble dribble(slow.fd(), "OPTIONS * RTSP/1.0\r\nCSeq: 32\r\n\r\n");
    ControlConnection served = connect();
    EXPECT_EQ(roundTrip(served, "FLUSH * RTSP/1.0\r\nCSeq: 33\r\n\r\n"), okHead("CSeq: 33\r\n"));

    EXPECT_FALSE(idle.readReply(20s));
    EXPECT_TRUE(idle.waitClosed(1s));
    auto refused = stalled.readReply(20s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->head, badHead(31));
    EXPECT_TRUE(stalled.waitClosed(10s));
    auto slowRefused = slow.readReply(20s);
    ASSERT_TRUE(slowRefused);
    EXPECT_EQ(slowRefused->head, badHead(0));  // its CSeq line never came whole
    EXPECT_TRUE(slow.waitClosed(10s));
    EXPECT_TRUE(served.waitClosed(20s)) << "no next request came within the time";
    EXPECT_TRUE(air_is_running(air_));

    ControlConnection session = connect();
    NtpResponder ntp;
    ASSERT_TRUE(session.sendRaw(plistRequest("SETUP", 34, keys(ntp.port(), ""))));
    auto setUp = session.readReply();
    ASSERT_TRUE(setUp);
    EXPECT_EQ(setUp->statusLine(), "RTSP/1.0 200 OK");
    EXPECT_FALSE(session.waitClosed(6s));
    EXPECT_EQ(roundTrip(session, "FLUSH * RTSP/1.0\r\nCSeq: 35\r\n\r\n"), okHead("CSeq: 35\r\n"));
    EXPECT_TRUE(air_is_running(air_));
}

// Stray peers before the phone, as a table of kinds: one that connects and closes, one that stays
// silent, one that sends a byte a second, ones that send SETUP without a key (one with a timing
// port) and close. The phone's whole dialogue is served all the same, its timing client talks to
// the phone, and the strays are let go once it has its session.
TEST_F(ControlSession, StrayPeersBeforeTheSenderEndNothing)
{
    (void)connect();  // connects and closes at once
    NtpResponder strayNtp;
    for (const std::string& keyless : {std::string("SETUP * RTSP/1.0\r\nCSeq: 1\r\n\r\n"),
                                       plistRequest("SETUP", 1, timingPortBody(strayNtp.port()))}) {
        ControlConnection stray = connect();
        EXPECT_EQ(roundTrip(stray, keyless).substr(0, 15), "RTSP/1.0 200 OK");
        stray.close();
        ControlConnection next = connect();  // served once the stray's close has been seen
        EXPECT_EQ(roundTrip(next, "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n").substr(0, 15), "RTSP/1.0 200 OK");
        EXPECT_TRUE(air_is_running(air_));
    }
    ControlConnection idle = connect();
    ControlConnection slow = connect();
    Dribble dribble(slow.fd(), "GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return dribble.sent() >= 2; }));

    std::string error;
    auto result = runDialogue(Endpoint{"127.0.0.1", port_, {}}, "Lumacap,1", &error);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->statusLines, std::vector<std::string>(10, "RTSP/1.0 200 OK"));
    EXPECT_GE(result->ntpRequests, 1u);
    EXPECT_TRUE(strayNtp.waitRequests(1, 0ms).empty()) << "the timing client talked to a stray";
    EXPECT_TRUE(idle.waitClosed(10s));
    EXPECT_TRUE(slow.waitClosed(10s));
}

// Addresses flood the control port while a phone from another runs its whole dialogue, as a table
// of floods. From one address: first connections that are never closed for silence take every
// place they are given (ones that ask again after each reply, or ones that ask without end and
// never read a reply), then 192 more, idle or sending a byte at a time, are opened again as soon as
// they are closed. From several: four connections from each of two addresses that keep asking;
// 200 idle ones spread over eight; and ones that ask once, as a phone begins, over eight, each
// opened again as soon as it is closed, so that every place the phone's connection could take is
// fought for at once. The phone gives up, as a phone does, when a reply does not come within 10 s.
TEST_F(ControlSession, APhoneIsServedWhileAddressesFlood)
{
    const std::vector<std::string> eight = {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6",
                                            "127.0.0.7", "127.0.0.8", "127.0.0.9", "127.0.0.10"};
    struct Row {
        const char* what;
        std::vector<std::string> from;
        FloodShape shape;
        const char* logged;  // how the receiver tells it dealt with the flood
    };
    const Row rows[] = {
        {"askers from one address", {"127.0.0.1"}, {.askers = 8, .others = 192}, "air_serve refused"},
        {"deaf ones from one address", {"127.0.0.1"}, {.deaf = 8, .others = 192}, "air_serve refused"},
        {"askers from two addresses", {"127.0.0.3", "127.0.0.4"}, {.askers = 4}, "air_serve closed"},
        {"idle ones from eight addresses", eight, {.idle = 25}, "air_serve closed"},
        {"ones that ask once from eight addresses", eight, {.askOnce = 16}, "air_serve closed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (!air_)
            SetUp();
        const size_t logged = log().size();
        Flood flood(row.from, port_, row.shape);
        ASSERT_TRUE(eventually([&] { return flood.settled(); }));

        const auto start = std::chrono::steady_clock::now();
        std::string error;
        auto result = runDialogue(Endpoint{"127.0.0.1", port_, {}, "127.0.0.2"}, "Lumacap,1", &error);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("the phone's dialogue during a flood (%s): %lld ms; the flood opened %zu connections\n", row.what,
                    static_cast<long long>(took.count()), flood.opened());
        ASSERT_TRUE(result) << error;
        EXPECT_EQ(result->statusLines, std::vector<std::string>(10, "RTSP/1.0 200 OK"));
        EXPECT_GE(result->ntpRequests, 1u);
        EXPECT_NE(log().find(row.logged, logged), std::string::npos);
        air_stop(&air_);
    }
}

// The kit's watch sleeps until the receiver tells it something: a phone's mirror stream with its
// codec data, the stream's end, the session's end (the last event), in that order.
TEST_F(ControlSession, TheWatchIsWokenByTheReceiversEvents)
{
    std::mutex mutex;
    std::vector<MirroringWatch::Event> told;
    auto saw = [&](size_t count) {
        return eventually([&] {
            std::lock_guard lock(mutex);
            return told.size() >= count;
        });
    };
    MirroringWatch watch(air_, [&](MirroringWatch::Event event, const std::string&) {
        std::lock_guard lock(mutex);
        if (event != MirroringWatch::Event::NotAdvertised)  // whether a DNS-SD daemon answers is not ours
            told.push_back(event);
    });
    std::string error;
    auto session = openMirrorSession(Endpoint{"127.0.0.1", port_, {}}, "Lumacap,1", 5, &error);
    ASSERT_TRUE(session) << error;
    auto sender =
        VideoStreamSender::connect("127.0.0.1", static_cast<uint16_t>(session->mirror.dataPort), session->keys());
    ASSERT_TRUE(sender);
    auto clip = makeH264Clip({.width = 160, .height = 96, .frames = 2}, &error);
    ASSERT_TRUE(clip) << error;
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(told.empty()) << "a stream without codec data is nothing to record yet";
    }
    ASSERT_TRUE(sender->sendCodecData(clip->avcC, 0));
    ASSERT_TRUE(saw(1));
    sender->close();
    ASSERT_TRUE(saw(2));
    session->control.close();
    ASSERT_TRUE(saw(3));
    watch.cancel();
    std::lock_guard lock(mutex);
    EXPECT_EQ(told, (std::vector<MirroringWatch::Event>{MirroringWatch::Event::MirroringStarted,
                                                        MirroringWatch::Event::MirroringLost,
                                                        MirroringWatch::Event::ReceiverEnded}));
}

// ---- Short streams: a phone that sets a mirror stream up, sends its codec data and a few
// pictures and leaves at once (data connection closed, TEARDOWN), again and again on one session

struct ShortStreamsCase {
    const char* name;
    int streams;
    bool watchBusy;  // the watch's listener holds its thread from the first stream's start
};

void PrintTo(const ShortStreamsCase& row, std::ostream* out)
{
    *out << row.name;
}

class ShortStreams : public ControlSession, public ::testing::WithParamInterface<ShortStreamsCase> {};

// Each stream the receiver queued for the watch is told once, in order, started then lost, handed
// over with everything it received, although it had ended and the receiver had let it go before
// the watch looked. A phone that sets streams up faster than a busy watch takes them has those
// beyond the receiver's queue refused, said in the log; the watch still ends with the session.
TEST_P(ShortStreams, EachIsToldOnceInOrderWithAllItHeld)
{
    const ShortStreamsCase& row = GetParam();
    using Event = MirroringWatch::Event;
    std::string error;
    auto clip = makeH264Clip({.width = 160, .height = 96, .frames = 12}, &error);
    ASSERT_TRUE(clip) << error;

    std::mutex mutex;
    std::condition_variable released;
    bool busy = row.watchBusy;
    std::vector<std::pair<Event, std::shared_ptr<AirPlayServer>>> told;
    auto saw = [&](size_t count) {
        return eventually([&] {
            std::lock_guard lock(mutex);
            return told.size() >= count;
        });
    };
    MirroringWatch watch(air_, [&](Event event, const std::string&, const std::shared_ptr<AirPlayServer>& stream) {
        if (event == Event::NotAdvertised)  // whether a DNS-SD daemon answers is not ours
            return;
        std::unique_lock lock(mutex);
        told.emplace_back(event, stream);
        released.wait(lock, [&] { return !busy; });
    });

    auto session = openMirrorSession(Endpoint{"127.0.0.1", port_, {}}, "Lumacap,1", 1, &error);
    ASSERT_TRUE(session) << error;
    // Stream i sends the clip's first i + 1 pictures: what a told stream holds says which it is.
    for (int i = 0; i < row.streams; ++i) {
        if (i > 0) {
            ASSERT_TRUE(session->setupMirror(static_cast<uint64_t>(i) + 1, &error)) << error;
        }
        auto sender =
            VideoStreamSender::connect("127.0.0.1", static_cast<uint16_t>(session->mirror.dataPort), session->keys());
        ASSERT_TRUE(sender);
        ASSERT_TRUE(sender->sendCodecData(clip->avcC, 0));
        for (int f = 0; f <= i; ++f)
            ASSERT_TRUE(sender->sendVideo(clip->frames[f].units, static_cast<uint64_t>(f) * 33333));
        sender->close();
        ASSERT_TRUE(session->teardown());
        if (i == 0 && row.watchBusy) {
            ASSERT_TRUE(saw(1));
        }
    }
    session->control.close();
    {
        std::lock_guard lock(mutex);
        busy = false;
    }
    released.notify_all();

    const int queued = row.watchBusy ? static_cast<int>(AirEvents::kMaxQueuedStreams) : row.streams;
    const int expected = std::min(row.streams, 1 + queued);
    ASSERT_TRUE(saw(2 * static_cast<size_t>(expected) + 1)) << log();
    watch.cancel();
    std::lock_guard lock(mutex);
    ASSERT_EQ(told.size(), 2 * static_cast<size_t>(expected) + 1) << log();
    EXPECT_EQ(told.back(), std::make_pair(Event::ReceiverEnded, std::shared_ptr<AirPlayServer>()));
    for (int i = 0; i < expected; ++i) {
        const auto& [started, stream] = told[2 * static_cast<size_t>(i)];
        EXPECT_EQ(started, Event::MirroringStarted) << i;
        EXPECT_EQ(told[2 * static_cast<size_t>(i) + 1], std::make_pair(Event::MirroringLost, stream)) << i;
        ASSERT_TRUE(stream) << i;
        std::vector<std::vector<uint8_t>> pictures;
        platform::AVPacketPtr packet(av_packet_alloc());
        while (airplay_take_received_video_packet(*stream, packet.get(), 0ms, nullptr) == 0)
            pictures.emplace_back(packet->data, packet->data + packet->size);
        ASSERT_EQ(pictures.size(), static_cast<size_t>(i) + 1) << "stream " << i;
        for (size_t f = 0; f < pictures.size(); ++f)
            EXPECT_EQ(pictures[f], clip->frames[f].units) << "stream " << i << " picture " << f;
    }
    const std::vector<std::string> lines = log_.lines();
    const auto refused = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("wait for the watcher: it is not told") != std::string::npos;
    });
    EXPECT_EQ(refused, row.streams - expected);
}

INSTANTIATE_TEST_SUITE_P(Receiver, ShortStreams,
                         ::testing::Values(ShortStreamsCase{"OneThatLeavesAtOnce", 1, false},
                                           ShortStreamsCase{"SeveralInARow",
                                                            static_cast<int>(AirEvents::kMaxQueuedStreams), false},
                                           ShortStreamsCase{"SeveralInARowWhileTheWatchIsBusy", 3, true},
                                           ShortStreamsCase{"MoreInARowThanTheReceiverQueuesForABusyWatch", 10, true}),
                         [](const ::testing::TestParamInfo<ShortStreamsCase>& row) { return row.param.name; });

// A stream set up for the watch waits in the receiver's queue until it has codec data; the
// watch's end lets it go at once (the queue and the stream hold each other otherwise).
TEST_F(ControlSession, TheWatchsEndLetsTheStreamsWaitingForItGo)
{
    auto watch = std::make_unique<MirroringWatch>(air_, [](MirroringWatch::Event, const std::string&) {});
    std::string error;
    auto session = openMirrorSession(Endpoint{"127.0.0.1", port_, {}}, "Lumacap,1", 1, &error);
    ASSERT_TRUE(session) << error;
    const std::shared_ptr<AirPlayServer> stream = air_mirror_stream(air_);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream.use_count(), 3) << "held by the handle, the queue and here";
    watch.reset();
    EXPECT_EQ(stream.use_count(), 2) << "held by the handle and here";
}

// ---- Busy ports: inside a network namespace of its own, the system's port range is narrowed to
// two ports that the test holds, so that no socket of the receiver can be bound.

namespace {

constexpr int kNoNamespace = 77;

// Runs `body` in a child process with a network namespace of its own (loopback up); returns the
// failures it reported, or nullopt when no namespace can be made here.
std::optional<std::string> inNetworkOfItsOwn(const std::function<std::string()>& body)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        std::string report;
        int code = 0;
        UniqueFd probe(socket(AF_INET, SOCK_DGRAM, 0));
        ifreq loopback{};
        std::strcpy(loopback.ifr_name, "lo");
        if (unshare(CLONE_NEWNET) != 0 || !(probe = UniqueFd(socket(AF_INET, SOCK_DGRAM, 0)))
            || ioctl(probe.get(), SIOCGIFFLAGS, &loopback) != 0) {
            code = kNoNamespace;
        } else {
            loopback.ifr_flags |= IFF_UP;
            report = ioctl(probe.get(), SIOCSIFFLAGS, &loopback) == 0 ? body() : "loopback does not come up";
        }
        (void)!write(pipeFds[1], report.data(), report.size());
        _exit(code);
    }
    close(pipeFds[1]);
    std::string report;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        report.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return "the child did not end normally\n" + report;
    if (WEXITSTATUS(status) == kNoNamespace)
        return std::nullopt;
    if (WEXITSTATUS(status) != 0)
        return "the child ended with status " + std::to_string(WEXITSTATUS(status)) + "\n" + report;
    return report;
}

bool setPortRange(int low, int high)
{
    std::ofstream out("/proc/sys/net/ipv4/ip_local_port_range");
    out << low << ' ' << high << '\n';
    out.flush();
    return static_cast<bool>(out);
}

// A socket on `port` that nothing else may share: a listening TCP socket, or a UDP one.
UniqueFd hold(uint16_t port, bool udp)
{
    UniqueFd fd(socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || (!udp && listen(fd.get(), 1) != 0))
        return UniqueFd();
    return fd;
}

}  // namespace

TEST(BusyPorts, FailToTheCallerAndASetupIsAnsweredWithAnError)
{
    auto report = inNetworkOfItsOwn([] {
        std::string failures;
        auto check = [&](bool ok, const std::string& what) {
            if (!ok)
                failures += what + "\n";
            return ok;
        };
        std::string log;
        platform::setLogSink([&](std::string_view line) { log += line; });
        constexpr int kFreeLow = 40000, kFreeHigh = 40019, kBusyLow = 40100, kBusyHigh = 40101;
        std::vector<UniqueFd> held;
        for (uint16_t port : {kBusyLow, kBusyHigh})
            for (bool udp : {false, true})
                held.push_back(hold(port, udp));
        if (!check(std::ranges::all_of(held, [](const UniqueFd& fd) { return static_cast<bool>(fd); }),
                   "the busy ports cannot be held")
            || !check(setPortRange(kBusyLow, kBusyHigh), "the port range cannot be set"))
            return failures;

        Air* refused = air_start(kMac, kName, 854, 480, 30, 0, 0, kReceiverKey);
        check(refused == nullptr, "air_start succeeded without a port");
        check(log.find("open port 0 bind failed") != std::string::npos, "no log line for the port: " + log);
        air_stop(&refused);

        check(setPortRange(kFreeLow, kFreeHigh), "the port range cannot be set");
        Air* air = air_start(kMac, kName, 854, 480, 30, 1, 0, kReceiverKey);
        if (!check(air != nullptr, "air_start failed with free ports"))
            return failures;
        auto connection = ControlConnection::open("127.0.0.1", air_get_control_port(air));
        NtpResponder ntp;
        AirSessionKey key{};
        auto ekey = ekey_wrap(*air_public_key(kReceiverKey), key, *air_generate_private_key());
        std::array<uint8_t, 16> eiv{};
        auto exchange = [&](std::span<const uint8_t> body) {
            if (!connection || !connection->sendRequest("SETUP", "rtsp://127.0.0.1/1", body))
                return std::string("(not sent)");
            auto reply = connection->readReply();
            return reply ? reply->head : std::string("(no reply)");
        };
        check(exchange(keysBody(*ekey, eiv, ntp.port(), "")).starts_with("RTSP/1.0 200 OK\r\n"),
              "the SETUP with the keys failed");

        check(setPortRange(kBusyLow, kBusyHigh), "the port range cannot be set");
        const std::string error2 = "RTSP/1.0 500 Internal Server Error\r\nServer: AirTunes/211.3\r\nCSeq: 2\r\n\r\n";
        const std::string error3 = "RTSP/1.0 500 Internal Server Error\r\nServer: AirTunes/211.3\r\nCSeq: 3\r\n\r\n";
        std::string mirror = exchange(streamBody(110, 1, 0));
        check(mirror == error2, "the mirror SETUP got " + mirror);
        std::string sound = exchange(streamBody(96, 0, 0));
        check(sound == error3, "the sound SETUP got " + sound);
        check(!air_has_mirror(air) && !air_has_audio(air), "a stream exists without its port");
        check(log.find("failed to start airplay") != std::string::npos
                  && log.find("failed to start airtunes") != std::string::npos,
              "no log line for the streams: " + log);

        check(setPortRange(kFreeLow, kFreeHigh), "the port range cannot be set");
        check(exchange(streamBody(110, 1, 0)).starts_with("RTSP/1.0 200 OK\r\n"), "the mirror SETUP failed");
        check(air_has_mirror(air) && air_is_running(air), "the session did not go on");
        air_stop(&air);
        platform::setLogSink(nullptr);
        return failures;
    });
    if (!report)
        GTEST_SKIP() << "no network namespace can be made here (needs root and unshare)";
    EXPECT_EQ(*report, "");
}
