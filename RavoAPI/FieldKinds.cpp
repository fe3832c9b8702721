/*
 * Turns loose JSON values into typed field storage, and also provides URL-text validation and a
 * JSON dump that tolerates invalid UTF-8. Each reader returns false only when the JSON type cannot
 * be used. A value of a usable type that still fails validation, such as a malformed URL or an
 * unreadable date text, returns true and leaves the field empty or unchanged. Numbers, strings and
 * booleans are accepted across kinds where that makes sense.
 */
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "RavoAPI/BaseModel.h"

namespace ravo {
namespace kind {

bool Text::read(const json& value, Storage& out)
{
    if (value.is_string()) {
        out = value.get_ref<const std::string&>();
    } else if (value.is_number_unsigned()) {
        // The unsigned check comes before the signed one so that values above INT64_MAX keep their
        // exact digits.
        out = std::to_string(value.get<uint64_t>());
    } else if (value.is_number_integer()) {
        out = std::to_string(value.get<int64_t>());
    } else if (value.is_number_float()) {
        char buffer[32];
        // Uses the shortest text that reads back as the same double. If the buffer is too small,
        // the field becomes an empty string rather than failing.
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value.get<double>());
        out = std::string(buffer, ec == std::errc() ? end : buffer);
    } else if (value.is_boolean()) {
        // A JSON boolean is a number to the service's clients: 1 or 0.
        out = std::string(1, value.get<bool>() ? '1' : '0');
    } else {
        return false;
    }
    return true;
}

bool Url::read(const json& value, Storage& out)
{
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    // An invalid URL text still counts as read, but `out` keeps its previous value.
    if (isValidURLText(text))
        out = text;
    return true;
}

bool DateTime::read(const json& value, Storage& out)
{
    if (value.is_string()) {
        out = dateFromText(value.get_ref<const std::string&>());
        return true;
    }
    double seconds = 0;
    if (!readReal(value, seconds))
        return false;
    // Seconds since 1970; beyond any plausible date the field stays empty.
    if (std::isfinite(seconds) && std::fabs(seconds) < 1e14)
        out = Date(std::chrono::milliseconds(std::llround(seconds * 1000.0)));
    return true;
}

bool readInteger(const json& value, int64_t min, int64_t max, int64_t& out)
{
    // Unsigned values above `max` fail here, before any cast to signed could wrap.
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(max))
            return false;
        out = static_cast<int64_t>(v);
    } else if (value.is_number_integer()) {
        out = value.get<int64_t>();
    } else if (value.is_number_float()) {
        // Fractions are truncated toward zero, so 3.9 gives 3 and -3.9 gives -3. NaN fails the
        // comparison and is rejected.
        const double v = std::trunc(value.get<double>());
        if (!(v >= static_cast<double>(min) && v <= static_cast<double>(max)))
            return false;
        out = static_cast<int64_t>(v);
    } else if (value.is_boolean()) {
        out = value.get<bool>() ? 1 : 0;
    } else {
        return false;
    }
    // The final range check covers the signed-integer and boolean paths, which were not checked
    // above.
    return out >= min && out <= max;
}

bool readReal(const json& value, double& out)
{
    if (value.is_number()) {
        out = value.get<double>();
        return true;
    }
    if (value.is_boolean()) {
        out = value.get<bool>() ? 1.0 : 0.0;
        return true;
    }
    return false;
}

bool Flag::read(const json& value, Storage& out)
{
    if (value.is_boolean()) {
        out = value.get<bool>();
        return true;
    }
    if (value.is_number()) {
        // Any non-zero number is true, and so is NaN, since NaN compares unequal to 0.
        out = value.get<double>() != 0.0;
        return true;
    }
    return false;
}

}  // namespace kind

// Accepts only non-empty text made of the listed characters. A '%' must be followed by two hex
// digits, which are then skipped, so "%2F" passes but "%2" and "%G1" fail.
bool isValidURLText(std::string_view text)
{
    if (text.empty())
        return false;
    static constexpr std::string_view allowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:/?#[]@!$&'()*+,;=";
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            auto hex = [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; };
            if (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2]))
                return false;
            i += 2;
        } else if (allowed.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

namespace mapping {

std::string dump(const json& value)
{
    // Compact output in which invalid UTF-8 is replaced instead of raising an exception.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace mapping
}  // namespace ravo
