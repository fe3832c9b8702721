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

namespace lumacap {

namespace {

bool matches(const QString& value, const char* pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)))
        .match(value)
        .hasMatch();
}

bool isLoopbackHost(const QString& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// An https origin (http only on the loopback, for tests): scheme, host and maybe a port.
bool isServiceOrigin(const QString& value) {
    const QUrl url(value, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment() || !url.path().isEmpty())
        return false;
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
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasFragment()) return false;
    return url.scheme() == "https" || (url.scheme() == "http" && isLoopbackHost(url.host()));
}

bool isHostName(const QString& value) {
    return value.size() <= 253 && matches(value, "[a-z0-9]([a-z0-9.-]*[a-z0-9])?");
}

bool isAbsoluteURL(const QString& value) {
    const QUrl url(value, QUrl::StrictMode);
    return url.isValid() && !url.scheme().isEmpty();
}

struct Setting {
    const char* name;
    QString ServiceConfiguration::*field;
    bool required;
    bool (*valid)(const QString&);
    const char* form;  // what the value must look like (never echoes the value)
};

const Setting kSettings[] = {
    {"api_base_url", &ServiceConfiguration::apiBaseURL, true, isServiceOrigin,
     "an https address with a host and no path"},
    {"api_key", &ServiceConfiguration::apiKey, true, [](const QString& v) { return matches(v, "[0-9a-f]{24}"); },
     "24 lower-case hexadecimal digits"},
    {"api_secret", &ServiceConfiguration::apiSecret, true,
     [](const QString& v) { return matches(v, "[0-9a-f]{32}"); }, "32 lower-case hexadecimal digits"},
    {"api_accept_domain", &ServiceConfiguration::apiAcceptDomain, true, isHostName,
     "a domain of lower-case letters, digits, dots and hyphens"},
    {"database_url", &ServiceConfiguration::databaseURL, true, isDatabaseURL,
     "an https address with a host and no path"},
    {"web_host", &ServiceConfiguration::webHost, true, isHostName, "a bare host name"},
    {"help_host", &ServiceConfiguration::helpHost, false, isHostName, "a bare host name"},
    {"download_host", &ServiceConfiguration::downloadHost, false, isHostName, "a bare host name"},
    {"store_link", &ServiceConfiguration::storeLink, false, isAbsoluteURL, "an absolute address"},
    {"analytics_tracking_id", &ServiceConfiguration::analyticsTrackingId, false,
     [](const QString& v) { return matches(v, "UA-[0-9]{8}-[0-9]"); }, "UA-, 8 digits, a hyphen and 1 digit"},
    {"event_log_key", &ServiceConfiguration::eventLogKey, false,
     [](const QString& v) { return matches(v, "[A-Z0-9]{20}"); }, "20 upper-case letters and digits"},
    {"crash_reporter_key", &ServiceConfiguration::crashReporterKey, false,
     [](const QString& v) { return matches(v, "[0-9a-f]{32}"); }, "32 lower-case hexadecimal digits"},
    {"identity_endpoint", &ServiceConfiguration::identityEndpoint, false, isServiceEndpoint,
     "an https address"},
};

const Setting* findSetting(const QString& name) {
    for (const auto& setting : kSettings)
        if (name == QLatin1String(setting.name)) return &setting;
    return nullptr;
}

ServiceConfigurationResult failure(const QString& path, const QString& error) {
    return {std::nullopt, path, error};
}

std::optional<ServiceConfiguration>& current() {
    static std::optional<ServiceConfiguration> configuration;
    return configuration;
}

}  // namespace

QString ServiceConfiguration::apiAccept() const {
    return "application/vnd." + apiAcceptDomain + "+json; version=2";
}

QString ServiceConfiguration::webAddress() const { return "https://" + webHost + "/"; }

QString userServiceConfigurationPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/lumacap/service.conf";
}

ServiceConfigurationResult parseServiceConfiguration(const QByteArray& text, const QString& path) {
    auto decoder = QStringDecoder(QStringDecoder::Utf8);
    const QString decoded = decoder(text);
    if (decoder.hasError()) return failure(path, path + " is not UTF-8 text.");

    ServiceConfiguration configuration;
    QSet<QString> seen;
    int lineNumber = 0;
    for (const QString& rawLine : decoded.split('\n')) {
        ++lineNumber;
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith('#') || line.startsWith(';')) continue;
        const QString where = QString("%1, line %2: ").arg(path).arg(lineNumber);
        const qsizetype eq = line.indexOf('=');
        if (eq < 0) return failure(path, where + "expected name = value.");
        const QString name = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        const Setting* setting = findSetting(name);
        if (!setting) return failure(path, where + "unknown setting \"" + name + "\".");
        if (seen.contains(name)) return failure(path, where + "\"" + name + "\" is set twice.");
        seen.insert(name);
        if (value.isEmpty() && !setting->required) continue;
        if (!setting->valid(value))
            return failure(path, where + name + " must be " + QString::fromLatin1(setting->form) + ".");
        configuration.*(setting->field) = value;
    }
    for (const auto& setting : kSettings)
        if (setting.required && !seen.contains(QLatin1String(setting.name)))
            return failure(path, path + ": " + setting.name + " is missing.");
    return {configuration, path, {}};
}

ServiceConfigurationResult readServiceConfiguration(const QString& path, bool userFile) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        return failure(path, path + " is missing: copy service.conf.example there, fill in the service's values "
                                    "and make it readable by you alone (chmod 600).");
    if (!S_ISREG(st.st_mode)) return failure(path, path + " is not a regular file.");
    if (userFile && ((st.st_mode & 077) != 0 || st.st_uid != ::getuid()))
        return failure(path, path + " holds the service's secret and must be yours and readable by you alone: "
                                    "chmod 600 " + path + ".");
    if (!userFile && (st.st_mode & 002) != 0)
        return failure(path, path + " may be changed by any user: it is not used.");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failure(path, path + " cannot be read: " + file.errorString() + ".");
    constexpr qint64 kMaxBytes = 64 * 1024;
    const QByteArray text = file.read(kMaxBytes + 1);
    if (text.size() > kMaxBytes) return failure(path, path + " is too large for a configuration file.");
    return parseServiceConfiguration(text, path);
}

ServiceConfigurationResult loadServiceConfiguration() {
    const QString user = userServiceConfigurationPath();
    if (QFile::exists(user)) return readServiceConfiguration(user, true);
    if (QFile::exists(kSystemServiceConfigurationPath))
        return readServiceConfiguration(kSystemServiceConfigurationPath, false);
    return readServiceConfiguration(user, true);
}

const std::optional<ServiceConfiguration>& serviceConfiguration() { return current(); }

void setServiceConfiguration(std::optional<ServiceConfiguration> configuration) {
    current() = std::move(configuration);
}

}  // namespace lumacap
