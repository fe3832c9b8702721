/*
 * Advertises the receiver's RAOP and AirPlay services over DNS-SD through Avahi. dnssd_create
 * fills a DnsSd table of function pointers with TXT-record builders and Avahi-backed register and
 * release functions. registerService builds a record through that table, registers it and stores
 * any error text in table->problem. Each registered service owns a DnsSdService with its own
 * threaded poll and client. Its callbacks publish the entry group once the daemon runs, rename and
 * republish on collisions, and make a new client when the daemon disconnects. dnssd_destroy
 * releases both services, each destructor stopping the poll thread before freeing the client.
 */
#include "LumacapKit/Receiver/dnssd.h"

#include "LumacapKit/Receiver/air_log.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

struct TxtEntry {
    const char* key;
    const char* value;
};

constexpr TxtEntry kRaopTxt[] = {
    {"txtvers", "1"}, {"ch", "2"},     {"cn", "3"},     {"da", "true"},       {"et", "3"},
    {"md", "0,1,2"},  {"pw", "false"}, {"sv", "false"}, {"sr", "44100"},      {"ss", "16"},
    {"tp", "UDP"},    {"vn", "65537"}, {"vs", "211.3"}, {"am", "AppleTV3,1"}, {"sf", "0x4"},
};

// "deviceid" comes first, with the MAC text of the handle.
constexpr TxtEntry kAirPlayTxt[] = {
    {"features", "0x527FFFF7"}, {"model", "AppleTV3,1"}, {"pw", "0"},
    {"rmodel", "AppleTV3,1"},   {"srcvers", "211.3"},    {"rrv", "1.01"},
};

// DNS-SD takes at most 63 bytes of an instance name; cut longer ones at a character boundary.
constexpr size_t kMaxInstanceName = 63;

// A null name gives an empty string. For a 70-byte name the cut starts at byte 63 and moves back
// over UTF-8 continuation bytes (10xxxxxx), so no character is split.
std::string instanceName(const char* name)
{
    std::string out = name ? name : "";
    if (out.size() <= kMaxInstanceName)
        return out;
    size_t cut = kMaxInstanceName;
    while (cut > 0 && (static_cast<uint8_t>(out[cut]) & 0xC0) == 0x80)
        --cut;
    out.resize(cut);
    return out;
}

void txtCreate(TxtRecord* record)
{
    record->bytes.clear();
}

// Each entry is stored as a length byte followed by "key=value". Key "ch" with value "2" gives 04
// 'c' 'h' '=' '2'. The call returns -1 for an empty key, an entry over 255 bytes, or a total past
// 65535.
int txtSetValue(TxtRecord* record, const char* key, uint8_t valueSize, const void* value)
{
    size_t keyLength = strlen(key);
    size_t entryLength = keyLength + 1 + valueSize;
    if (keyLength == 0 || entryLength > 255 || record->bytes.size() + 1 + entryLength > UINT16_MAX)
        return -1;
    record->bytes.push_back(static_cast<uint8_t>(entryLength));
    record->bytes.insert(record->bytes.end(), key, key + keyLength);
    record->bytes.push_back('=');
    auto* v = static_cast<const uint8_t*>(value);
    record->bytes.insert(record->bytes.end(), v, v + valueSize);
    return 0;
}

uint16_t txtLength(const TxtRecord* record)
{
    // The size fits in 16 bits because txtSetValue refuses any entry that would take it past
    // UINT16_MAX.
    return static_cast<uint16_t>(record->bytes.size());
}

const void* txtBytes(const TxtRecord* record)
{
    return record->bytes.data();
}

void txtDeallocate(TxtRecord* record)
{
    record->bytes.clear();
    record->bytes.shrink_to_fit();
}

}  // namespace

// ---- The Avahi implementation: one client and entry group per service, on a threaded poll.

struct DnsSdService {
    std::string name;  // the current name; a collision renames it
    std::string type;
    // registerService passes the port in network order; avahiRegister converts it back before
    // storing it here.
    uint16_t port = 0;  // host byte order
    AvahiStringList* txt = nullptr;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    // Set only after the poll thread has started, so the destructor never stops a poll that did
    // not run.
    bool pollStarted = false;

    // The poll thread is stopped first so that no callback runs while the client and the poll are
    // freed.
    ~DnsSdService()
    {
        if (pollStarted)
            avahi_threaded_poll_stop(poll);
        if (client)
            avahi_client_free(client);  // frees the entry group as well
        if (poll)
            avahi_threaded_poll_free(poll);
        avahi_string_list_free(txt);
    }
};

namespace {

void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata);

const char* clientError(AvahiClient* client)
{
    return avahi_strerror(avahi_client_errno(client));
}

void rename(DnsSdService* service)
{
    // The new name is copied into the service before Avahi's string is freed.
    char* alternative = avahi_alternative_service_name(service->name.c_str());
    air_log("dnssd %s %s renamed to %s after a name collision", service->type.c_str(), service->name.c_str(),
            alternative);
    service->name = alternative;
    avahi_free(alternative);
}

void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata);

void publish(DnsSdService* service, AvahiClient* client)
{
    // The group is made once and then reused across republishes.
    if (!service->group) {
        service->group = avahi_entry_group_new(client, groupCallback, service);
        if (!service->group) {
            air_log("dnssd %s %s failed: %s", service->type.c_str(), service->name.c_str(), clientError(client));
            return;
        }
    }
    // A group that already holds the service is left alone, so a repeated RUNNING state does not
    // add it twice.
    if (!avahi_entry_group_is_empty(service->group))
        return;
    // IPv4 only: every socket of the receiver is IPv4.
    int result;
    // Each collision renames the service and tries again, until the add succeeds or fails for
    // another reason.
    while ((result = avahi_entry_group_add_service_strlst(
                service->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0), service->name.c_str(),
                service->type.c_str(), nullptr, nullptr, service->port, service->txt))
           == AVAHI_ERR_COLLISION)
        rename(service);
    if (result >= 0)
        result = avahi_entry_group_commit(service->group);
    if (result < 0)
        air_log("dnssd %s %s failed: %s", service->type.c_str(), service->name.c_str(), avahi_strerror(result));
}

void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata)
{
    auto* service = static_cast<DnsSdService*>(userdata);
    // Avahi can call this before avahi_entry_group_new has returned, so the group is recorded here
    // as well.
    service->group = group;
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        air_log("dnssd %s %s published", service->type.c_str(), service->name.c_str());
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        rename(service);
        // Emptying the group lets publish add the service again under the new name.
        avahi_entry_group_reset(group);
        publish(service, avahi_entry_group_get_client(group));
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        air_log("dnssd %s %s failed: %s", service->type.c_str(), service->name.c_str(),
                clientError(avahi_entry_group_get_client(group)));
        break;
    default: break;
    }
}

void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata)
{
    auto* service = static_cast<DnsSdService*>(userdata);
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING: publish(service, client); break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host name changes; publish again once the daemon runs.
        if (service->group)
            avahi_entry_group_reset(service->group);
        break;
    case AVAHI_CLIENT_CONNECTING:
        air_log("dnssd %s %s waits for the avahi daemon", service->type.c_str(), service->name.c_str());
        break;
    case AVAHI_CLIENT_FAILURE:
        air_log("dnssd %s %s failed: %s", service->type.c_str(), service->name.c_str(), clientError(client));
        // Any other failure is only logged and the client is kept.
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
            // The daemon went away: wait for it to come back, then publish again.
            avahi_client_free(client);
            service->client = nullptr;
            service->group = nullptr;
            int error = 0;
            // With NO_FAIL the new client waits for the daemon instead of failing while it is
            // away.
            service->client = avahi_client_new(avahi_threaded_poll_get(service->poll), AVAHI_CLIENT_NO_FAIL,
                                               clientCallback, service, &error);
            if (!service->client)
                air_log("dnssd %s %s failed: %s", service->type.c_str(), service->name.c_str(), avahi_strerror(error));
        }
        break;
    }
}

int avahiRegister(DnsSdService** ref, uint32_t /*flags*/, uint32_t /*interfaceIndex*/, const char* name,
                  const char* type, const char* /*domain*/, const char* /*host*/, uint16_t port, uint16_t txtLength,
                  const void* txtBytes)
{
    auto service = std::make_unique<DnsSdService>();
    service->name = name;
    service->type = type;
    service->port = ntohs(port);
    // Turns the wire-format record into Avahi's string list, which the service owns and frees in
    // its destructor.
    if (txtLength > 0 && avahi_string_list_parse(txtBytes, txtLength, &service->txt) < 0) {
        air_log("dnssd %s %s failed: bad text record", type, service->name.c_str());
        // On this return and the ones below, the unique_ptr destroys the partial service and *ref
        // stays unset.
        return AVAHI_ERR_INVALID_RECORD;
    }
    service->poll = avahi_threaded_poll_new();
    if (!service->poll) {
        air_log("dnssd %s %s failed: no poll", type, service->name.c_str());
        return AVAHI_ERR_NO_MEMORY;
    }
    int error = 0;
    service->client = avahi_client_new(avahi_threaded_poll_get(service->poll), AVAHI_CLIENT_NO_FAIL, clientCallback,
                                       service.get(), &error);
    if (!service->client) {
        air_log("dnssd %s %s not advertised: %s", type, service->name.c_str(), avahi_strerror(error));
        return error;
    }
    // Read before the poll thread runs the client: no daemon to talk to yet.
    const bool waiting = avahi_client_get_state(service->client) == AVAHI_CLIENT_CONNECTING;
    if (avahi_threaded_poll_start(service->poll) < 0) {
        air_log("dnssd %s %s failed: no poll thread", type, service->name.c_str());
        return AVAHI_ERR_FAILURE;
    }
    service->pollStarted = true;
    *ref = service.release();
    // With no daemon yet, the service is still kept in *ref and publishes once the daemon appears.
    // The caller still receives a nonzero result, which registerService records as a problem.
    return waiting ? AVAHI_ERR_NO_DAEMON : 0;
}

void avahiDeallocate(DnsSdService* ref)
{
    std::unique_ptr<DnsSdService> service(ref);
}

// Builds the record of `entries` (after an optional first entry) and registers it.
template <size_t N>
void registerService(DnsSd* table, DnsSdService** ref, const char* name, const char* type, uint16_t port,
                     const TxtEntry (&entries)[N], const TxtEntry* first = nullptr)
{
    TxtRecord record;
    table->record_create(&record);
    // The optional first entry goes in ahead of the fixed ones; for AirPlay this is the device id.
    if (first)
        table->record_set_value(&record, first->key, static_cast<uint8_t>(strlen(first->value) % 256), first->value);
    for (const TxtEntry& entry : entries)
        table->record_set_value(&record, entry.key, static_cast<uint8_t>(strlen(entry.value)), entry.value);
    const int result =
        table->register_service(ref, 0, 0, instanceName(name).c_str(), type, nullptr, nullptr, htons(port),
                                table->record_length(&record), table->record_bytes(&record));
    // The table's error_text is used when present; otherwise the number is recorded, as in "error
    // -5".
    if (result != 0)
        table->problem = table->error_text ? table->error_text(result) : "error " + std::to_string(result);
    table->record_deallocate(&record);
}

}  // namespace

DnsSd* dnssd_create(int* error)
{
    auto table = std::make_unique<DnsSd>();
    *table = DnsSd{avahiRegister, avahiDeallocate, txtCreate, txtSetValue,    txtLength, txtBytes,
                   txtDeallocate, nullptr,         nullptr,   avahi_strerror, {}};
    // Creation always reports success.
    if (error)
        *error = 0;
    return table.release();
}

int dnssd_register_raop(DnsSd* table, const char* name, uint16_t port)
{
    registerService(table, &table->raop, name, kRaopServiceType, port, kRaopTxt);
    return 1;
}

int dnssd_register_airplay(DnsSd* table, const char* deviceId, const char* name, uint16_t port)
{
    const TxtEntry deviceEntry{"deviceid", deviceId};
    registerService(table, &table->airplay, name, kAirPlayServiceType, port, kAirPlayTxt, &deviceEntry);
    return 0;
}

void dnssd_destroy(DnsSd** table)
{
    if (!table || !*table)
        return;
    // Ownership is taken so the table is freed at the end of scope, and the caller's pointer is
    // cleared first.
    std::unique_ptr<DnsSd> owned(*table);
    *table = nullptr;
    // Each service present is released through the table's own deallocate.
    for (DnsSdService** ref : {&owned->raop, &owned->airplay}) {
        if (*ref)
            owned->deallocate(*ref);
        *ref = nullptr;
    }
}

std::string dnssd_device_id(const uint8_t mac[6])
{
    // 17 characters and the terminator, for example "0A:1B:2C:3D:4E:5F".
    char text[18];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

std::string dnssd_raop_name(const uint8_t mac[6], const std::string& name)
{
    // 12 hex digits, '@' and the terminator, for example "0A1B2C3D4E5F@" followed by the name.
    char prefix[14];
    snprintf(prefix, sizeof prefix, "%02X%02X%02X%02X%02X%02X@", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return prefix + name;
}
