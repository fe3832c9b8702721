// Shared by the service client's tests: a configured client against a fake server, and the
// outcome of one call, collected on the main queue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "FakeHttpServer.h"
#include "Platform/Core/Dispatch.h"
#include "RavoAPI/RavoAPIClient.h"

namespace apitest {

using namespace std::chrono_literals;

inline constexpr const char* kKey = "0123456789abcdef01234567";
inline constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kAccept = "application/vnd.example+json; version=2";
inline constexpr const char* kPrefix = "Ravonet/Lumacap/";

inline void configure(const std::string& baseURL, ravo::HttpSettings settings = {})
{
    ravo::RavoAPIClient::setupAPIKey(kKey, kSecret, baseURL, kAccept, kPrefix);
    ravo::RavoAPIClient::setupHttpHeader(std::nullopt, std::nullopt);
    ravo::RavoAPIClient::setHttpSettings(settings);
}

// What one endpoint call delivered.
template <class T>
struct Outcome {
    int calls = 0;
    std::optional<T> result;
    bool failed = false;
    std::optional<ravo::RavoError> error;
    bool onMainThread = true;

    ravo::Success<T> success()
    {
        return [this](const T& value) {
            ++calls;
            result = value;
            onMainThread = onMainThread && platform::MainQueue::isMainThread();
        };
    }
    ravo::Failure failure()
    {
        return [this](const std::optional<ravo::RavoError>& e) {
            ++calls;
            failed = true;
            error = e;
            onMainThread = onMainThread && platform::MainQueue::isMainThread();
        };
    }
    // Pumps the main queue until a callback ran.
    [[nodiscard]] bool wait()
    {
        return platform::MainQueue::runUntil([this] { return calls > 0; }, 20s);
    }
};

// A client configured against a fresh fake server, with no user signed in.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::MainQueue::adoptCurrentThread();
        configure(server.origin());
    }
    void TearDown() override { ravo::RavoAPIClient::setupHttpHeader(std::nullopt, std::nullopt); }

    testing_support::FakeHttpServer server;
};

}  // namespace apitest
