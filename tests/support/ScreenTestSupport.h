// Shared by the screen tests that talk to the service: the service client and the app's
// configuration pointed at a fake server, an app delegate with a real window, pictures.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMessageBox>
#include <QWidget>

#include "FakeHttpServer.h"
#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/AppDelegateBase.h"
#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/UI/AppWindow.h"
#include "QtTestPictures.h"
#include "QtTestWait.h"
#include "RavoAPI/AccountAPI.h"

namespace lumacap_test {

inline lumacap::ServiceConfiguration screenTestConfiguration()
{
    lumacap::ServiceConfiguration c;
    c.apiBaseURL = "https://api.ravonet.test";
    c.apiKey = "0123456789abcdef01234567";
    c.apiSecret = "0123456789abcdef0123456789abcdef";
    c.apiAcceptDomain = "ravonet.test";
    c.databaseURL = "https://chat.ravonet.test";
    c.webHost = "www.ravonet.test";
    c.downloadHost = "get.lumacap.test";
    return c;
}

// The app's delegate and window, registered for the test's lifetime.
class TestAppDelegate : public lumacap::AppDelegateBase {
public:
    TestAppDelegate()
    {
        window_.resize(420, 720);
        lumacap::Application::setAppDelegate(this);
    }
    ~TestAppDelegate() override { lumacap::Application::setAppDelegate(nullptr); }
    [[nodiscard]] QWidget* window() const override { return const_cast<lumacap::AppWindow*>(&window_); }
    [[nodiscard]] lumacap::AppWindow& appWindow() { return window_; }

private:
    lumacap::AppWindow window_;
};

// The program's fake service. The API classes' shared objects keep the address they were made
// with, so one server serves the whole program; each test sets its handler.
inline testing_support::FakeHttpServer& fakeService()
{
    static testing_support::FakeHttpServer server;
    return server;
}

// The configuration set, the service client sending to the fake service, nothing stored.
inline void useFakeService()
{
    const testing_support::FakeHttpServer& server = fakeService();
    lumacap::setServiceConfiguration(screenTestConfiguration());
    ravo::RavoAPIClient::setupAPIKey("0123456789abcdef01234567", "0123456789abcdef0123456789abcdef", server.origin(),
                                     "application/vnd.ravonet.test+json; version=2",
                                     lumacap::AppDelegateBase::API_USER_AGENT);
    ravo::RavoAPIClient::setupHttpHeader(std::nullopt, std::nullopt);
    lumacap::AccountStore::clearAccount();
}

inline std::string userJson(const std::string& id, const std::string& token, const std::string& username)
{
    return R"({"id":")" + id + R"(","authentication_token":")" + token + R"(","username":")" + username
           + R"(","email":")" + username + R"(@example.org"})";
}

// Runs the event loop until `done`, deleting what waits for deletion on the way.
template <typename Pred>
bool waitFor(Pred done, int timeoutMs = 10000)
{
    return waitUntil(done, timeoutMs);
}

// The visible message box under `root`, or none.
inline QMessageBox* shownBox(QWidget* root)
{
    for (QMessageBox* box : root->findChildren<QMessageBox*>())
        if (box->isVisible())
            return box;
    return nullptr;
}

}  // namespace lumacap_test
