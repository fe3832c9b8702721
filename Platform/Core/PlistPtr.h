// Ownership of a libplist node: the node and all below it are freed with the pointer. Header
// only, so the core library does not link libplist; each user links it.
#pragma once

#include <memory>
#include <plist/plist.h>

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;
