/*
 * Gives realtime chat messages three helpers: a name to show, a time read from the created_at
 * text, and a sameness test. The time comes from one of two paths. Text with a '-' is read as a
 * local wall-clock date-time through the private parser, while any other text is read as
 * milliseconds since 1970.
 */
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "RavoAPI/DateParts.h"
#include "RavoAPI/Models.h"

namespace ravo {
namespace {

using namespace std::chrono;

// "yyyy-MM-dd HH:mm:ss" as a wall-clock time of the local time zone.
std::optional<Date> parseLocalDateTime(std::string_view text)
{
    // 'd' stands for any ASCII digit, and every other character must match exactly. Both "-" and
    // ":" are fixed at their positions.
    static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
    // The length check comes first, so the loop below never indexes past the end of text.
    if (text.size() != shape.size())
        return std::nullopt;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        // For example, a '/' where the shape has '-', or a letter in a digit position, gives none.
        if (shape[i] == 'd' ? !digit : text[i] != shape[i])
            return std::nullopt;
    }
    // Reads count digits starting at at. They were all checked above, so there is no sign, and at
    // most four digits cannot overflow an int.
    auto number = [&](size_t at, size_t count) {
        int v = 0;
        for (size_t i = at; i < at + count; ++i)
            v = v * 10 + (text[i] - '0');
        return v;
    };
    // The offsets 0, 5, 8, 11, 14 and 17 are where year, month, day, hour, minute and second begin
    // in the shape.
    DateParts parts{number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2), number(17, 2)};
    // utcFromParts only serves as a range test here; its result is not used. Any parts it turns
    // down give none, before mktime could normalise them into another day.
    if (!utcFromParts(parts))
        return std::nullopt;
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so month 1 becomes tm_mon 0.
    tm.tm_year = parts.year - 1900;
    tm.tm_mon = parts.month - 1;
    tm.tm_mday = parts.day;
    tm.tm_hour = parts.hour;
    tm.tm_min = parts.minute;
    tm.tm_sec = parts.second;
    // A value of -1 lets mktime decide whether daylight saving time applies at that wall-clock
    // time.
    tm.tm_isdst = -1;
    // mktime reads the fields as local time, and -1 is its failure result.
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1))
        return std::nullopt;
    return Date(seconds(t));
}

}  // namespace

std::optional<std::string> Msg::getDisplayName() const
{
    // An empty display name is treated like a missing one. If user_name is absent too, the result
    // is empty.
    if (user_display_name && !user_display_name->empty())
        return user_display_name;
    return user_name;
}

std::optional<Date> Msg::createdAtDate() const
{
    // An absent created_at gives no time, unlike an unreadable number, which gives the current
    // time below.
    if (!created_at)
        return std::nullopt;
    const std::string& text = *created_at;
    // Any '-' in the text selects the date-time path.
    if (text.find('-') != std::string::npos) {
        // The fraction and any zone after it are cut away; the rest is local wall-clock time.
        std::string local = text.substr(0, text.find('.'));
        for (char& c : local)
            if (c == 'T')
                c = ' ';
        return parseLocalDateTime(local);
    }
    // Leading blanks, an optional sign and the leading digits; 0 without digits.
    const int64_t millis = std::strtoll(text.c_str(), nullptr, 10);
    // Zero, negative values and non-numeric text all take this branch and give the current time,
    // truncated to milliseconds.
    if (millis < 1)
        return time_point_cast<milliseconds>(system_clock::now());
    return Date(milliseconds(millis));
}

bool Msg::isEqual(const Msg& other) const
{
    // Only text and user_id are compared, so created_at and the other fields are ignored. Two
    // messages with both user_ids absent and equal text count as equal.
    return text == other.text && user_id == other.user_id;
}

}  // namespace ravo
