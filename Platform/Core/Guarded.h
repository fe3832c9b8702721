// Reading and setting a field that a mutex guards: the copy or the assignment is made under it,
// so callers hold the lock no longer than that.
#pragma once

#include <mutex>
#include <utility>

namespace platform {

template <class T, class Mutex>
T lockedCopy(Mutex& mutex, const T& field)
{
    std::lock_guard lock(mutex);
    return field;
}

template <class T, class Mutex, class Value>
void lockedSet(Mutex& mutex, T& field, Value&& value)
{
    std::lock_guard lock(mutex);
    field = std::forward<Value>(value);
}

}  // namespace platform
