/*
 * Reads the machine's description from the environment, /etc/os-release, uname and the DMI product
 * name; a missing source gives an empty or fixed value. currentLocale and preferredLanguage both
 * split locale names through parseLocale.
 */
#include "RavoAPI/SystemInfo.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>

namespace ravo {
namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    // An unset variable reads as empty, like one set to empty, so currentLocale moves on to the
    // next.
    return value ? value : "";
}

std::string firstLine(const char* path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// "en_US.UTF-8@euro" -> language "en", country "US".
LocaleParts parseLocale(const std::string& name)
{
    std::string base = name.substr(0, name.find_first_of(".@"));
    // The C locale names no language: the service hears American English, as from the live
    // upload's token.
    if (base.empty() || base == "C" || base == "POSIX")
        return {"en", "US"};
    const auto underscore = base.find('_');
    // A name with no region, such as "de.UTF-8", gives language "de" and no country.
    if (underscore == std::string::npos)
        return {base, std::nullopt};
    return {base.substr(0, underscore), base.substr(underscore + 1)};
}

}  // namespace

std::string appShortVersion()
{
    return LUMACAP_VERSION_TEXT;
}

std::string operatingSystemVersion()
{
    std::ifstream in("/etc/os-release");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VERSION_ID=", 0) == 0) {
            // 11 skips "VERSION_ID="; VERSION_ID="12" becomes 12 once both quotes are stripped.
            std::string value = line.substr(11);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            if (!value.empty())
                return value;
        }
    }
    utsname names{};
    return uname(&names) == 0 ? names.release : "";
}

std::string hardwareMachineName()
{
    utsname names{};
    return uname(&names) == 0 ? names.machine : "";
}

LocaleParts currentLocale()
{
    // The first set variable wins, so LC_ALL overrides LC_MESSAGES and LANG.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string value = environment(name);
        if (!value.empty())
            return parseLocale(value);
    }
    return parseLocale("C");
}

std::string preferredLanguage()
{
    std::string language = environment("LANGUAGE");
    // LANGUAGE lists languages separated by colons, and only the first counts: "de_AT:de" gives
    // "de-AT".
    language = language.substr(0, language.find(':'));
    LocaleParts parts = language.empty() ? currentLocale() : parseLocale(language);
    return parts.country ? parts.language + "-" + *parts.country : parts.language;
}

std::string deviceModelName()
{
    const std::string product = firstLine("/sys/class/dmi/id/product_name");
    // The file's first line is empty when the file is missing or unreadable.
    return product.empty() ? "PC" : product;
}

}  // namespace ravo
