/*
 * Tests of the application's static helpers: the scheme filter in tryOpenURL through a recording
 * URL opener, exact matching of beta bundle identifiers, reading bundle info, the delegate and
 * window seam, and service configuration headers. Analytics events are checked as JSON lines
 * appended to a local log. The opener, delegate, configuration and log file are process-wide, so
 * each test sets them up itself and puts back or clears what it changed.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWidget>
#include <sys/stat.h>

#include "Lumacap/Foundation/AppDelegateBase.h"
#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Foundation/Bundle.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Platform/Desktop/URLOpener.h"
#include "QtTestWait.h"

using namespace lumacap;

namespace {

// Installs an opener that records each URL and answers with the fixed value; the destructor
// installs an empty one so later tests do not write into a dead object.
class RecordingOpener {
public:
    explicit RecordingOpener(bool answer) {
        platform::setURLOpener([this, answer](const QUrl& url) {
            opened.push_back(url.toString());
            return answer;
        });
    }
    ~RecordingOpener() { platform::setURLOpener({}); }
    std::vector<QString> opened;
};

// Only http, https and mailto addresses that have something after the scheme reach the opener.
// Other schemes, bare schemes and text that is not an address reach nothing, and their completion
// is never called.
TEST(Application, TryOpenURLOpensOnlyTheSchemesTheAppUses) {
    const struct {
        const char* text;
        bool opens;
    } cases[] = {
        {"https://help.r.example/hc/en-us/articles/115002735348", true},
        {"http://r.example/lumacap", true},
        {"mailto:feedback@r.example?subject=feedback", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"vantrel://", false},
        {"https://", false},
        {"mailto:", false},
        {"not an address", false},
        {"", false},
    };
    for (const auto& c : cases) {
        RecordingOpener opener(true);
        int completions = 0;
        bool success = false;
        Application::tryOpenURL(c.text, {}, [&](bool ok) {
            ++completions;
            success = ok;
        });
        // Lets a completion posted to the event loop arrive before the counts are checked.
        lumacap_test::spinFor(20);
        EXPECT_EQ(opener.opened.size(), c.opens ? 1u : 0u) << c.text;
        EXPECT_EQ(completions, c.opens ? 1 : 0) << c.text;
        if (c.opens) {
            EXPECT_TRUE(success);
        }
    }
    // With a refusing opener the completion gets false. The call without a completion still
    // reaches the opener, which makes two recorded URLs.
    RecordingOpener refusing(false);
    bool answer = true;
    Application::tryOpenURL("https://r.example/", {}, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(lumacap_test::spinUntil([&] { return !answer; }));
    Application::tryOpenURL("https://r.example/");  // no completion
    EXPECT_EQ(refusing.opened.size(), 2u);
}

TEST(Application, TestFlightIdentifiersMatchExactly) {
    // Matching is exact and case-sensitive: only the base identifier and the base identifier
    // followed by "1" pass, and the running build counts as one.
    EXPECT_TRUE(Application::isTestFlightBundleIdentifier("tv.ravo.lumacap"));
    EXPECT_TRUE(Application::isTestFlightBundleIdentifier("tv.ravo.lumacap1"));
    for (const char* other : {"tv.ravo.lumacap2", "tv.ravo.lumacap.x", "TV.ravo.lumacap", "", "tv.ravo"})
        EXPECT_FALSE(Application::isTestFlightBundleIdentifier(other)) << other;
    EXPECT_TRUE(Application::isTestFlightVersion());
}

TEST(Application, BundleValues) {
    EXPECT_EQ(Bundle::bundleIdentifier(), "tv.ravo.lumacap");
    EXPECT_TRUE(Bundle::applicationVersion().contains('.'));
    EXPECT_FALSE(Bundle::bundleVersion().isEmpty());
    // A value that is not text and a missing key both give empty text.
    EXPECT_EQ(Bundle::infoText({{"CFBundleVersion", 7}}, "CFBundleVersion"), "") << "not text";
    EXPECT_EQ(Bundle::infoText({}, "CFBundleVersion"), "");
}

// Stands in for the shell's delegate, with a window the test sets by hand.
class ShellDelegate : public AppDelegateBase {
public:
    QWidget* window() const override { return window_; }
    QWidget* window_ = nullptr;
};

TEST(Application, DelegateAndWindowThroughTheShellsSeam) {
    EXPECT_EQ(Application::appDelegate(), nullptr);
    EXPECT_EQ(Application::window(), nullptr);
    ShellDelegate delegate;
    Application::setAppDelegate(&delegate);
    EXPECT_EQ(Application::appDelegate(), &delegate);
    // window() asks the delegate on each call, so it follows changes to window_ and becomes null
    // once the delegate is cleared.
    EXPECT_EQ(Application::window(), nullptr) << "before the launch made the window";
    QWidget window;
    delegate.window_ = &window;
    EXPECT_EQ(Application::window(), &window);
    Application::setAppDelegate(nullptr);
    EXPECT_EQ(Application::window(), nullptr);

    EXPECT_STREQ(AppDelegateBase::LOCAL_NOTIFICATION_CATEGORY_REPLY, "identifier_reply");
    // Without a configuration API_ACCEPT is empty; with one, the domain is placed in a versioned
    // vendor media type.
    setServiceConfiguration(std::nullopt);
    EXPECT_EQ(AppDelegateBase::API_ACCEPT(), "");
    ServiceConfiguration c;
    c.apiAcceptDomain = "r.example";
    c.apiKey = "k";
    setServiceConfiguration(c);
    EXPECT_EQ(AppDelegateBase::API_ACCEPT(), "application/vnd.r.example+json; version=2");
    EXPECT_EQ(AppDelegateBase::API_KEY(), "k");
    setServiceConfiguration(std::nullopt);
}

}  // namespace

namespace {

// Reads the log as one JSON object per line and skips empty lines; a log that cannot be opened
// gives no records.
std::vector<QJsonObject> eventLog() {
    std::vector<QJsonObject> records;
    QFile file(Analytics::eventLogPath());
    if (!file.open(QIODevice::ReadOnly)) return records;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty()) records.push_back(QJsonDocument::fromJson(line).object());
    return records;
}

TEST(Application, AnalyticsTrackGoesToTheLocalEventLog) {
    // The log is removed first so the record indexes below start at 0.
    QFile::remove(Analytics::eventLogPath());
    EXPECT_TRUE(Analytics::eventLogPath().startsWith(qEnvironmentVariable("XDG_STATE_HOME") + "/lumacap/"));

    // Before the launch made the tracker: the event alone.
    Application::analyticsTrack("Logout");
    auto records = eventLog();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["kind"].toString(), "event");
    EXPECT_EQ(records[0]["name"].toString(), "Logout");
    EXPECT_FALSE(records[0].contains("parameters"));

    // The second call leaves the first tracker as default. From then on each track writes two
    // records: a screenview with the tracker id and fields, then the event with its parameters.
    Analytics::trackerWithTrackingId("UA-12345678-1");
    Analytics::trackerWithTrackingId("UA-99999999-9");
    ASSERT_NE(Analytics::defaultTracker(), nullptr);
    EXPECT_EQ(Analytics::defaultTracker()->trackingId(), "UA-12345678-1") << "the first one made";
    Application::analyticsTrack("Share broadcast", AnalyticsParameters{{"type", "Chess"}});
    records = eventLog();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1]["kind"].toString(), "screenview");
    EXPECT_EQ(records[1]["tracker"].toString(), "UA-12345678-1");
    const QJsonObject fields = records[1]["fields"].toObject();
    EXPECT_EQ(fields["&cd"].toString(), "Share broadcast");
    EXPECT_EQ(fields["&aid"].toString(), "tv.ravo.lumacap");
    EXPECT_EQ(fields["&aiid"].toString(), Bundle::bundleIdentifier());
    EXPECT_EQ(records[2]["name"].toString(), "Share broadcast");
    EXPECT_EQ(records[2]["parameters"].toObject()["type"].toString(), "Chess");

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(Analytics::eventLogPath()).constData(), &st), 0);
    // Only the owner may read or write the log.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
