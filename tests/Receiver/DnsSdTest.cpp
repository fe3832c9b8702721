// The advertising table: exact names and text records through a recording stand-in, and the
// Avahi implementation's start without a daemon. The end-to-end check with a real daemon runs in
// a private network namespace (advertising_netns.sh).
#include "LumacapKit/Receiver/dnssd.h"
#include "support.h"
#include "Platform/Core/KitLog.h"

#include <arpa/inet.h>
#include <avahi-common/strlst.h>
#include <gtest/gtest.h>
#include <mutex>

namespace {

// Records one register_service call as the fake receives it, so the tests can compare names, ports
// and text records after the calls return.
struct Registration {
    std::string name, type;
    uint16_t port;  // host byte order
    std::vector<uint8_t> txt;
    // True only when flags and interfaceIndex are 0 and both domain and host are null.
    bool defaults;  // flags 0, all interfaces, default domain and host
};
// Shared by every test in this file; recordingTable clears it and the counter below, so each test
// that reads them starts by calling recordingTable.
std::vector<Registration> registrations;
int deallocated = 0;

// Only its address is used, as a non-null handle that recordDeallocate never reads through.
int fakeRef;  // stands for a registered service

// Takes the place of register_service: it logs the call and hands back fakeRef as the service
// handle with result 0.
int recordRegister(DnsSdService** ref, uint32_t flags, uint32_t interfaceIndex, const char* name, const char* type,
                   const char* domain, const char* host, uint16_t port, uint16_t txtLength, const void* txtBytes)
{
    auto* bytes = static_cast<const uint8_t*>(txtBytes);
    // The port arrives in network byte order, so ntohs turns a big-endian 7000 back into 7000. The
    // text bytes are copied so they can be checked after the call returns.
    registrations.push_back({name, type, ntohs(port), std::vector<uint8_t>(bytes, bytes + txtLength),
                             flags == 0 && interfaceIndex == 0 && !domain && !host});
    *ref = reinterpret_cast<DnsSdService*>(&fakeRef);
    return 0;
}

// Counts withdrawals; the first test expects one for each service it registered.
void recordDeallocate(DnsSdService*)
{
    ++deallocated;
}

// The wire form of a text record: each "key=value" after its length byte.
std::vector<uint8_t> txtBytes(std::initializer_list<std::string> entries)
{
    // Each entry's length must fit the single length byte (at most 255). For example, "pw=0"
    // becomes 4 followed by 'p', 'w', '=', '0'.
    std::vector<uint8_t> out;
    for (const std::string& entry : entries) {
        out.push_back(static_cast<uint8_t>(entry.size()));
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

// A real table, with its register and deallocate entries swapped for the recording ones, so
// registrations land in the list instead of the table's own functions.
DnsSd* recordingTable()
{
    registrations.clear();
    deallocated = 0;
    DnsSd* table = dnssd_create(nullptr);
    table->register_service = recordRegister;
    table->deallocate = recordDeallocate;
    return table;
}

}  // namespace

TEST(DnsSd, RegistersBothServicesWithTheirExactTextRecords)
{
    const uint8_t mac[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xFE};
    EXPECT_EQ(dnssd_device_id(mac), "01:02:03:04:05:FE");
    EXPECT_EQ(dnssd_raop_name(mac, "Lumacap(Phone)"), "0102030405FE@Lumacap(Phone)");

    DnsSd* table = recordingTable();
    // The AirPlay registration is expected to return 0 and the RAOP one 1.
    EXPECT_EQ(dnssd_register_airplay(table, dnssd_device_id(mac).c_str(), "Lumacap(Phone)", 7000), 0);
    EXPECT_EQ(dnssd_register_raop(table, dnssd_raop_name(mac, "Lumacap(Phone)").c_str(), 7000), 1);
    ASSERT_EQ(registrations.size(), 2u);

    const Registration& airplay = registrations[0];
    EXPECT_EQ(airplay.name, "Lumacap(Phone)");
    EXPECT_EQ(airplay.type, "_airplay._tcp");
    EXPECT_EQ(airplay.port, 7000);
    EXPECT_TRUE(airplay.defaults);
    EXPECT_EQ(airplay.txt, txtBytes({"deviceid=01:02:03:04:05:FE", "features=0x527FFFF7", "model=AppleTV3,1", "pw=0",
                                     "rmodel=AppleTV3,1", "srcvers=211.3", "rrv=1.01"}));

    const Registration& raop = registrations[1];
    EXPECT_EQ(raop.name, "0102030405FE@Lumacap(Phone)");
    EXPECT_EQ(raop.type, "_raop._tcp");
    EXPECT_EQ(raop.port, 7000);
    EXPECT_TRUE(raop.defaults);
    EXPECT_EQ(raop.txt, txtBytes({"txtvers=1", "ch=2", "cn=3", "da=true", "et=3", "md=0,1,2", "pw=false", "sv=false",
                                  "sr=44100", "ss=16", "tp=UDP", "vn=65537", "vs=211.3", "am=AppleTV3,1", "sf=0x4"}));

    // What Avahi is handed keeps the order of the record.
    for (const Registration& registration : registrations) {
        AvahiStringList* list = nullptr;
        ASSERT_EQ(avahi_string_list_parse(registration.txt.data(), registration.txt.size(), &list), 0);
        // The 16 spare bytes let a serialization longer than the input show up as a mismatch
        // instead of being cut at the input's size; resize then keeps only the bytes written.
        std::vector<uint8_t> serialized(registration.txt.size() + 16);
        serialized.resize(avahi_string_list_serialize(list, serialized.data(), serialized.size()));
        avahi_string_list_free(list);
        EXPECT_EQ(serialized, registration.txt) << registration.type;
    }

    // Destroying withdraws both services and nulls the caller's pointer, so the later calls with a
    // null table and a null pointer leave the count at 2.
    dnssd_destroy(&table);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(deallocated, 2);
    dnssd_destroy(&table);  // a second withdrawal finds nothing
    dnssd_destroy(nullptr);
    EXPECT_EQ(deallocated, 2);
}

TEST(DnsSd, CutsInstanceNamesToWhatDnsSdTakes)
{
    DnsSd* table = recordingTable();
    // The 13-byte "0102030405FE@" prefix puts 'a' at byte 14 and the é pairs at bytes 15–16
    // through 63–64.
    std::string longName = "a";
    for (int i = 0; i < 30; ++i)
        longName += "\xC3\xA9";                         // and é: 61 bytes
    std::string raopName = "0102030405FE@" + longName;  // 74 bytes
    dnssd_register_raop(table, raopName.c_str(), 1);
    ASSERT_EQ(registrations.size(), 1u);
    // 63 bytes would split a character: 62 are kept.
    EXPECT_EQ(registrations[0].name, raopName.substr(0, 62));
    dnssd_destroy(&table);
}

TEST(DnsSd, StartsWithoutAnAvahiDaemonAndSaysSo)
{
    // The test stops here unless receiver_test::kNoSystemBus holds.
    ASSERT_TRUE(receiver_test::kNoSystemBus);
    std::mutex mutex;
    std::string log;
    // The sink locks before appending, in case log lines arrive from more than one thread.
    platform::setLogSink([&](std::string_view line) {
        std::lock_guard lock(mutex);
        log += line;
    });
    DnsSd* table = dnssd_create(nullptr);
    ASSERT_NE(table, nullptr);
    dnssd_register_airplay(table, "01:02:03:04:05:FE", "Lumacap(Phone)", 7000);
    dnssd_register_raop(table, "0102030405FE@Lumacap(Phone)", 7000);
    EXPECT_FALSE(table->problem.empty());  // what the receiver tells its watchers
    dnssd_destroy(&table);
    // The sink is removed before the log is read, since its lambda refers to locals of this test.
    platform::setLogSink(nullptr);
    EXPECT_NE(log.find("dnssd _airplay._tcp Lumacap(Phone) not advertised: "), std::string::npos) << log;
    EXPECT_NE(log.find("dnssd _raop._tcp 0102030405FE@Lumacap(Phone) not advertised: "), std::string::npos) << log;
}
