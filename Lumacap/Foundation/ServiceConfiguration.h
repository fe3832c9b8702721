// The service's keys and hosts, read at start from service.conf: the user's
// ($XDG_CONFIG_HOME/lumacap/service.conf, readable by the user alone) or the system's
// (/etc/lumacap/service.conf). Nothing is built in: without a valid file the app runs but
// sends nothing to the service. service.conf.example in the source tree shows every setting.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace lumacap {

struct ServiceConfiguration {
    // Required.
    QString apiBaseURL;       // api_base_url: https://host[:port], no path
    QString apiKey;           // api_key: 24 lower-case hex digits
    QString apiSecret;        // api_secret: 32 lower-case hex digits
    QString apiAcceptDomain;  // api_accept_domain: the domain inside the vendor media type
    QString databaseURL;      // database_url: https URL of the realtime database
    QString webHost;          // web_host: the bare host of the service's web site (sign-in, live pages)
    // Optional (empty when not set).
    QString helpHost;             // help_host: the help centre's host
    QString downloadHost;         // download_host: the host of the app's download page
    QString storeLink;            // store_link: the promoted app's store page (any URL)
    QString analyticsTrackingId;  // analytics_tracking_id: "UA-" 8 digits "-" 1 digit
    QString eventLogKey;          // event_log_key: 20 upper-case letters and digits
    QString crashReporterKey;     // crash_reporter_key: 32 lower-case hex digits
    QString identityEndpoint;     // identity_endpoint: https URL that exchanges the chat's custom
                                  // token for a database credential; unset: the token is the credential

    // "application/vnd.<domain>+json; version=2"
    [[nodiscard]] QString apiAccept() const;
    // "https://" + web host + "/"
    [[nodiscard]] QString webAddress() const;
};

// The outcome of reading the configuration: the values, or why there are none and which file
// to write.
struct ServiceConfigurationResult {
    std::optional<ServiceConfiguration> configuration;
    QString path;   // the file read, or the user's file when none exists
    QString error;  // one sentence for the user; empty on success
};

// The user's file path and the system's.
[[nodiscard]] QString userServiceConfigurationPath();
inline constexpr const char* kSystemServiceConfigurationPath = "/etc/lumacap/service.conf";

// Reads the user's file when it exists, else the system's.
[[nodiscard]] ServiceConfigurationResult loadServiceConfiguration();
// Reads one file. `userFile`: refused when group or others may read or write it, or another
// user owns it; a system file is refused only when others may write it.
[[nodiscard]] ServiceConfigurationResult readServiceConfiguration(const QString& path, bool userFile);
// Checks the text of a file (no permission check); `path` names it in the error.
[[nodiscard]] ServiceConfigurationResult parseServiceConfiguration(const QByteArray& text, const QString& path);

// The configuration of this process: set once at start (by the app), none until then or when the
// file was missing or invalid.
[[nodiscard]] const std::optional<ServiceConfiguration>& serviceConfiguration();
void setServiceConfiguration(std::optional<ServiceConfiguration> configuration);
// As read at start: also keeps why there is none, for the screens that need the service.
void setServiceConfiguration(const ServiceConfigurationResult& result);
// Why the process has no configuration, in one sentence that names the file to write; empty
// while there is one.
[[nodiscard]] QString serviceConfigurationProblem();

}  // namespace lumacap
