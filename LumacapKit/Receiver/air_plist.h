// Ownership of libplist nodes and buffers, and the few typed reads the control session needs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <plist/plist.h>
#include <span>
#include <string>
#include <vector>

#include "Platform/Core/PlistPtr.h"

// A binary property list of `root`.
inline std::vector<uint8_t> plist_to_binary(plist_t root)
{
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(bytes),
                             reinterpret_cast<uint8_t*>(bytes) + (bytes ? length : 0));
    plist_to_bin_free(bytes);
    return out;
}

// The root of a binary property list; null when the bytes are no binary property list.
inline PlistPtr plist_from_binary(std::span<const uint8_t> bytes)
{
    plist_t root = nullptr;
    if (!bytes.empty() && bytes.size() <= UINT32_MAX)
        plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
    return PlistPtr(root);
}

inline std::optional<uint64_t> plist_uint(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_UINT)
        return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return value;
}

inline std::optional<std::vector<uint8_t>> plist_data(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_DATA)
        return std::nullopt;
    char* bytes = nullptr;
    uint64_t length = 0;
    plist_get_data_val(node, &bytes, &length);
    std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(bytes),
                             reinterpret_cast<uint8_t*>(bytes) + (bytes ? length : 0));
    free(bytes);
    return out;
}

inline std::optional<std::string> plist_string(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string out = text ? text : "";
    free(text);
    return out;
}
