// SystemLog: the daemon's system log channel. Every message is one
// self-contained sequence: open the log (identity
// "com.corvelion.tallyra.ferryd", LOG_PID | LOG_CONS, and LOG_PERROR unless standard error is the
// journal; facility LOG_DAEMON), write one LOG_ERR message, close the log.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tallyra {

inline constexpr const char kSystemLogIdentity[] = "com.corvelion.tallyra.ferryd";

void systemLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests observe the formatted messages, in addition to the real log, through
// as many observers as they add (each LogCapture, and the test support's
// check that no line holds a secret): each is called with every message from
// its adding until its removal by the returned token. Removal waits for a
// call in progress.
std::size_t addSystemLogObserver(std::function<void(const std::string&)> observer);
void removeSystemLogObserver(std::size_t token);

}  // namespace tallyra
