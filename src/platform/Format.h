// printf-style formatting into a std::string, the syslog lock and the test
// observers, for the two log layers.
#pragma once

#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tallyra {

std::string formatV(const char* format, va_list args);

// The syslog connection is process-wide state (identity, options): both log
// layers open, write and close it under this one lock, so a message never
// goes out with the other layer's settings.
std::mutex& syslogMutex();

// Whether standard error is the journal (systemd names its stream in
// JOURNAL_STREAM): then the syslog line already reaches it, and a copy on
// standard error would show every line twice.
bool standardErrorIsTheJournal();

// The test observers of a log layer, called in the order they were added,
// under the list's lock.
class LogObserverList {
  public:
    std::size_t add(std::function<void(const std::string&)> observer) {
        std::lock_guard lock(mutex_);
        observers_.emplace_back(++lastToken_, std::move(observer));
        return lastToken_;
    }
    void remove(std::size_t token) {
        std::lock_guard lock(mutex_);
        std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
    }
    void notify(const std::string& message) {
        std::lock_guard lock(mutex_);
        for (const auto& entry : observers_) entry.second(message);
    }

  private:
    std::mutex mutex_;
    std::size_t lastToken_ = 0;
    std::vector<std::pair<std::size_t, std::function<void(const std::string&)>>> observers_;
};

}  // namespace tallyra
