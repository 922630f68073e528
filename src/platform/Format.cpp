/*
 * Formats printf arguments into a string, detects whether standard error is the journal, and hands
 * out the process-wide syslog lock.
 */
#include "Format.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tallyra {

std::string formatV(const char* format, va_list args) {
    va_list copy;
    // Measuring uses up a va_list, so it works on a copy and `args` stays fresh for the writing
    // call.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string text(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

bool standardErrorIsTheJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    // An inherited variable proves nothing once standard error is redirected, hence the
    // comparison.
    return st.st_dev == device && st.st_ino == inode;
}

std::mutex& syslogMutex() {
    static std::mutex m;
    return m;
}

}  // namespace tallyra
