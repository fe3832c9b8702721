// The session-key exchange against an independent wrap (Python's cryptography package).
#include "LumacapKit/Receiver/air_ekey.h"

#include "support.h"
#include "KitLogCapture.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>

using namespace receiver_test;

namespace {

constexpr AirPrivateKey kReceiverKey = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                                        0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                                        0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
constexpr AirPrivateKey kEphemeralKey = {0x5d, 0xab, 0x08, 0x7e, 0x62, 0x4a, 0x8a, 0x4b, 0x79, 0xe1, 0x7f,
                                         0x8b, 0x83, 0x80, 0x0e, 0xe6, 0x6f, 0x3b, 0xb1, 0x29, 0x26, 0x18,
                                         0xb6, 0xfd, 0x1c, 0x2f, 0x8b, 0x27, 0xff, 0x88, 0xe0, 0xeb};
constexpr AirSessionKey kSessionKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::vector<uint8_t> pythonWrap(const AirPublicKey& receiverPublic)
{
    int status = -1;
    std::string out = run(std::string("/usr/bin/python3 ") + EKEY_WRAP_SCRIPT + " " + hex(receiverPublic) + " "
                              + hex(kSessionKey) + " " + hex(kEphemeralKey),
                          &status);
    EXPECT_EQ(status, 0);
    return unhex(out.substr(0, out.find('\n')));
}

}  // namespace

TEST(Ekey, IndependentWrapUnwrapsAndMatchesOurs)
{
    auto receiverPublic = air_public_key(kReceiverKey);
    ASSERT_TRUE(receiverPublic);
    // RFC 7748's test key pair, so that the public half is checked too.
    EXPECT_EQ(hex(*receiverPublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

    std::vector<uint8_t> independent = pythonWrap(*receiverPublic);
    ASSERT_EQ(independent.size(), kEkeySize);
    auto ours = ekey_wrap(*receiverPublic, kSessionKey, kEphemeralKey);
    ASSERT_TRUE(ours);
    EXPECT_EQ(hex(*ours), hex(independent));

    auto unwrapped = ekey_unwrap(kReceiverKey, independent);
    ASSERT_TRUE(unwrapped);
    EXPECT_EQ(*unwrapped, kSessionKey);
}

TEST(Ekey, RefusesEveryChangedByteAndOtherLengths)
{
    std::vector<uint8_t> ekey = pythonWrap(*air_public_key(kReceiverKey));
    ASSERT_EQ(ekey.size(), kEkeySize);
    for (size_t at = 0; at < ekey.size(); ++at) {
        std::vector<uint8_t> changed = ekey;
        changed[at] ^= 0x01;
        EXPECT_FALSE(ekey_unwrap(kReceiverKey, changed)) << "byte " << at;
    }
    std::vector<uint8_t> longer = ekey;
    longer.push_back(0);
    EXPECT_FALSE(ekey_unwrap(kReceiverKey, longer));
    EXPECT_FALSE(ekey_unwrap(kReceiverKey, std::span(ekey).first(71)));
    EXPECT_FALSE(ekey_unwrap(kReceiverKey, {}));

    AirPrivateKey otherReceiver = kReceiverKey;
    otherReceiver[5] ^= 0x40;
    EXPECT_FALSE(ekey_unwrap(otherReceiver, ekey));

    // An ephemeral key of low order gives an all-zero secret: refused, not used as a key.
    std::vector<uint8_t> lowOrder = ekey;
    std::fill(lowOrder.begin() + 8, lowOrder.begin() + 40, 0);
    EXPECT_FALSE(ekey_unwrap(kReceiverKey, lowOrder));
}

TEST(Ekey, KeyFileIsCreatedPrivateAndReadBack)
{
    TempDir dir;
    std::string path = (dir.path() / "receiver.key").string();
    AirPrivateKey first{};
    ASSERT_TRUE(air_load_or_create_private_key(path, first));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);

    AirPrivateKey again{};
    ASSERT_TRUE(air_load_or_create_private_key(path, again));
    EXPECT_EQ(first, again);

    std::string bad = (dir.path() / "short.key").string();
    std::ofstream(bad) << "too short";
    AirPrivateKey untouched{};
    untouched[0] = 42;
    EXPECT_FALSE(air_load_or_create_private_key(bad, untouched));
    EXPECT_EQ(untouched[0], 42);
    EXPECT_FALSE(air_load_or_create_private_key((dir.path() / "missing" / "dir.key").string(), untouched));
}

// A key file that others could read (left so by hand, a copy, an archive) is made private, and
// the log says so; the key in it is still the receiver's.
TEST(Ekey, AKeyFileOthersCanReadIsMadePrivate)
{
    TempDir dir;
    std::string path = (dir.path() / "receiver.key").string();
    AirPrivateKey first{};
    ASSERT_TRUE(air_load_or_create_private_key(path, first));
    for (mode_t loose : {0644, 0640, 0604, 0660}) {
        ASSERT_EQ(chmod(path.c_str(), loose), 0);
        lumacap_test::KitLogCapture log;
        AirPrivateKey again{};
        ASSERT_TRUE(air_load_or_create_private_key(path, again)) << std::oct << loose;
        EXPECT_EQ(again, first);
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << std::oct << loose;
        EXPECT_NE(log.text().find("made private (0600)"), std::string::npos) << log.text();
    }
}

// A key path that names no regular file is refused at once, whatever stands there: a pipe would
// hold a reading open for ever, and neither its mode nor a folder's or a device's is changed.
TEST(Ekey, AKeyPathThatIsNoRegularFileIsRefusedAtOnce)
{
    TempDir dir;
    AirPrivateKey real{};
    ASSERT_TRUE(air_load_or_create_private_key(dir.path("real.key"), real));
    struct Row {
        const char* name;
        std::function<bool(const std::string&)> make;
    };
    const Row rows[] = {
        {"folder", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }},
        {"pipe", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; }},
        // The null device, made here (it needs root); its mode is this node's own.
        {"device", [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
        {"link to a key",
         [&dir](const std::string& p) { return symlink(dir.path("real.key").c_str(), p.c_str()) == 0; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.path(std::string(row.name) + ".key");
        if (!row.make(path)) {
            ASSERT_EQ(std::string(row.name), "device") << strerror(errno);
            continue;  // not root: no device of our own to try
        }
        struct stat before {};
        ASSERT_EQ(lstat(path.c_str(), &before), 0);

        AirPrivateKey untouched{};
        untouched[0] = 42;
        auto load = std::async(std::launch::async, [&] { return air_load_or_create_private_key(path, untouched); });
        // Only guards against a hang: the refusal never waits for anything.
        if (load.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the load still waits";
            if (const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); writer >= 0)
                close(writer);  // lets a reader blocked on the pipe go
        }
        EXPECT_FALSE(load.get());
        EXPECT_EQ(untouched[0], 42);
        struct stat after {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    struct stat info {};
    ASSERT_EQ(stat(dir.path("real.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}
