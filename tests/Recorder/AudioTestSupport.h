// Measuring captured sound, collecting deliveries and log lines for the microphone tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "KitLogCapture.h"
#include "Platform/Core/KitLog.h"

namespace audiotest {

inline std::vector<int16_t> toSamples(std::span<const uint8_t> bytes)
{
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

struct ToneMeasure {
    double frequency = 0;         // Hz, from the mean distance between rising zero crossings
    double worstPeriodError = 0;  // largest distance of one period from the mean, in samples
    double rms = 0;
    int peak = 0;
};

// A clean sine gives periods that all match; a lost or repeated stretch of samples shifts the
// phase and shows up as one period far from the others.
inline ToneMeasure measureTone(std::span<const int16_t> samples, double sampleRate)
{
    ToneMeasure m;
    double sum = 0;
    for (int16_t s : samples) {
        sum += double(s) * s;
        m.peak = std::max(m.peak, std::abs(int(s)));
    }
    m.rms = samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
    std::vector<double> crossings;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            const double a = samples[i - 1], b = samples[i];
            crossings.push_back(double(i - 1) + (-a) / (b - a));
        }
    }
    if (crossings.size() < 3)
        return m;
    const double meanPeriod = (crossings.back() - crossings.front()) / double(crossings.size() - 1);
    m.frequency = sampleRate / meanPeriod;
    for (size_t i = 1; i < crossings.size(); ++i)
        m.worstPeriodError = std::max(m.worstPeriodError, std::abs(crossings[i] - crossings[i - 1] - meanPeriod));
    return m;
}

// Log lines captured for the life of the object.
class CapturedLog : public lumacap_test::KitLogCapture {
public:
    // Lines that end with the message (header ignored).
    int count(const std::string& message) const
    {
        const std::vector<std::string> all = lines();
        return int(
            std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.ends_with(message + "\n"); }));
    }
    bool has(const std::string& message) const { return count(message) > 0; }
    // A line exactly this text, with no header.
    bool hasPlain(const std::string& message) const
    {
        const std::vector<std::string> all = lines();
        return std::find(all.begin(), all.end(), message + "\n") != all.end();
    }
};

// What a data callback received, in order.
struct Delivery {
    const uint8_t* address;
    std::vector<uint8_t> bytes;
};

class DeliveryLog {
public:
    void add(std::span<const uint8_t> bytes)
    {
        {
            std::lock_guard lock(mutex_);
            deliveries_.push_back({bytes.data(), {bytes.begin(), bytes.end()}});
        }
        cond_.notify_all();
    }
    // Waits (bounded, against a hang) for at least n deliveries.
    bool waitFor(size_t n, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, limit, [&] { return deliveries_.size() >= n; });
    }
    std::vector<Delivery> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(deliveries_, {});
    }
    size_t size() const
    {
        std::lock_guard lock(mutex_);
        return deliveries_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Delivery> deliveries_;
};

inline std::vector<int16_t> joinSamples(const std::vector<Delivery>& deliveries, size_t from = 0)
{
    std::vector<int16_t> all;
    for (size_t i = from; i < deliveries.size(); ++i) {
        auto s = toSamples(deliveries[i].bytes);
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}

}  // namespace audiotest
