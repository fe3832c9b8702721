// The media kit's log lines, kept while the object lives: the kit writes them from its own
// threads, so every look goes through the lock.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Core/KitLog.h"

namespace lumacap_test {

class KitLogCapture {
public:
    KitLogCapture()
    {
        platform::setLogSink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~KitLogCapture() { platform::setLogSink(nullptr); }
    KitLogCapture(const KitLogCapture&) = delete;
    KitLogCapture& operator=(const KitLogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Every line so far, one after the other.
    std::string text() const
    {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const std::string& line : lines_)
            all += line;
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace lumacap_test
