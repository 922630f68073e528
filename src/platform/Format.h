// printf-style formatting into a std::string and the syslog lock, for the two
// log layers.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>

namespace tallyra {

std::string formatV(const char* format, va_list args);

// The syslog connection is process-wide state (identity, options): both log
// layers open, write and close it under this one lock, so a message never
// goes out with the other layer's settings.
std::mutex& syslogMutex();

}  // namespace tallyra
