// Waiting in test programs that have no event loop to run: look again every few milliseconds
// until a condition holds. The limit only keeps a broken run from hanging; no test depends on it.
#pragma once

#include <chrono>
#include <thread>

namespace lumacap_test {

// Answers whether `done` held before `limit` ran out (it is asked once more at the end).
template <typename Pred>
bool pollUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(30),
               std::chrono::milliseconds every = std::chrono::milliseconds(1))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace lumacap_test
