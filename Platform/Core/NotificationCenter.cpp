/*
 * Keeps observers as shared entries in a multimap keyed by name. post() copies the matching
 * entries under the lock and calls them after releasing it. A flag on each entry stops delivery to
 * one removed after the copy was taken.
 */
#include "NotificationCenter.h"

#include <atomic>
#include <vector>

namespace platform {

struct NotificationCenter::Entry {
    Token token;
    Observer observer;
    // Lets a copy held by post() see a removal made after it was taken.
    std::atomic<bool> removed{false};
};

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Never freed, so it stays usable during exit.
    static auto* center = new NotificationCenter;
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Observer observer)
{
    std::lock_guard lock(mutex_);
    auto entry = std::make_shared<Entry>();
    // Tokens count up from 1 and are not reused.
    entry->token = next_++;
    entry->observer = std::move(observer);
    // Several observers may share a name; each gets its own entry.
    observers_.emplace(name, entry);
    return entry->token;
}

void NotificationCenter::removeObserver(Token token)
{
    std::lock_guard lock(mutex_);
    // Tokens are not indexed, so every entry of every name is searched.
    for (auto it = observers_.begin(); it != observers_.end(); ++it) {
        if (it->second->token == token) {
            // Flagged before the erase, because post() may still hold the entry.
            it->second->removed = true;
            observers_.erase(it);
            return;
        }
    }
}

void NotificationCenter::post(const std::string& name, std::any object)
{
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard lock(mutex_);
        auto [first, last] = observers_.equal_range(name);
        for (auto it = first; it != last; ++it)
            targets.push_back(it->second);
    }
    // Delivered without the lock: an observer may post, add or remove.
    const Notification note{name, std::move(object)};
    for (auto& entry : targets) {
        if (!entry->removed)
            entry->observer(note);
    }
}

}  // namespace platform
