#include "SystemLog.h"

#include "Format.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace tallyra {

namespace {
LogObserver gObserver;
}  // namespace

void setSystemLogObserver(std::function<void(const std::string&)> observer) {
    gObserver.set(std::move(observer));
}

void systemLogError(const char* format, ...) {
    const int savedErrno = errno;
    va_list args;
    va_start(args, format);
    const std::string text = formatV(format, args);
    va_end(args);

    std::unique_lock syslogLock(syslogMutex());
    openlog(kSystemLogIdentity, LOG_PID | LOG_CONS | LOG_PERROR, LOG_DAEMON);
    syslog(LOG_ERR, "%s", text.c_str());
    closelog();
    syslogLock.unlock();
    gObserver.notify(text);
    errno = savedErrno;
}

}  // namespace tallyra
