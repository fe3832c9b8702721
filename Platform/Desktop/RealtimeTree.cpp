/*
 * Implements the realtime database's data model as plain functions over a JSON tree: Path splits
 * slash-separated text into segments, and setAt, mergeAt and valueAt walk those segments through
 * nested objects. Writes store values in normalized form, so the tree never holds arrays, nulls or
 * empty objects. Queries rely on two orderings: keyLess orders keys and compareValues orders child
 * values, and queryChildren sorts a location's children with them and trims the result to a last-N
 * window. Generated keys and server-timestamp placeholders are built and resolved here too;
 * generateKey keeps its state in function statics behind a mutex.
 */
#include "Platform/Desktop/RealtimeTree.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <random>

namespace platform::realtime {

Path::Path(std::string_view text)
{
    size_t start = 0;
    // The `<=` test lets one more pass run after the last slash, so trailing text is read and
    // empty pieces are skipped: "/a//b/" gives "a", "b", and "" gives the root.
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            segments_.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string Path::toString() const
{
    if (segments_.empty())
        return "/";
    std::string out;
    for (const auto& s : segments_)
        out += "/" + s;
    return out;
}

std::string Path::key() const
{
    return segments_.empty() ? std::string() : segments_.back();
}

Path Path::child(const Path& relative) const
{
    Path out = *this;
    out.segments_.insert(out.segments_.end(), relative.segments_.begin(), relative.segments_.end());
    return out;
}

Path Path::parent() const
{
    Path out = *this;
    if (!out.segments_.empty())
        out.segments_.pop_back();
    return out;
}

// This is a prefix test on segments, so "/a" contains "/a/b" and "/a" itself, but not "/ab".
bool Path::contains(const Path& other) const
{
    return other.segments_.size() >= segments_.size()
           && std::equal(segments_.begin(), segments_.end(), other.segments_.begin());
}

// Drops as many leading segments of `other` as this path has, with no check, so the
// contains(other) precondition is what keeps the begin() offset in range.
Path Path::relative(const Path& other) const
{
    Path out;
    out.segments_.assign(other.segments_.begin() + static_cast<std::ptrdiff_t>(segments_.size()),
                         other.segments_.end());
    return out;
}

// Children that normalize to null are left out, so an array or object left with no children
// becomes null itself. For example, [null, 5] becomes {"1": 5} and [] becomes null.
Value normalized(const Value& value)
{
    if (value.is_array()) {
        Value object = Value::object();
        for (size_t i = 0; i < value.size(); ++i) {
            Value child = normalized(value[i]);
            if (!child.is_null())
                object[std::to_string(i)] = std::move(child);
        }
        return object.empty() ? Value() : object;
    }
    if (!value.is_object())
        return value;
    Value object = Value::object();
    for (const auto& [key, child] : value.items()) {
        Value c = normalized(child);
        if (!c.is_null())
            object[key] = std::move(c);
    }
    return object.empty() ? Value() : object;
}

namespace {

void setAtSegments(Value& node, const std::vector<std::string>& segments, size_t index, const Value& value)
{
    if (index == segments.size()) {
        node = normalized(value);
        return;
    }
    // When there is nothing here and the write is a removal, the function returns without building
    // empty objects down to the path.
    if (!node.is_object()) {
        if (value.is_null())
            return;
        node = Value::object();
    }
    // operator[] inserts a null entry when the key is absent, which is why a null child is erased
    // after the recursion.
    Value& child = node[segments[index]];
    setAtSegments(child, segments, index + 1, value);
    if (child.is_null())
        node.erase(segments[index]);
    // An emptied parent becomes null, so its own parent erases it in turn. For example, removing
    // "/a/b" from {"a":{"b":1}} leaves the whole tree null.
    if (node.empty())
        node = Value();
}

}  // namespace

void setAt(Value& tree, const Path& path, const Value& value)
{
    setAtSegments(tree, path.segments(), 0, value);
}

void mergeAt(Value& tree, const Path& path, const Value& children)
{
    if (!children.is_object())
        return;
    // Each key goes through Path, so a key like "x/y" writes two levels down. A `children` value
    // that is not an object changes nothing.
    for (const auto& [key, child] : children.items())
        setAt(tree, path.child(Path(key)), child);
}

namespace {

std::optional<int64_t> integerKey(const std::string& key)
{
    // Eleven characters is the length of "-2147483648", the longest 32-bit integer. Keys with
    // leading zeros and "-0" are refused, so "007" sorts as text.
    if (key.empty() || key.size() > 11)
        return std::nullopt;
    const bool negative = key[0] == '-';
    const std::string_view digits = std::string_view(key).substr(negative ? 1 : 0);
    if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || negative)))
        return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (ec != std::errc() || end != key.data() + key.size())
        return std::nullopt;
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return value;
}

int typeRank(const Value& v)
{
    if (v.is_null())
        return 0;
    // Ranks false below true, so flags order by value before any number.
    if (v.is_boolean())
        return v.get<bool>() ? 2 : 1;
    if (v.is_number())
        return 3;
    if (v.is_string())
        return 4;
    return 5;
}

}  // namespace

bool keyLess(const std::string& a, const std::string& b)
{
    auto ia = integerKey(a);
    auto ib = integerKey(b);
    // Two integer keys compare by number, so "2" comes before "10". Otherwise an integer key comes
    // before any other key, so "10" comes before "a". Two non-integer keys compare by their bytes.
    if (ia && ib)
        return *ia < *ib;
    if (ia || ib)
        return ia.has_value();
    return a < b;
}

int compareValues(const Value& a, const Value& b)
{
    const int ra = typeRank(a);
    const int rb = typeRank(b);
    if (ra != rb)
        return ra < rb ? -1 : 1;
    // Every number compares as a double, so 2 and 2.0 are equal and the key then decides.
    if (ra == 3) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (ra == 4) {
        const auto& x = a.get_ref<const std::string&>();
        const auto& y = b.get_ref<const std::string&>();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return 0;  // objects, and equal flags or nulls: the key decides
}

// "vf" is written only together with "l", and fromWire accepts it only as "r", so both directions
// agree on a limited query.
Value QueryParams::wireObject() const
{
    Value object = Value::object();
    if (limitToLast) {
        object["l"] = *limitToLast;
        object["vf"] = "r";
    }
    if (orderByChild)
        object["i"] = *orderByChild;
    return object;
}

std::optional<QueryParams> QueryParams::fromWire(const Value& object)
{
    QueryParams query;
    if (object.is_null())
        return query;
    if (!object.is_object())
        return std::nullopt;
    for (const auto& [key, value] : object.items()) {
        // Ordering by ".priority" is accepted but kept as no ordering child, so such a query falls
        // back to key order.
        if (key == "i" && value.is_string() && value.get<std::string>() != ".priority")
            query.orderByChild = value.get<std::string>();
        else if (key == "i" && value.is_string())
            continue;
        else if (key == "l" && value.is_number_unsigned())
            query.limitToLast = value.get<uint32_t>();
        else if (key == "vf" && value == "r")
            continue;
        else
            return std::nullopt;  // start/end bounds, first-N windows: not asked for here
    }
    return query;
}

namespace {

// The value at `path` inside `tree`, or none: valueAt without the copy.
const Value* findAt(const Value& tree, const Path& path)
{
    const Value* node = &tree;
    for (const auto& segment : path.segments()) {
        if (!node->is_object())
            return nullptr;
        auto it = node->find(segment);
        if (it == node->end())
            return nullptr;
        node = &*it;
    }
    return node;
}

}  // namespace

Value valueAt(const Value& tree, const Path& path)
{
    const Value* node = findAt(tree, path);
    return node ? *node : Value();
}

std::string listenKey(const Path& path, const QueryParams& query)
{
    // nlohmann objects keep their keys sorted, so equal params always dump to the same text. The
    // default query gives "/a|".
    return path.toString() + "|" + (query.isDefault() ? std::string() : query.wireObject().dump());
}

bool queryLess(const QueryParams& query, const std::string& keyA, const Value& a, const std::string& keyB,
               const Value& b)
{
    if (query.orderByChild) {
        // A child without the ordering path compares as null, so it sorts first, in key order.
        static const Value absent;
        const Path index(*query.orderByChild);
        const Value* x = findAt(a, index);
        const Value* y = findAt(b, index);
        const int c = compareValues(x ? *x : absent, y ? *y : absent);
        if (c != 0)
            return c < 0;
    }
    return keyLess(keyA, keyB);
}

void sortInQueryOrder(std::vector<std::pair<std::string, Value>>& children, const QueryParams& query)
{
    // The comparator is complete because ties fall through to the key, and keys within an object
    // are unique.
    std::stable_sort(children.begin(), children.end(), [&](const auto& a, const auto& b) {
        return queryLess(query, a.first, a.second, b.first, b.second);
    });
}

std::vector<std::pair<std::string, Value>> queryChildren(const Value& data, const QueryParams& query)
{
    std::vector<std::pair<std::string, Value>> children;
    if (!data.is_object())
        return children;
    for (const auto& [key, child] : data.items())
        children.emplace_back(key, child);
    sortInQueryOrder(children, query);
    // Keeps the last N children in query order. For example, with five children and a limit of 2,
    // the first three are erased.
    if (query.limitToLast && children.size() > *query.limitToLast)
        children.erase(children.begin(), children.end() - static_cast<std::ptrdiff_t>(*query.limitToLast));
    return children;
}

Value queryValue(const Value& data, const QueryParams& query)
{
    // With no query, the data is returned as it is, including a non-object value.
    if (query.isDefault() || !data.is_object())
        return data;
    Value object = Value::object();
    for (auto& [key, child] : queryChildren(data, query))
        object[key] = std::move(child);
    return object.empty() ? Value() : object;
}

std::string generateKey(int64_t nowMs)
{
    // 64 characters in ascending byte order, so keys sort as their times do.
    static constexpr char kAlphabet[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    static_assert(sizeof(kAlphabet) == 65);
    static std::mutex mutex;
    static int64_t lastTime = -1;
    static std::array<int, 12> lastRandom{};
    static std::mt19937_64 random{std::random_device{}()};

    std::lock_guard lock(mutex);
    // The increment carries like an odometer. If the last digit is 63, it becomes 0 and the digit
    // before it goes up by one, so later keys sort after earlier ones.
    if (nowMs == lastTime) {
        // Same millisecond: count up so the order of making is kept.
        int i = 11;
        for (; i >= 0 && lastRandom[static_cast<size_t>(i)] == 63; --i)
            lastRandom[static_cast<size_t>(i)] = 0;
        if (i >= 0)
            ++lastRandom[static_cast<size_t>(i)];
    } else {
        for (auto& r : lastRandom)
            r = static_cast<int>(random() % 64);
        lastTime = nowMs;
    }
    std::string key(20, ' ');
    int64_t t = nowMs;
    // Writes the time as 8 base-64 digits, most significant first. For example, nowMs = 65 = 1*64
    // + 1 gives "------00".
    for (int i = 7; i >= 0; --i) {
        key[static_cast<size_t>(i)] = kAlphabet[t % 64];
        t /= 64;
    }
    for (size_t i = 0; i < 12; ++i)
        key[8 + i] = kAlphabet[lastRandom[i]];
    return key;
}

Value serverTimestamp()
{
    return Value{{".sv", "timestamp"}};
}

bool isServerTimestamp(const Value& value)
{
    return value == serverTimestamp();
}

Value resolvedServerValues(const Value& value, int64_t nowMs)
{
    // Only an exact {".sv": "timestamp"} object is replaced. Any other object is copied with each
    // of its children resolved.
    if (isServerTimestamp(value))
        return nowMs;
    if (!value.is_object())
        return value;
    Value out = Value::object();
    for (const auto& [key, child] : value.items())
        out[key] = resolvedServerValues(child, nowMs);
    return out;
}

}  // namespace platform::realtime
