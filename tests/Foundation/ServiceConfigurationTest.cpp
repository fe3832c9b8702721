/*
 * Checks the reading of the service configuration: parsing a name = value text into a
 * ServiceConfiguration or an error sentence, the form each setting must have, the file permissions
 * the loader demands of the user's file and of a system file, and the process-wide value together
 * with the problem text given when there is none. The tests that set the process-wide value clear
 * it again before they end.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"

using namespace lumacap;

namespace {

// The example file from the source tree. If the file cannot be opened the result is an empty
// array, which then fails the parse in the first test.
QByteArray exampleText() {
    QFile file(LUMACAP_SOURCE_DIR "/service.conf.example");
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// The six required settings, each in a form that passes: a 24-character lowercase hex key, a
// 32-character secret and https addresses. Every case appends to this text or edits it.
constexpr const char* kRequired =
    "api_base_url = https://api.r.example\n"
    "api_key = 0123456789abcdef01234567\n"
    "api_secret = ffffffffffffffffffffffffffff0001\n"
    "api_accept_domain = r.example\n"
    "database_url = https://db.r.example/\n"
    "web_host = www.r.example\n";

// Creates the parent folders and writes the text, and only then sets the mode, so the file gets
// exactly the given permissions whatever the umask is.
void writeFile(const QString& path, const QByteArray& text, mode_t mode) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
}

TEST(ServiceConfiguration, TheShippedExampleIsValid) {
    const auto result = parseServiceConfiguration(exampleText(), "service.conf.example");
    ASSERT_TRUE(result.configuration) << result.error.toStdString();
    const ServiceConfiguration& c = *result.configuration;
    EXPECT_EQ(c.apiKey.size(), 24);
    EXPECT_EQ(c.apiSecret.size(), 32);
    EXPECT_EQ(c.apiAccept(), "application/vnd." + c.apiAcceptDomain + "+json; version=2");
    EXPECT_EQ(c.webAddress(), "https://" + c.webHost + "/");
    EXPECT_FALSE(c.analyticsTrackingId.isEmpty());
}

TEST(ServiceConfiguration, FormChecks) {
    const struct {
        const char* extra;      // appended to the required settings
        const char* errorPart;  // empty: valid
    } cases[] = {
        {"", ""},
        {"# comment\n; another\n\nhelp_host = help.r.example\n", ""},
        {"help_host =\n", ""},
        {"analytics_tracking_id = UA-12345678-9\nevent_log_key = ABCDEFGHIJ0123456789\n", ""},
        {"api_key = 0123\n", "set twice"},
        {"colour = red\n", "unknown setting \"colour\""},
        {"just words\n", "line 7: expected name = value"},
        {"analytics_tracking_id = UA-1234-1\n", "analytics_tracking_id must be"},
        {"event_log_key = abcdefghij0123456789\n", "event_log_key must be"},
        {"crash_reporter_key = XYZ\n", "crash_reporter_key must be"},
        {"store_link = nothing\n", "store_link must be"},
        {"download_host = https://d.example\n", "download_host must be"},
        {"identity_endpoint = https://id.r.example/v1/accounts:signIn?key=k1\n", ""},
        {"identity_endpoint = http://id.r.example/signIn\n", "identity_endpoint must be"},
    };
    for (const auto& c : cases) {
        const auto result = parseServiceConfiguration(QByteArray(kRequired) + c.extra, "f.conf");
        if (*c.errorPart == 0) {
            EXPECT_TRUE(result.configuration) << c.extra << result.error.toStdString();
        } else {
            EXPECT_FALSE(result.configuration) << c.extra;
            EXPECT_TRUE(result.error.contains(c.errorPart)) << result.error.toStdString();
        }
    }
}

TEST(ServiceConfiguration, RequiredValuesAndTheirForms) {
    const struct {
        const char* from;
        const char* to;
        const char* errorPart;
    } cases[] = {
        {"api_base_url = https://api.r.example\n", "", "api_base_url is missing"},
        {"https://api.r.example", "http://api.r.example", "api_base_url must be"},
        {"https://api.r.example", "https://api.r.example/v1", "api_base_url must be"},
        {"https://api.r.example", "https://user@api.r.example", "api_base_url must be"},
        {"https://api.r.example", "http://127.0.0.1:8080", ""},
        {"0123456789abcdef01234567", "0123456789ABCDEF01234567", "api_key must be"},
        {"ffffffffffffffffffffffffffff0001", "fff", "api_secret must be"},
        {"https://db.r.example/", "wss://db.r.example", "database_url must be"},
        {"www.r.example", "www.r.example/path", "web_host must be"},
        {"api_accept_domain = r.example\n", "", "api_accept_domain is missing"},
    };
    for (const auto& c : cases) {
        const QByteArray text = QByteArray(kRequired).replace(c.from, c.to);
        const auto result = parseServiceConfiguration(text, "f.conf");
        if (*c.errorPart == 0) {
            EXPECT_TRUE(result.configuration) << c.to << result.error.toStdString();
            continue;
        }
        EXPECT_FALSE(result.configuration) << c.to;
        EXPECT_TRUE(result.error.contains(c.errorPart)) << result.error.toStdString();
        // No error sentence may quote the secret, which is checked by looking for the tail of its
        // value.
        EXPECT_FALSE(result.error.contains("ffff0001")) << "the secret is never repeated";
    }
    EXPECT_FALSE(parseServiceConfiguration("api_key = \xff\xfe\n", "f.conf").configuration);
}

// The user's file sits under XDG_CONFIG_HOME. Each loose mode grants the group or others some
// access and is refused with a sentence that starts with the path and ends with the chmod 600
// command. Mode 0600 is loaded.
TEST(ServiceConfiguration, TheUserFileMustBePrivate) {
    const QString path = userServiceConfigurationPath();
    EXPECT_TRUE(path.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + "/lumacap/"));

    // Before the file exists, the error names both the path and the example file.
    auto missing = loadServiceConfiguration();
    EXPECT_FALSE(missing.configuration);
    EXPECT_EQ(missing.path, path);
    EXPECT_TRUE(missing.error.contains(path) && missing.error.contains("service.conf.example"))
        << missing.error.toStdString();

    for (mode_t loose : {0644, 0640, 0604, 0660}) {
        writeFile(path, kRequired, loose);
        const auto refused = loadServiceConfiguration();
        EXPECT_FALSE(refused.configuration) << std::oct << loose;
        EXPECT_TRUE(refused.error.startsWith(path) && refused.error.endsWith("chmod 600 " + path + "."))
            << refused.error.toStdString();
    }
    writeFile(path, kRequired, 0600);
    const auto accepted = loadServiceConfiguration();
    ASSERT_TRUE(accepted.configuration) << accepted.error.toStdString();
    EXPECT_EQ(accepted.configuration->webHost, "www.r.example");

    // A system file is read by the users of the machine; only one anyone may change is refused.
    QTemporaryDir etc;
    const QString system = etc.path() + "/service.conf";
    writeFile(system, kRequired, 0644);
    // A system file read with false may be readable by all (0644) but not writable by others
    // (0646).
    EXPECT_TRUE(readServiceConfiguration(system, false).configuration);
    writeFile(system, kRequired, 0646);
    EXPECT_FALSE(readServiceConfiguration(system, false).configuration);
}

TEST(ServiceConfiguration, TheProcessWideValue) {
    setServiceConfiguration(std::nullopt);
    EXPECT_FALSE(serviceConfiguration());
    setServiceConfiguration(parseServiceConfiguration(kRequired, "f").configuration);
    ASSERT_TRUE(serviceConfiguration());
    EXPECT_EQ(serviceConfiguration()->apiAcceptDomain, "r.example");
    setServiceConfiguration(std::nullopt);
}

// Why there is none, for the screens that need the service: the reading's own sentence, or the
// user's file to write when nothing was read; nothing while there is a configuration.
TEST(ServiceConfiguration, WhyThereIsNone) {
    const auto refused = parseServiceConfiguration("api_key = x\n", "/etc/lumacap/service.conf");
    ASSERT_FALSE(refused.error.isEmpty());
    // setServiceConfiguration also takes a whole reading. A failed reading leaves no configuration
    // and keeps its error as the problem text.
    setServiceConfiguration(refused);
    EXPECT_FALSE(serviceConfiguration());
    EXPECT_EQ(serviceConfigurationProblem(), refused.error);

    setServiceConfiguration(parseServiceConfiguration(kRequired, "f"));
    EXPECT_TRUE(serviceConfiguration());
    EXPECT_EQ(serviceConfigurationProblem(), QString());

    setServiceConfiguration(std::nullopt);
    // With nothing set at all, the problem is the localized missing-file sentence that names the
    // user's path.
    EXPECT_EQ(serviceConfigurationProblem(), Localized::config_missing({userServiceConfigurationPath()}));
}

}  // namespace
