// Calendar fields of a date-time text, shared by the date readers of the records.
#pragma once

#include <chrono>
#include <optional>

namespace ravo {

struct DateParts {
    using Sys = std::chrono::sys_time<std::chrono::milliseconds>;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The instant of these fields read as UTC; none when a field is out of range.
std::optional<DateParts::Sys> utcFromParts(const DateParts& parts);

}  // namespace ravo
