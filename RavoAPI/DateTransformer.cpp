// Dates of the service's records: "yyyy-MM-dd'T'HH:mm:ss.SSSZ" first, then the same without the
// fraction, then a wider ISO 8601 reading. Fixed grammar, no locale.
#include <array>
#include <cstdio>

#include "RavoAPI/BaseModel.h"
#include "RavoAPI/DateParts.h"

namespace ravo {
namespace {

using namespace std::chrono;

// Reads a date text from left to right, one field at a time. Each method either consumes what it
// matched or reports failure, and `pos_` never passes the end of the text.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool take(char c)
    {
        if (!peek(c))
            return false;
        ++pos_;
        return true;
    }
    // Exactly `count` digits.
    bool digits(int count, int& out)
    {
        // Accumulates digits into `out`. On failure `out` is left unchanged, although the digits
        // already read stay consumed.
        int v = 0;
        for (int i = 0; i < count; ++i) {
            if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9')
                return false;
            v = v * 10 + (text_[pos_++] - '0');
        }
        out = v;
        return true;
    }
    // One or more digits as a fraction of a second in milliseconds; returns the digit count.
    int fraction(int& millis)
    {
        // Only the first three digits count, and each of those is kept in the sum. For ".5" the
        // sum is 5, scaled to 500 ms; ".123456" gives 123, with the last three digits dropped
        // rather than rounded. Zero digits returns 0 and sets millis to 0.
        int count = 0;
        int64_t scaled = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            if (count < 3)
                scaled = scaled * 10 + (text_[pos_] - '0');
            ++count;
            ++pos_;
        }
        for (int i = count; i < 3; ++i)
            scaled *= 10;
        millis = static_cast<int>(scaled);
        return count;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

enum class ZoneForm { Required, Optional };

// Sets how many fraction digits a reading accepts and whether a zone is required. A minFraction
// above 0 makes the '.' mandatory.
struct Pattern {
    int minFraction;  // digits; 0 with maxFraction 0: no fraction allowed
    int maxFraction;
    ZoneForm zone;
};

// "Z", "+hh", "+hhmm" or "+hh:mm".
bool readZone(Cursor& c, int& offsetMinutes, bool& present)
{
    // An absent zone is a success with `present` false; the caller decides whether that is
    // allowed.
    present = false;
    offsetMinutes = 0;
    if (c.take('Z')) {
        present = true;
        return true;
    }
    int sign = 0;
    if (c.take('+'))
        sign = 1;
    else if (c.take('-'))
        sign = -1;
    else
        return true;
    int hours = 0, minutes = 0;
    if (!c.digits(2, hours))
        return false;
    // If the text ends right after "+hh", minutes stay 0. Otherwise one colon is optional, so
    // "+0530" and "+05:30" both read as 330 minutes.
    if (!c.atEnd()) {
        c.take(':');
        if (!c.digits(2, minutes))
            return false;
    }
    // Out-of-range offsets such as "+24" or "+05:60" reject the whole text.
    if (hours > 23 || minutes > 59)
        return false;
    offsetMinutes = sign * (hours * 60 + minutes);
    present = true;
    return true;
}

std::optional<Date> parse(std::string_view text, const Pattern& pattern)
{
    Cursor c(text);
    DateParts p;
    // The date and time fields are fixed-width with fixed separators, so "2024-1-05T..." fails at
    // the month.
    if (!(c.digits(4, p.year) && c.take('-') && c.digits(2, p.month) && c.take('-') && c.digits(2, p.day) && c.take('T')
          && c.digits(2, p.hour) && c.take(':') && c.digits(2, p.minute) && c.take(':') && c.digits(2, p.second)))
        return std::nullopt;
    int millis = 0;
    if (c.take('.')) {
        const int count = c.fraction(millis);
        // A '.' needs at least one digit, even when minFraction is 0. With maxFraction 0, any
        // fraction fails this reading, so the text falls through to the next pattern.
        if (count < std::max(pattern.minFraction, 1) || count > pattern.maxFraction)
            return std::nullopt;
    } else if (pattern.minFraction > 0) {
        return std::nullopt;
    }
    int offset = 0;
    bool zone = false;
    // Any text left after the zone rejects this reading.
    if (!readZone(c, offset, zone) || !c.atEnd())
        return std::nullopt;
    if (!zone && pattern.zone == ZoneForm::Required)
        return std::nullopt;
    auto utc = utcFromParts(p);
    if (!utc)
        return std::nullopt;
    // Converts local time to UTC by subtracting the offset. "10:00:00+02:00" gives 08:00:00 UTC,
    // and "-05:30" adds 330 minutes.
    return *utc + milliseconds(millis) - minutes(offset);
}

// The three readings, tried in order.
constexpr std::array<Pattern, 3> kDatePatterns{{
    {3, 3, ZoneForm::Required},  // yyyy-MM-dd'T'HH:mm:ss.SSSZ
    {0, 0, ZoneForm::Required},  // yyyy-MM-dd'T'HH:mm:ssZ
    {0, 9, ZoneForm::Optional},  // ISO 8601: any fraction, zone optional (then UTC)
}};

}  // namespace

// Month and day are cast to unsigned, so a negative value wraps and fails `ok()`. A second of 60
// is accepted and rolls into the next minute.
std::optional<DateParts::Sys> utcFromParts(const DateParts& p)
{
    const year_month_day ymd{year(p.year), month(static_cast<unsigned>(p.month)), day(static_cast<unsigned>(p.day))};
    if (!ymd.ok() || p.hour > 23 || p.minute > 59 || p.second > 60)
        return std::nullopt;
    return DateParts::Sys(sys_days(ymd)) + hours(p.hour) + minutes(p.minute) + seconds(p.second);
}

std::optional<Date> dateFromText(std::string_view text)
{
    // The first pattern that reads the text wins, and the strict forms come before the lenient ISO
    // reading.
    for (const auto& pattern : kDatePatterns)
        if (auto date = parse(text, pattern))
            return date;
    return std::nullopt;
}

std::string textFromDate(Date date)
{
    // Flooring to days keeps the time of day non-negative for instants before 1970. The output
    // always has three fraction digits and "+0000", the form the first pattern reads back.
    const auto day = floor<days>(date);
    const year_month_day ymd(day);
    const hh_mm_ss<milliseconds> time(date - day);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03d+0000", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return buffer;
}

}  // namespace ravo
