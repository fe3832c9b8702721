#include <gtest/gtest.h>

#include <QWidget>

#include "Lumacap/Foundation/AppDelegateBase.h"
#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Foundation/Bundle.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Platform/Desktop/URLOpener.h"
#include "SpinUntil.h"

using namespace lumacap;

namespace {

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
        lumacap_test::spinFor(20);
        EXPECT_EQ(opener.opened.size(), c.opens ? 1u : 0u) << c.text;
        EXPECT_EQ(completions, c.opens ? 1 : 0) << c.text;
        if (c.opens) {
            EXPECT_TRUE(success);
        }
    }
    RecordingOpener refusing(false);
    bool answer = true;
    Application::tryOpenURL("https://r.example/", {}, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(lumacap_test::spinUntil([&] { return !answer; }));
    Application::tryOpenURL("https://r.example/");  // no completion
    EXPECT_EQ(refusing.opened.size(), 2u);
}

TEST(Application, TestFlightIdentifiersMatchExactly) {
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
    EXPECT_EQ(Bundle::infoText({{"CFBundleVersion", 7}}, "CFBundleVersion"), "") << "not text";
    EXPECT_EQ(Bundle::infoText({}, "CFBundleVersion"), "");
}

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
    EXPECT_EQ(Application::window(), nullptr) << "before the launch made the window";
    QWidget window;
    delegate.window_ = &window;
    EXPECT_EQ(Application::window(), &window);
    Application::setAppDelegate(nullptr);
    EXPECT_EQ(Application::window(), nullptr);

    EXPECT_STREQ(AppDelegateBase::LOCAL_NOTIFICATION_CATEGORY_REPLY, "identifier_reply");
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
