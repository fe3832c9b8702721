// The data model of the realtime database: a JSON tree addressed by slash-separated paths, its
// key and value orderings, query windows (order by a child, last N) and generated keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::realtime {

using Value = nlohmann::json;

// Bounds on what a server message may hold. The tree's walks recurse, so deeper nesting or
// longer paths are refused before they reach it; the database itself stores far less. Each
// value costs a node of the cache and each child an event, many times its few bytes of text, so
// a message of more values is dropped unparsed: a room's history of about a thousand chat
// messages fits, and new messages come one by one whatever the history.
constexpr size_t kMaxNestingDepth = 128;
constexpr size_t kMaxPathSegments = 64;
constexpr size_t kMaxMessageValues = 10000;

class Path {
public:
    Path() = default;
    // Empty segments are dropped: "/a//b/" is "a/b".
    explicit Path(std::string_view text);

    [[nodiscard]] const std::vector<std::string>& segments() const { return segments_; }
    [[nodiscard]] bool isRoot() const { return segments_.empty(); }
    // "/" for the root, "/a/b" otherwise.
    [[nodiscard]] std::string toString() const;
    // The last segment; empty at the root.
    [[nodiscard]] std::string key() const;
    [[nodiscard]] Path child(const Path& relative) const;
    [[nodiscard]] Path parent() const;
    // True when `other` is this path or lies below it.
    [[nodiscard]] bool contains(const Path& other) const;
    // `other` relative to this path; call only when contains(other).
    [[nodiscard]] Path relative(const Path& other) const;

    bool operator==(const Path&) const = default;

private:
    std::vector<std::string> segments_;
};

// Arrays become objects keyed by index, null children and empty objects go away: the form in
// which the database stores a value.
[[nodiscard]] Value normalized(const Value& value);

// The value at `path` inside `tree` (null when absent).
[[nodiscard]] Value valueAt(const Value& tree, const Path& path);
// Replaces the value at `path` (null removes it, emptied parents go with it).
void setAt(Value& tree, const Path& path, const Value& value);
// Replaces each child named by a key of `children` (keys may be paths) below `path`.
void mergeAt(Value& tree, const Path& path, const Value& children);

// The database's key order: keys that are 32-bit integers first, by number, then the others
// by their bytes.
[[nodiscard]] bool keyLess(const std::string& a, const std::string& b);
// The order of values for ordering by a child: absent/null, false, true, numbers, texts, objects.
[[nodiscard]] int compareValues(const Value& a, const Value& b);

// What a query selects from a location's children.
struct QueryParams {
    std::optional<std::string> orderByChild;  // a child path
    std::optional<uint32_t> limitToLast;

    [[nodiscard]] bool isDefault() const { return !orderByChild && !limitToLast; }
    // The query object of a listen request ("i", "l", "vf").
    [[nodiscard]] Value wireObject() const;
    // Reads a listen request's query object; nullopt for what this database does not serve.
    [[nodiscard]] static std::optional<QueryParams> fromWire(const Value& object);
    bool operator==(const QueryParams&) const = default;
};

// One listen per location and query: the key under which client and server keep it.
[[nodiscard]] std::string listenKey(const Path& path, const QueryParams& query);

// The query's order of two children (by the ordering child, then by key).
[[nodiscard]] bool queryLess(const QueryParams& query, const std::string& keyA, const Value& a, const std::string& keyB,
                             const Value& b);
// Puts children in the query's order.
void sortInQueryOrder(std::vector<std::pair<std::string, Value>>& children, const QueryParams& query);

// The children a query shows of `data`, in the query's order.
[[nodiscard]] std::vector<std::pair<std::string, Value>> queryChildren(const Value& data, const QueryParams& query);
// The same children as one object (null when none).
[[nodiscard]] Value queryValue(const Value& data, const QueryParams& query);

// A new child key: 8 characters of the time in milliseconds, then 12 random ones; keys made in
// the same millisecond by this process still sort in the order they were made.
[[nodiscard]] std::string generateKey(int64_t nowMs);

// The placeholder that the server replaces with its own time.
[[nodiscard]] Value serverTimestamp();
[[nodiscard]] bool isServerTimestamp(const Value& value);
// Replaces every placeholder inside `value` with `nowMs`.
[[nodiscard]] Value resolvedServerValues(const Value& value, int64_t nowMs);

}  // namespace platform::realtime
