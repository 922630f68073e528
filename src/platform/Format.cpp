#include "Format.h"

#include <cstdio>

namespace tallyra {

std::string formatV(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string text(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

std::mutex& syslogMutex() {
    static std::mutex m;
    return m;
}

}  // namespace tallyra
