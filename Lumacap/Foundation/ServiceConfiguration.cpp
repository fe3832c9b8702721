/*
 * Reads service.conf into a ServiceConfiguration and keeps the process's single configuration.
 * loadServiceConfiguration picks the user's file if it exists, else the system's, else reports the
 * user's file as missing. readServiceConfiguration checks the file's type, permissions and size
 * before parseServiceConfiguration reads the UTF-8 text as name = value lines. Each line is
 * checked against kSettings, which gives each setting its field (by member pointer), its check and
 * the form shown on a bad value. setServiceConfiguration stores the outcome in function-local
 * statics, which serviceConfiguration and serviceConfigurationProblem read.
 */
#include "Lumacap/Foundation/ServiceConfiguration.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QStringConverter>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "Lumacap/Foundation/Localized.h"

namespace lumacap {

namespace {

// The anchored pattern makes the whole value match, not just a part of it; the expression is
// compiled again on each call.
bool matches(const QString& value, const char* pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)))
        .match(value)
        .hasMatch();
}

bool isLoopbackHost(const QString& host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

// An https origin (http only on the loopback, for tests): scheme, host and maybe a port.
bool isServiceOrigin(const QString& value) {
    // StrictMode refuses input that tolerant parsing would repair, such as bad percent escapes.
    const QUrl url(value, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
        !url.path().isEmpty())
        return false;
    // Plain http passes only for the loopback hosts.
    return url.scheme() == "https" || (url.scheme() == "http" && isLoopbackHost(url.host()));
}

bool isDatabaseURL(const QString& value) {
    QString origin = value;
    if (origin.endsWith('/')) origin.chop(1);
    return isServiceOrigin(origin);
}

// An https address that may carry a path and a query (http only on the loopback, for tests).
bool isServiceEndpoint(const QString& value) {
    const QUrl url(value, QUrl::StrictMode);
    // Unlike isServiceOrigin, a path and a query are allowed; a fragment or user info still fails.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasFragment()) return false;
    return url.scheme() == "https" || (url.scheme() == "http" && isLoopbackHost(url.host()));
}

bool isHostName(const QString& value) {
    // Lower-case letters, digits, dots and hyphens, with a letter or digit first and last, and at
    // most 253 characters; an empty value, a port or an upper-case letter fails.
    return value.size() <= 253 && matches(value, "[a-z0-9]([a-z0-9.-]*[a-z0-9])?");
}

// Only a scheme is required, so an absolute URL of any scheme passes and a relative one fails.
bool isAbsoluteURL(const QString& value) {
    const QUrl url(value, QUrl::StrictMode);
    return url.isValid() && !url.scheme().isEmpty();
}

// One row of the settings table: the name used in the file, where the value goes, whether the file
// must set it, its check, and the localized text describing the expected form.
struct Setting {
    const char* name;
    // Member pointer, applied with .* to the configuration being filled.
    QString ServiceConfiguration::*field;
    // A required setting must appear with a valid value; an optional one may be given an empty
    // value, which leaves its field empty.
    bool required;
    bool (*valid)(const QString&);
    const QString& (*form)();  // what the value must look like (never echoes the value)
};

// Names match exactly and case-sensitively; the table's order decides which missing required
// setting is reported first.
const Setting kSettings[] = {
    {"api_base_url", &ServiceConfiguration::apiBaseURL, true, isServiceOrigin, &Localized::config_form_origin},
    {"api_key", &ServiceConfiguration::apiKey, true, [](const QString& v) { return matches(v, "[0-9a-f]{24}"); },
     &Localized::config_form_key},
    {"api_secret", &ServiceConfiguration::apiSecret, true, [](const QString& v) { return matches(v, "[0-9a-f]{32}"); },
     &Localized::config_form_secret},
    {"api_accept_domain", &ServiceConfiguration::apiAcceptDomain, true, isHostName, &Localized::config_form_domain},
    {"database_url", &ServiceConfiguration::databaseURL, true, isDatabaseURL, &Localized::config_form_origin},
    {"web_host", &ServiceConfiguration::webHost, true, isHostName, &Localized::config_form_host},
    {"help_host", &ServiceConfiguration::helpHost, false, isHostName, &Localized::config_form_host},
    {"download_host", &ServiceConfiguration::downloadHost, false, isHostName, &Localized::config_form_host},
    {"store_link", &ServiceConfiguration::storeLink, false, isAbsoluteURL, &Localized::config_form_link},
    {"analytics_tracking_id", &ServiceConfiguration::analyticsTrackingId, false,
     [](const QString& v) { return matches(v, "UA-[0-9]{8}-[0-9]"); }, &Localized::config_form_tracking_id},
    {"event_log_key", &ServiceConfiguration::eventLogKey, false,
     [](const QString& v) { return matches(v, "[A-Z0-9]{20}"); }, &Localized::config_form_event_key},
    {"crash_reporter_key", &ServiceConfiguration::crashReporterKey, false,
     [](const QString& v) { return matches(v, "[0-9a-f]{32}"); }, &Localized::config_form_secret},
    {"identity_endpoint", &ServiceConfiguration::identityEndpoint, false, isServiceEndpoint,
     &Localized::config_form_endpoint},
};

// Linear search over the table; nullptr for a name not in it, which the parser reports as unknown.
const Setting* findSetting(const QString& name) {
    for (const auto& setting : kSettings)
        if (name == QLatin1String(setting.name)) return &setting;
    return nullptr;
}

// Every failure carries no configuration, the path, and one user-facing sentence.
ServiceConfigurationResult failure(const QString& path, const QString& error) { return {std::nullopt, path, error}; }

// Function-local static, built on first use, so it exists whenever any function here first reaches
// it.
std::optional<ServiceConfiguration>& current() {
    static std::optional<ServiceConfiguration> configuration;
    return configuration;
}

// Holds the error of the last failed reading; any call to setServiceConfiguration clears it first.
QString& currentProblem() {
    static QString problem;
    return problem;
}

}  // namespace

// For apiAcceptDomain "host" this gives "application/vnd.host+json; version=2".
QString ServiceConfiguration::apiAccept() const { return "application/vnd." + apiAcceptDomain + "+json; version=2"; }

QString ServiceConfiguration::webAddress() const { return "https://" + webHost + "/"; }

QString userServiceConfigurationPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/lumacap/service.conf";
}

ServiceConfigurationResult parseServiceConfiguration(const QByteArray& text, const QString& path) {
    auto decoder = QStringDecoder(QStringDecoder::Utf8);
    const QString decoded = decoder(text);
    // Invalid UTF-8 fails the whole file before any line is read, and the error names only the
    // path.
    if (decoder.hasError()) return failure(path, Localized::config_not_utf8({path}));

    ServiceConfiguration configuration;
    QSet<QString> seen;
    int lineNumber = 0;
    // Splitting on '\n' alone also handles CRLF files, because trimmed removes the '\r'; the empty
    // line after a final newline is skipped.
    for (const QString& rawLine : decoded.split('\n')) {
        // Counts every physical line, blanks and comments included, so the reported number matches
        // the file.
        ++lineNumber;
        const QString line = rawLine.trimmed();
        // Only whole-line comments: a '#' after a value stays part of the value.
        if (line.isEmpty() || line.startsWith('#') || line.startsWith(';')) continue;
        const QString where = Localized::config_line({path, QString::number(lineNumber)});
        const qsizetype eq = line.indexOf('=');
        if (eq < 0) return failure(path, where + Localized::config_no_equals({}));
        const QString name = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        const Setting* setting = findSetting(name);
        if (!setting) return failure(path, where + Localized::config_unknown_setting({name}));
        // A repeated name fails even when both values are equal; this check comes before the value
        // is validated.
        if (seen.contains(name)) return failure(path, where + Localized::config_set_twice({name}));
        // Recorded before the empty check, so an optional setting given an empty value still
        // counts as set, and a second line for it fails.
        seen.insert(name);
        // An empty required value falls through to its check, which every required check here
        // rejects, so it is reported as a bad value rather than as missing.
        if (value.isEmpty() && !setting->required) continue;
        // The error shows the expected form, never the value itself, so a key or secret is not
        // echoed.
        if (!setting->valid(value)) return failure(path, where + Localized::config_bad_value({name, setting->form()}));
        configuration.*(setting->field) = value;
    }
    // Runs only after every line has passed, so an error on a line is reported before a missing
    // setting.
    for (const auto& setting : kSettings)
        if (setting.required && !seen.contains(QLatin1String(setting.name)))
            return failure(path, Localized::config_setting_missing({path, QString::fromLatin1(setting.name)}));
    return {configuration, path, {}};
}

ServiceConfigurationResult readServiceConfiguration(const QString& path, bool userFile) {
    // encodeName gives the path in the local 8-bit encoding that stat expects.
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // Any stat failure is reported with the missing-file message.
    if (::stat(native.constData(), &st) != 0) return failure(path, Localized::config_missing({path}));
    // stat follows symbolic links, so these checks apply to the file a link points to.
    if (!S_ISREG(st.st_mode)) return failure(path, Localized::config_not_a_file({path}));
    // 077 covers every group and other permission bit: mode 0600 passes, 0640 or 0604 fails; the
    // owner must also be the real user id.
    if (userFile && ((st.st_mode & 077) != 0 || st.st_uid != ::getuid()))
        return failure(path, Localized::config_not_private({path}));
    // 002 is the others-write bit, so a system file that is group-writable or readable by anyone
    // still passes.
    if (!userFile && (st.st_mode & 002) != 0) return failure(path, Localized::config_writable_by_all({path}));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return failure(path, Localized::config_unreadable({path, file.errorString()}));
    constexpr qint64 kMaxBytes = 64 * 1024;
    // Reading one byte past the limit tells a file of exactly 64 KiB (allowed) from a larger one
    // without reading all of it.
    const QByteArray text = file.read(kMaxBytes + 1);
    if (text.size() > kMaxBytes) return failure(path, Localized::config_too_large({path}));
    return parseServiceConfiguration(text, path);
}

ServiceConfigurationResult loadServiceConfiguration() {
    const QString user = userServiceConfigurationPath();
    // An existing user file wins even when it is invalid; the system file is then not tried.
    if (QFile::exists(user)) return readServiceConfiguration(user, true);
    if (QFile::exists(kSystemServiceConfigurationPath))
        return readServiceConfiguration(kSystemServiceConfigurationPath, false);
    // With neither file, this fails at stat, so the result's path and error name the user's file
    // as the one to write.
    return readServiceConfiguration(user, true);
}

const std::optional<ServiceConfiguration>& serviceConfiguration() { return current(); }

void setServiceConfiguration(std::optional<ServiceConfiguration> configuration) {
    // Any call clears the kept problem, with or without a configuration; the result overload below
    // sets it again on failure.
    current() = std::move(configuration);
    currentProblem().clear();
}

void setServiceConfiguration(const ServiceConfigurationResult& result) {
    setServiceConfiguration(result.configuration);
    // Only a failed result keeps its error; it is stored after the clear done by the call above.
    if (!result.configuration) currentProblem() = result.error;
}

QString serviceConfigurationProblem() {
    if (current()) return {};
    // Set without a reading (tests): the user's file is the one to write.
    if (currentProblem().isEmpty()) return Localized::config_missing({userServiceConfigurationPath()});
    return currentProblem();
}

}  // namespace lumacap
