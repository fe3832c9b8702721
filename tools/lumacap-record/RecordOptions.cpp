/*
 * Turns the driver's command line into an Options value or a one-line message, and supplies the
 * helpers the driver uses around it: the usage text, how an output is classified and shown, the
 * receiver key's path and folder, and a MAC address derived from the key. parseArguments walks
 * argv once. It handles bare flags inline and value flags through the kValueFlags table, whose
 * handlers either set a field or return the error. Checks that need the whole line (output kind,
 * format against a live output, mic against mirrored sound) run after the loop. The --format
 * choices in both the error and the usage text are built from the muxer's table.
 */
#include "tools/lumacap-record/RecordOptions.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace lumacap_record {
namespace {

// Inclusive bounds for each side of --size, so 16x16 and 8192x8192 are both accepted.
constexpr int kMinSide = 16;
constexpr int kMaxSide = 8192;
constexpr int kMaxFps = 240;
constexpr const char* kLiveScheme = "rlsp://";
// Joined under the configuration folder by defaultKeyPath; makeKeyFolder creates this folder and
// the one above it.
constexpr const char* kKeyFolder = "lumacap";
constexpr const char* kKeyFileName = "receiver.key";

struct MicName {
    const char* name;
    MicSource source;
};
// The names --mic accepts, matched exactly and case-sensitively. MicSource::Microphone has no name
// here, so it is reached only as the default when --mic is absent.
constexpr MicName kMicNames[] = {
    {"pulse", MicSource::Pulse},
    {"alsa", MicSource::Alsa},
    {"tone", MicSource::Tone},
    {"none", MicSource::None},
};

// What may stand at the key's path instead of a file, by lstat's file type.
struct FileKind {
    mode_t type;
    const char* name;
};
// Matched against st_mode & S_IFMT. S_IFLNK can match because keyPathProblem uses lstat, which
// does not follow a link. Block and character devices share one wording.
constexpr FileKind kNotAFile[] = {
    {S_IFDIR, "a folder"}, {S_IFIFO, "a named pipe"}, {S_IFCHR, "a device"},
    {S_IFBLK, "a device"}, {S_IFSOCK, "a socket"},    {S_IFLNK, "a symbolic link"},
};

// The whole text as a decimal integer in [low, high].
std::optional<long long> integer(const std::string& text, long long low, long long high)
{
    long long value = 0;
    const char* end = text.data() + text.size();
    // from_chars accepts a leading minus but no plus sign or spaces. The ptr check rejects
    // trailing text, so "12x" and " 12" fail, and overflow gives an error code. Example:
    // integer("300", 1, 240) parses but fails the high bound.
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
        return std::nullopt;
    return value;
}

// The output formats --format takes, from the muxer's table: "N (label)" or "N label" each, the
// last joined by `last`.
std::string formatChoices(const char* numberThenLabel, const char* last)
{
    std::vector<std::string> choices;
    // Refused formats are skipped, so what is offered matches what the --format handler accepts.
    for (const MuxerOutputFormat& f : kMuxerOutputFormats) {
        if (f.refused)
            continue;
        char choice[64];
        // The pattern receives the type as int and then the label, so it must use %d before %s; a
        // choice longer than 63 characters is cut short by snprintf.
        snprintf(choice, sizeof choice, numberThenLabel, static_cast<int>(f.type), f.label);
        choices.emplace_back(choice);
    }
    std::string text;
    for (size_t i = 0; i < choices.size(); ++i)
        text += (i == 0 ? "" : i + 1 == choices.size() ? last : ", ") + choices[i];
    return text;
}

bool startsWithNoCase(const std::string& text, const char* prefix)
{
    // Only strlen(prefix) characters are compared; a text shorter than the prefix differs at its
    // terminating NUL and so fails.
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

std::string hostName()
{
    char name[256] = {};
    // One byte is held back in a zeroed buffer, so the name stays terminated even if gethostname
    // truncates it. An error or an empty name falls back to the fixed name.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "Lumacap";
    return name;
}

std::string homeFolder()
{
    // HOME counts only when it is absolute; otherwise the password database is asked, and an empty
    // result tells defaultKeyPath there is no home folder.
    if (const char* home = getenv("HOME"); home && home[0] == '/')
        return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/')
        return entry->pw_dir;
    return {};
}

// One flag with a value: sets the option or answers what is wrong with the value.
using ValueHandler = std::function<std::optional<std::string>(Options&, const std::string&)>;
// On success the handler has already written into Options and returns nullopt; a returned message
// goes straight back out of parseArguments.
struct ValueFlag {
    const char* flag;
    ValueHandler apply;
};

const ValueFlag kValueFlags[] = {
    {"--name",
     [](Options& o, const std::string& v) -> std::optional<std::string> {
         if (v.empty())
             return "--name needs a non-empty name";
         o.name = v;
         return std::nullopt;
     }},
    {"--size",
     [](Options& o, const std::string& v) -> std::optional<std::string> {
         // Splits at the first x: "1280x720" gives 1280 and 720. "1280x720x2" fails because
         // "720x2" has trailing text. With no x, both sides are nullopt.
         const size_t x = v.find('x');
         auto w = x == std::string::npos ? std::nullopt : integer(v.substr(0, x), kMinSide, kMaxSide);
         auto h = x == std::string::npos ? std::nullopt : integer(v.substr(x + 1), kMinSide, kMaxSide);
         if (!w || !h)
             return "--size takes WxH, each from " + std::to_string(kMinSide) + " to " + std::to_string(kMaxSide)
                    + " (got \"" + v + "\")";
         o.width = static_cast<int>(*w);
         o.height = static_cast<int>(*h);
         return std::nullopt;
     }},
    {"--fps",
     [](Options& o, const std::string& v) -> std::optional<std::string> {
         auto fps = integer(v, 1, kMaxFps);
         if (!fps)
             return "--fps takes a whole number from 1 to " + std::to_string(kMaxFps) + " (got \"" + v + "\")";
         o.fps = static_cast<int>(*fps);
         return std::nullopt;
     }},
    {"--bitrate",
     [](Options& o, const std::string& v) -> std::optional<std::string> {
         // Bounded to the positive int32 range, so the cast to int32_t below cannot wrap.
         auto rate = integer(v, 1, INT32_MAX);
         if (!rate)
             return "--bitrate takes bits per second, from 1 to " + std::to_string(INT32_MAX) + " (got \"" + v + "\")";
         o.recording.averageBitRate = static_cast<int32_t>(*rate);
         return std::nullopt;
     }},
    {"--format",
     [](Options& o, const std::string& v) -> std::optional<std::string> {
         auto number = integer(v, INT32_MIN, INT32_MAX);
         // Any int32 parses first. The entry muxer_output_format returns counts only when its type
         // equals the number given and it is not refused.
         const MuxerOutputFormat* format = number ? &muxer_output_format(static_cast<int>(*number)) : nullptr;
         if (!format || format->type != *number || format->refused)
             return "--format takes " + formatChoices("%d (%s)", " or ") + " (got \"" + v + "\")";
         o.recording.muxerFormat = format->type;
         return std::nullopt;
     }},
    {"--rotation",
     [](Options& o, const std::string& v) -> std::optional<std::string> {
         auto degrees = integer(v, INT32_MIN, INT32_MAX);
         // Any int32 parses; rotationFromDegrees decides which values give a rotation.
         auto rotation = degrees ? rotationFromDegrees(*degrees) : std::nullopt;
         if (!rotation)
             return "--rotation takes 0, 90, 180 or 270 (got \"" + v + "\")";
         o.recording.rotation = *rotation;
         return std::nullopt;
     }},
    {"--mic",
     [](Options& o, const std::string& v) -> std::optional<std::string> {
         for (const MicName& m : kMicNames) {
             if (v == m.name) {
                 o.mic = m.source;
                 return std::nullopt;
             }
         }
         return "--mic takes pulse, alsa, tone or none (got \"" + v + "\")";
     }},
    {"--key-file",
     [](Options& o, const std::string& v) -> std::optional<std::string> {
         // An empty keyFile in Options means the default path, so an explicit empty value is
         // refused instead of silently becoming the default.
         if (v.empty())
             return "--key-file needs a path";
         o.keyFile = v;
         return std::nullopt;
     }},
};

// `text` broken after its commas into lines of at most kUsageWidth, each after the first indented.
std::string wrapped(const std::string& text, size_t indent)
{
    // Each piece runs up to and including a comma. The space after it is skipped by start = end +
    // 1 and is put back as a single space, or replaced by a newline and the indent. column starts
    // at indent because the first line follows text already that wide. A piece is never split.
    constexpr size_t kUsageWidth = 96;
    std::string out;
    size_t column = indent;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(", ", start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string piece = text.substr(start, end - start);
        // A break needs at least one piece already on the line (column > indent), so a piece
        // longer than 96 still stands alone on its line.
        if (column > indent && column + 1 + piece.size() > kUsageWidth) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            column += 1;
        }
        out += piece;
        column += piece.size();
        start = end + 1;
    }
    return out;
}

}  // namespace

std::variant<Options, std::string> parseArguments(int argc, const char* const* argv)
{
    Options options;
    bool formatGiven = false;
    bool micGiven = false;
    bool flagsEnded = false;
    std::optional<std::string> output;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" has size 1, so it is taken as OUTPUT. After "--" every argument is OUTPUT, so
        // a path beginning with "-" can be given.
        if (!flagsEnded && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--") {
                flagsEnded = true;
            } else if (arg == "--help" || arg == "-h") {
                options.help = true;
            } else if (arg == "--verbose" || arg == "-v") {
                options.verbose = true;
            } else if (arg == "--reencode") {
                options.recording.videoSource = RVVideoSource::reencoded;
            } else if (arg == "--mirrored-sound") {
                options.recording.audioSource = RVAudioSource::mirrored;
            } else {
                const ValueFlag* flag = nullptr;
                // Lookup is by exact match, so "--fps=30" is an unknown option. The value is
                // always the next argument, even if it begins with "-".
                for (const ValueFlag& f : kValueFlags)
                    if (arg == f.flag)
                        flag = &f;
                if (!flag)
                    return "unknown option \"" + arg + "\"";
                if (i + 1 >= argc)
                    return arg + " needs a value";
                if (auto problem = flag->apply(options, argv[++i]))
                    return *problem;
                // Set only after the handler accepted the value, so the checks after the loop can
                // tell an explicit choice from a default.
                formatGiven |= arg == "--format";
                micGiven |= arg == "--mic";
            }
        } else if (output) {
            return "one OUTPUT only (got \"" + *output + "\" and \"" + arg + "\")";
        } else {
            output = arg;
        }
    }
    // --help skips every later check, even a missing OUTPUT. An unknown option or a bad value seen
    // in the loop still returns its error first.
    if (options.help)
        return options;
    if (!output || output->empty())
        return "no OUTPUT: give a file path or an rlsp:// URL";
    options.output = *output;
    const bool live = isLiveUrl(options.output);
    // Any other scheme is refused, and so is a path that merely contains "://". The text goes
    // through displayName so that no user part or query reaches the message.
    if (!live && options.output.find("://") != std::string::npos)
        return "OUTPUT is a file path or an rlsp:// URL (got \"" + displayName(options.output) + "\")";
    // Without --format, the default follows the output kind. With it, a live output accepts only
    // the live format, while a file output keeps whatever the handler accepted.
    if (!formatGiven)
        options.recording.muxerFormat = live ? RVMuxerFormatLiveTS : RVMuxerFormatMP4;
    else if (live && options.recording.muxerFormat != RVMuxerFormatLiveTS)
        return "an rlsp:// OUTPUT is the live output: leave --format out or give "
               + std::to_string(RVMuxerFormatLiveTS);
    // Checked after the loop, so the order of the two flags does not matter.
    if (options.mirroredSound() && micGiven)
        return "--mic and --mirrored-sound exclude each other: the mirrored sound replaces the microphone";
    // An empty name here means --name was absent, since its handler refuses empty values.
    if (options.name.empty())
        options.name = hostName();
    return options;
}

std::string usage(const char* program)
{
    // The width of "  --format N         ", so wrapped format choices line up under the first one.
    constexpr size_t kUsageIndent = 21;
    // A fresh Options supplies the shown defaults, so the help text follows the struct's
    // initializers.
    const Options defaults;
    return std::string("usage: ") + program +
           " [options] OUTPUT\n"
           "\n"
           "Starts the mirroring receiver, waits for a phone to mirror its screen and records it to\n"
           "OUTPUT (a file path, or an rlsp:// URL for a live upload) until Ctrl-C (or SIGTERM,\n"
           "SIGHUP) or until the phone stops mirroring; the output is always finished before the\n"
           "program ends. The receiver's control port is printed on standard error as\n"
           "\"control port: N\", then one line per recorder state (\"state: Recording\").\n"
           "The media kit's own log lines join them there only with --verbose.\n"
           "An existing file is never overwritten.\n"
           "\n"
           "  --name TEXT        the receiver's name (default: this host's name)\n"
           "  --size WxH         the display offered to the phone (default " + std::to_string(defaults.width) + "x" +
           std::to_string(defaults.height) +
           ")\n"
           "  --fps N            its highest frame rate (default " + std::to_string(defaults.fps) +
           ")\n"
           "  --reencode         decode the mirrored video and encode it again at --bitrate\n"
           "                     (default: the phone's H.264 is written as it comes)\n"
           "  --bitrate BPS      video bit rate in bit/s (default " + std::to_string(defaults.recording.averageBitRate) +
           ")\n"
           "  --format N         " +
           wrapped(formatChoices("%d %s", ", ") + " (default " + std::to_string(defaults.recording.muxerFormat) + ", or " +
                       std::to_string(RVMuxerFormatLiveTS) + " for an rlsp:// OUTPUT)",
                   kUsageIndent) +
           "\n"
           "  --rotation DEG     display rotation written into the file: 0, 90, 180, 270 (default " +
           std::to_string(static_cast<int>(defaults.recording.rotation)) +
           ")\n"
           "  --mirrored-sound   record the phone's own sound instead of the microphone\n"
           "  --mic SOURCE       pulse, alsa, tone (a test tone) or none (silence); default: PulseAudio,\n"
           "                     then ALSA; a device that does not open records silence, said once\n"
           "  --key-file PATH    the receiver's private key, made (mode 0600) when missing (default:\n"
           "                     $XDG_CONFIG_HOME/lumacap/receiver.key, else ~/.config/lumacap/receiver.key)\n"
           "  -v, --verbose      also the log lines of the receiver, the recorder, the muxer and FFmpeg\n"
           "                     on standard error\n"
           "  -h, --help         this text\n"
           "\n"
           "Exit status: 0 when the output was finished, 1 when the recording failed or was cut\n"
           "short by an error (or plays but stays a fragmented movie), 2 for bad arguments.\n";
}

bool isLiveUrl(const std::string& output)
{
    return startsWithNoCase(output, kLiveScheme);
}

std::string displayName(const std::string& output)
{
    const size_t scheme = output.find("://");
    if (scheme == std::string::npos)
        return output;
    std::string shown = output.substr(0, output.find_first_of("?#"));
    const size_t hostStart = scheme + 3;
    const size_t pathStart = std::min(shown.find('/', hostStart), shown.size());
    const size_t at = shown.rfind('@', pathStart);
    // rfind starts at the path's first slash, so an @ inside the path is never taken as a user
    // part.
    if (at != std::string::npos && at >= hostStart)
        shown.erase(hostStart, at + 1 - hostStart);
    return shown;
}

std::string defaultKeyPath()
{
    std::string config;
    // XDG_CONFIG_HOME counts only when absolute; an empty or relative value falls through to
    // ~/.config under the home folder.
    if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        config = xdg;
    else if (std::string home = homeFolder(); !home.empty())
        config = home + "/.config";
    else
        return {};
    return config + "/" + kKeyFolder + "/" + kKeyFileName;
}

std::optional<std::string> keyPathProblem(const std::string& keyPath)
{
    struct stat st {};
    // A missing path (lstat fails) or a regular file gives no message. A symbolic link is reported
    // even when it points at a file, because lstat does not follow it.
    if (lstat(keyPath.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return std::nullopt;  // what lstat cannot see, the key's own open answers for
    // Kept for any type not in kNotAFile.
    const char* kind = "of an unknown kind";
    for (const FileKind& k : kNotAFile)
        if ((st.st_mode & S_IFMT) == k.type)
            kind = k.name;
    return "the receiver's key " + keyPath + " is " + kind
           + ", not a file: give --key-file the path of a file (the key is made there when missing)";
}

bool makeKeyFolder(const std::string& keyPath, std::string* error)
{
    // Cuts at the last two slashes: for /home/u/.config/lumacap/receiver.key it makes
    // /home/u/.config, then /home/u/.config/lumacap. Nothing higher is created, so a missing
    // parent above these makes mkdir fail and false is returned.
    const std::string folder = keyPath.substr(0, keyPath.rfind('/'));
    const std::string config = folder.substr(0, folder.rfind('/'));
    for (const std::string& path : {config, folder}) {
        // An existing folder is accepted whatever its mode. The outer folder goes first because
        // mkdir creates only one level.
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            if (error)
                *error = "cannot make " + path + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

std::array<uint8_t, 6> macForKey(const AirPublicKey& publicKey)
{
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The first six bytes of the public key's SHA-256 become the address, so the same key always
    // gives the same MAC. The masking below keeps the upper six bits of the first byte; for
    // example 0x53 becomes 0x52.
    EVP_Digest(publicKey.data(), publicKey.size(), digest, &length, EVP_sha256(), nullptr);
    std::array<uint8_t, 6> mac{};
    std::copy(digest, digest + mac.size(), mac.begin());
    mac[0] = static_cast<uint8_t>((mac[0] & 0xFC) | 0x02);  // locally administered, unicast
    return mac;
}

}  // namespace lumacap_record
