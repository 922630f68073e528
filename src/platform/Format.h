// printf-style formatting into a std::string, the syslog lock and the test
// observer, for the two log layers.
#pragma once

#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>

namespace tallyra {

std::string formatV(const char* format, va_list args);

// The syslog connection is process-wide state (identity, options): both log
// layers open, write and close it under this one lock, so a message never
// goes out with the other layer's settings.
std::mutex& syslogMutex();

// The test hook of a log layer: one observer function, set and called under
// its own lock.
class LogObserver {
public:
    void set(std::function<void(const std::string&)> observer) {
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }
    void notify(const std::string& message) {
        std::lock_guard lock(mutex_);
        if (observer_) observer_(message);
    }

private:
    std::mutex mutex_;
    std::function<void(const std::string&)> observer_;
};

}  // namespace tallyra
