// The service's JSON objects as records. Each record lists its fields once, in a table of
// (kind, name); the table drives reading, writing and the dictionary form. Every field is
// optional: a missing key or a null leaves it empty (or zero), and keys no field names are
// ignored. A value of the wrong JSON type rejects the whole record, except a nested record,
// which is simply left empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravo {

using json = nlohmann::json;
using Date = std::chrono::sys_time<std::chrono::milliseconds>;

// The date transformer shared by every date field.
[[nodiscard]] std::optional<Date> dateFromText(std::string_view text);
[[nodiscard]] std::string textFromDate(Date date);

// A URL text as the service's records carry it: RFC 3986 characters only, not empty.
[[nodiscard]] bool isValidURLText(std::string_view text);

// Base of every record.
struct BaseModel {
    // Every field of every record may be absent.
    static bool isOptionalField(std::string_view) { return true; }
};

// A list field whose elements are records of T once converted. As read from JSON it holds the
// plain array; the endpoints that want records replace it by the converted records.
template <class T>
struct RecordList {
    std::optional<json> plain;
    std::optional<std::vector<T>> records;

    [[nodiscard]] bool empty() const { return !plain && !records; }
};

// Field kinds: how a value is read from JSON (false: the record cannot be built) and written.
namespace kind {

// Kinds stored as an optional JSON-ready value: written when present.
struct WritesWhenPresent {
    template <class Storage>
    static void write(const Storage& value, json& out, const char* key)
    {
        if (value)
            out[key] = *value;
    }
};

// Numbers and flags: always written, 0 and false included.
struct WritesAlways {
    template <class Storage>
    static void write(const Storage& value, json& out, const char* key)
    {
        out[key] = value;
    }
};

struct Text : WritesWhenPresent {
    using Storage = std::optional<std::string>;
    static bool read(const json& value, Storage& out);
};

struct Url : WritesWhenPresent {
    using Storage = std::optional<std::string>;
    static bool read(const json& value, Storage& out);
};

struct DateTime {
    using Storage = std::optional<Date>;
    static bool read(const json& value, Storage& out);
    static void write(const Storage& value, json& out, const char* key)
    {
        if (value)
            out[key] = textFromDate(*value);
    }
};

bool readInteger(const json& value, int64_t min, int64_t max, int64_t& out);
bool readReal(const json& value, double& out);

template <class Int>
struct Integer : WritesAlways {
    using Storage = Int;
    static bool read(const json& value, Storage& out)
    {
        int64_t v = 0;
        if (!readInteger(value, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(), v))
            return false;
        out = static_cast<Int>(v);
        return true;
    }
};
using I64 = Integer<int64_t>;
using I32 = Integer<int32_t>;

template <class Real>
struct Floating : WritesAlways {
    using Storage = Real;
    static bool read(const json& value, Storage& out)
    {
        double v = 0;
        if (!readReal(value, v))
            return false;
        out = static_cast<Real>(v);
        return true;
    }
};
using F64 = Floating<double>;
using F32 = Floating<float>;

struct Flag : WritesAlways {
    using Storage = bool;
    static bool read(const json& value, Storage& out);
};

// A nested record: one that cannot be built leaves the field empty and never rejects.
template <class T>
struct Rec {
    using Storage = std::shared_ptr<T>;
    static bool read(const json& value, Storage& out)
    {
        if (value.is_object()) {
            if (auto record = T::initWithDictionary(value))
                out = std::make_shared<T>(std::move(*record));
        }
        return true;
    }
    static void write(const Storage& value, json& out, const char* key)
    {
        if (value)
            out[key] = value->toDictionary();
    }
};

// A list taken unchanged.
struct List : WritesWhenPresent {
    using Storage = std::optional<json>;
    static bool read(const json& value, Storage& out)
    {
        if (!value.is_array())
            return false;
        out = value;
        return true;
    }
};

template <class T>
struct Records {
    using Storage = RecordList<T>;
    static bool read(const json& value, Storage& out)
    {
        if (!value.is_array())
            return false;
        out.plain = value;
        return true;
    }
    static void write(const Storage& value, json& out, const char* key)
    {
        if (value.records)
            out[key] = T::arrayToDictionaries(*value.records);
        else if (value.plain)
            out[key] = *value.plain;
    }
};

// Any JSON value, taken unchanged.
struct Any : WritesWhenPresent {
    using Storage = std::optional<json>;
    static bool read(const json& value, Storage& out)
    {
        out = value;
        return true;
    }
};

}  // namespace kind

// One record's fields, found by their JSON key.
template <class M>
class FieldTable {
public:
    struct Entry {
        const char* name;
        bool (*read)(M& record, const json& value);
        void (*write)(const M& record, json& out);
    };

    explicit FieldTable(std::vector<Entry> entries) : entries_(std::move(entries))
    {
        for (size_t i = 0; i < entries_.size(); ++i)
            index_.emplace(entries_[i].name, i);
    }

    [[nodiscard]] const Entry* find(std::string_view key) const
    {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second];
    }
    [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string_view, size_t> index_;
};

namespace mapping {

template <class M>
std::optional<M> fromDictionary(const json& object)
{
    if (!object.is_object())
        return std::nullopt;
    const auto& table = M::fields();
    M record;
    for (const auto& [key, value] : object.items()) {
        if (value.is_null())
            continue;
        if (const auto* entry = table.find(key); entry && !entry->read(record, value))
            return std::nullopt;
    }
    return record;
}

template <class M>
json toDictionary(const M& record)
{
    json out = json::object();
    for (const auto& entry : M::fields().entries())
        entry.write(record, out);
    return out;
}

// Elements that are neither objects nor arrays are skipped; an inner array adds its records in
// its place; one object that cannot be built makes the whole result none.
template <class M>
bool appendRecords(const json& array, std::vector<M>& out)
{
    for (const auto& element : array) {
        if (element.is_array()) {
            if (!appendRecords(element, out))
                return false;
        } else if (element.is_object()) {
            auto record = fromDictionary<M>(element);
            if (!record)
                return false;
            out.push_back(std::move(*record));
        }
    }
    return true;
}

template <class M>
std::optional<std::vector<M>> arrayFromDictionaries(const json& array)
{
    if (!array.is_array())
        return std::nullopt;
    std::vector<M> out;
    out.reserve(array.size());
    if (!appendRecords(array, out))
        return std::nullopt;
    return out;
}

template <class M>
json arrayToDictionaries(const std::vector<M>& records)
{
    json out = json::array();
    for (const auto& record : records)
        out.push_back(record.toDictionary());
    return out;
}

// Writes JSON text; text that is not valid UTF-8 is replaced rather than refused.
std::string dump(const json& value);

}  // namespace mapping

// Converts a list field to records in place; a list that is absent or cannot be converted
// leaves the field empty.
template <class T>
void convertRecords(RecordList<T>& list)
{
    std::optional<std::vector<T>> records;
    if (list.plain)
        records = mapping::arrayFromDictionaries<T>(*list.plain);
    list.plain.reset();
    list.records = std::move(records);
}

}  // namespace ravo

// Declares a field of a record from its table line.
#define RAVO_DECLARE_FIELD(Kind, name) ::ravo::kind::Kind::Storage name{};
// One entry of a record's field table (inside a function template over M).
#define RAVO_FIELD_ENTRY(Kind, name)                                                                                \
    Entry{#name, [](M& record, const ::ravo::json& value) { return ::ravo::kind::Kind::read(value, record.name); }, \
          [](const M& record, ::ravo::json& out) { ::ravo::kind::Kind::write(record.name, out, #name); }},

// The operations every record offers.
#define RAVO_RECORD(Name)                                                                                  \
    static const ::ravo::FieldTable<Name>& fields();                                                       \
    [[nodiscard]] static std::optional<Name> initWithDictionary(const ::ravo::json& object)                \
    {                                                                                                      \
        return ::ravo::mapping::fromDictionary<Name>(object);                                              \
    }                                                                                                      \
    [[nodiscard]] ::ravo::json toDictionary() const                                                        \
    {                                                                                                      \
        return ::ravo::mapping::toDictionary(*this);                                                       \
    }                                                                                                      \
    [[nodiscard]] std::string toJSONString() const                                                         \
    {                                                                                                      \
        return ::ravo::mapping::dump(toDictionary());                                                      \
    }                                                                                                      \
    [[nodiscard]] static std::optional<std::vector<Name>> arrayFromDictionaries(const ::ravo::json& array) \
    {                                                                                                      \
        return ::ravo::mapping::arrayFromDictionaries<Name>(array);                                        \
    }                                                                                                      \
    [[nodiscard]] static ::ravo::json arrayToDictionaries(const std::vector<Name>& records)                \
    {                                                                                                      \
        return ::ravo::mapping::arrayToDictionaries(records);                                              \
    }
