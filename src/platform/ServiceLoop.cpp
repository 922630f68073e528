// The log, start-up and accept loop shared by the root services; see
// ServiceLoop.h.
#include "ServiceLoop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Format.h"
#include "Signals.h"

namespace tallyra {

namespace {

// Set once by startService, before any thread or connection.
const char* gProgramName = "";
bool gCopyToStderr = true;

std::string errorText(int error) { return std::strerror(error); }

}  // namespace

void serviceLog(int priority, const char* format, ...) {
    // Formatting, syslog and stdio may each change errno, so it is saved before them and put back
    // last.
    const int savedErrno = errno;
    va_list args;
    va_start(args, format);
    const std::string text = formatV(format, args);
    va_end(args);
    // The finished text goes in as an argument, because a "%" inside it would otherwise be read as
    // a conversion.
    syslog(priority, "%s", text.c_str());
    if (gCopyToStderr) {
        std::fprintf(stderr, "%s[%d]: %s\n", gProgramName, static_cast<int>(::getpid()),
                     text.c_str());
        std::fflush(stderr);
    }
    errno = savedErrno;
}

std::optional<UniqueFd> startService(const char* programName) {
    gProgramName = programName;
    ::umask(077);
    ::signal(SIGPIPE, SIG_IGN);
    const sigset_t stopSignals = signalSet({SIGTERM, SIGINT});
    // Blocking must come before the signalfd is used: an unblocked SIGTERM or SIGINT would take
    // its default action and end the process instead of waiting to be read. Threads started later
    // inherit this mask.
    if (!blockSignals(stopSignals)) {
        std::perror("pthread_sigmask");
        return std::nullopt;
    }
    UniqueFd signalFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (!signalFd.valid()) {
        std::perror("signalfd");
        return std::nullopt;
    }

    gCopyToStderr = !standardErrorIsTheJournal();
    ::openlog(programName, LOG_PID, LOG_DAEMON);
    return signalFd;
}

bool openServiceListener(const std::string& path, const ServiceGroup& group,
                         const std::string& holder, ServiceListener* listener) {
    std::string error;
    // Only kNone leads to a socket of the service's own. A refused handover ends the start with an
    // error and does not fall back to binding the path.
    switch (takeActivatedSocket(path, listener, &error)) {
        case SocketActivation::kRefused:
            serviceLog(LOG_ERR, "%s", error.c_str());
            return false;
        case SocketActivation::kNone:
            if (!listenOnServiceSocket(path, group, holder, listener, &error)) {
                serviceLog(LOG_ERR, "%s", error.c_str());
                return false;
            }
            break;
        case SocketActivation::kTaken:
            break;
    }
    return true;
}

int serveConnections(const std::string& path, ServiceListener* listener, int signalFd,
                     int acceptFlags, const ConnectionServer& serve) {
    serviceLog(LOG_INFO, "listening on %s%s", path.c_str(),
               listener->activated ? " (socket activation)" : "");

    bool running = true;
    int status = 0;
    while (running) {
        // The timeout of -1 lets the loop sleep until a connection or a stop signal arrives, with
        // no periodic wake-up.
        struct pollfd fds[2] = {{listener->fd.get(), POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            serviceLog(LOG_ERR, "poll failed: %s", errorText(errno).c_str());
            status = 1;  // a failure, so that the service manager starts it again
            break;
        }
        // The stop signal is looked at first, so when both descriptors are ready the waiting
        // connection is not accepted. The signal is left unread in signalFd, and status stays 0.
        if (fds[1].revents & POLLIN) break;
        if (!(fds[0].revents & POLLIN)) continue;
        UniqueFd connection(
            ::accept4(listener->fd.get(), nullptr, nullptr, SOCK_CLOEXEC | acceptFlags));
        // Taken right after accept4, so that a time limit measured by the serving function counts
        // from the acceptance.
        const auto accepted = std::chrono::steady_clock::now();
        if (!connection.valid()) {
            // These concern a single attempt, such as a peer that hung up before it was accepted,
            // so the loop polls again without logging or pausing.
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            serviceLog(LOG_ERR, "accept failed: %s", errorText(errno).c_str());
            // Out of descriptors or memory: give the system a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Runs on this thread: further clients wait in the listen queue until it returns, and a
        // stop signal arriving meanwhile stays pending for the next poll unless the serving
        // function reads it.
        running = serve(connection.get(), accepted);
    }

    // On the way out, unless it has been replaced meanwhile.
    if (!listener->activated) listener->file.remove();
    serviceLog(LOG_INFO, "stopped");
    ::closelog();
    return status;
}

}  // namespace tallyra
