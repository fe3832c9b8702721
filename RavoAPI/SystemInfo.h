// What the client tells the service about this machine: the values of the user agent and of
// the current device record.
#pragma once

#include <optional>
#include <string>

namespace ravo {

struct LocaleParts {
    std::string language;                // "en"
    std::optional<std::string> country;  // "US"; none for a locale without a region
};

std::string appShortVersion();
// The distribution's version ("12"), else the kernel release.
std::string operatingSystemVersion();
// The kernel's machine name ("x86_64").
std::string hardwareMachineName();
// From LC_ALL, LC_MESSAGES or LANG; the C and POSIX locales read as American English (en-US).
LocaleParts currentLocale();
// The first of the user's preferred languages ("en-US"), from LANGUAGE or the locale.
std::string preferredLanguage();
// The machine's product name, or the generic name of a desktop computer.
std::string deviceModelName();

}  // namespace ravo
