#include "SystemLog.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "Format.h"

namespace tallyra {

namespace {
// Never destroyed, so that a line logged while the process ends still finds it.
LogObserverList& observers() {
    static auto* list = new LogObserverList;
    return *list;
}
}  // namespace

std::size_t addSystemLogObserver(std::function<void(const std::string&)> observer) {
    return observers().add(std::move(observer));
}

void removeSystemLogObserver(std::size_t token) { observers().remove(token); }

void systemLogError(const char* format, ...) {
    const int savedErrno = errno;
    va_list args;
    va_start(args, format);
    const std::string text = formatV(format, args);
    va_end(args);

    std::unique_lock syslogLock(syslogMutex());
    // The copy on standard error is for a daemon run by hand; under systemd
    // the syslog line is the journal's one.
    openlog(kSystemLogIdentity, LOG_PID | LOG_CONS | (standardErrorIsTheJournal() ? 0 : LOG_PERROR),
            LOG_DAEMON);
    syslog(LOG_ERR, "%s", text.c_str());
    closelog();
    syslogLock.unlock();
    observers().notify(text);
    errno = savedErrno;
}

}  // namespace tallyra
