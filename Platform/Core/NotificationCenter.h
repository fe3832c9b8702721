// In-process notifications: named, with an optional object, delivered synchronously on the
// posting thread to the observers registered for that name.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

struct Notification {
    std::string name;
    std::any object;  // empty when the poster gives none
};

class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;
    using Token = uint64_t;

    static NotificationCenter& defaultCenter();

    [[nodiscard]] Token addObserver(const std::string& name, Observer observer);
    // After this returns the observer is not called again (a delivery already running on
    // another thread may still finish). Safe from inside an observer.
    void removeObserver(Token token);
    void post(const std::string& name, std::any object = {});

private:
    struct Entry;
    std::mutex mutex_;
    std::multimap<std::string, std::shared_ptr<Entry>> observers_;
    Token next_ = 1;
};

}  // namespace platform
