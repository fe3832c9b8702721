// Network advertising of the receiver: the mirroring service "_airplay._tcp" and the sound
// service "_raop._tcp" with their text records. The DNS-SD calls go through a table of function
// pointers, so that another implementation can stand in (tests record the registrations with it);
// the default implementation publishes through the Avahi daemon.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A DNS-SD text record: length-prefixed "key=value" entries, in the order they were set.
struct TxtRecord {
    std::vector<uint8_t> bytes;
};

// One registered service (opaque to the caller).
struct DnsSdService;

// Registers `name` of `type` on `port` (network byte order) with the text record. flags 0,
// interface index 0 (all), domain and host null (the defaults). Returns 0 or an error code;
// the reference is set whenever registration is under way (also while it waits for a daemon,
// which is told with an error code too).
using DnsSdRegister = int (*)(DnsSdService** ref, uint32_t flags, uint32_t interfaceIndex, const char* name,
                              const char* type, const char* domain, const char* host, uint16_t port, uint16_t txtLength,
                              const void* txtBytes);

struct DnsSd {
    DnsSdRegister register_service;
    void (*deallocate)(DnsSdService* ref);
    void (*record_create)(TxtRecord* record);
    int (*record_set_value)(TxtRecord* record, const char* key, uint8_t valueSize, const void* value);
    uint16_t (*record_length)(const TxtRecord* record);
    const void* (*record_bytes)(const TxtRecord* record);
    void (*record_deallocate)(TxtRecord* record);
    DnsSdService* raop;
    DnsSdService* airplay;
    // The text of a registration's error code.
    const char* (*error_text)(int code) = nullptr;
    // Why the last registration that did not succeed at once is not (or not yet) advertised;
    // empty while every registration went through.
    std::string problem;
};

inline constexpr const char* kAirPlayServiceType = "_airplay._tcp";
inline constexpr const char* kRaopServiceType = "_raop._tcp";

// A table filled with the default implementation; null when it cannot be allocated, and then
// *error (when given) becomes 2.
[[nodiscard]] DnsSd* dnssd_create(int* error);
// Registers the sound service under `name` on `port` (host byte order); returns 1.
int dnssd_register_raop(DnsSd* table, const char* name, uint16_t port);
// Registers the mirroring service under `name` with `deviceId` on `port`; returns 0.
int dnssd_register_airplay(DnsSd* table, const char* deviceId, const char* name, uint16_t port);
// Withdraws the registered services and frees the table; nothing when either pointer is null.
void dnssd_destroy(DnsSd** table);

// The two texts formed from the MAC: "01:02:03:04:05:FE" and "0102030405FE@name".
[[nodiscard]] std::string dnssd_device_id(const uint8_t mac[6]);
[[nodiscard]] std::string dnssd_raop_name(const uint8_t mac[6], const std::string& name);
