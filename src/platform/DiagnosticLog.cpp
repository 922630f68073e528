/*
 * Sends each message to standard error, then syslog, then the observers. diagnosticLog only
 * formats its arguments and passes the finished text to diagnosticLogLine, which does all the
 * output.
 */
#include "DiagnosticLog.h"

#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "Format.h"

extern char* program_invocation_short_name;

namespace tallyra {

namespace {
// Never destroyed, so that a line logged while the process ends still finds it.
LogObserverList& observers() {
    static auto* list = new LogObserverList;
    return *list;
}
}  // namespace

std::size_t addDiagnosticLogObserver(std::function<void(const std::string&)> observer) {
    return observers().add(std::move(observer));
}

void removeDiagnosticLogObserver(std::size_t token) { observers().remove(token); }

void diagnosticLogLine(std::string_view message) {
    // The calls below may change errno; restoring it at the end lets a caller log before it
    // examines its own error.
    const int savedErrno = errno;
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    struct tm local {};
    localtime_r(&tv.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Standard error is skipped when it already leads to the journal; syslog and the observers
    // still get the line.
    if (!standardErrorIsTheJournal()) {
        // Microseconds are cut to milliseconds and zero-padded: 45678 prints as .045. The
        // precision bounds the message, since a string_view need not end in a null byte.
        std::fprintf(stderr, "%s.%03ld %s[%d] %.*s\n", stamp, static_cast<long>(tv.tv_usec / 1000),
                     program_invocation_short_name, static_cast<int>(getpid()),
                     static_cast<int>(message.size()), message.data());
        std::fflush(stderr);
    }
    {
        // Its own settings each time: the daemon's channel leaves LOG_PERROR
        // behind, which would print every line twice.
        std::lock_guard lock(syslogMutex());
        openlog(program_invocation_short_name, LOG_PID, LOG_USER);
        syslog(LOG_NOTICE, "%.*s", static_cast<int>(message.size()), message.data());
        closelog();
    }
    const std::string line(message);
    // Called after the syslog lock is released, so observers do not run while holding it.
    observers().notify(line);
    errno = savedErrno;
}

void diagnosticLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatV(format, args);
    va_end(args);
    diagnosticLogLine(text);
}

}  // namespace tallyra
