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

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "Format.h"
#include "Signals.h"

namespace tallyra {

namespace {

// Set once by startService, before any thread or connection.
const char* gProgramName = "";
bool gCopyToStderr = true;

std::string errorText(int error) { return std::strerror(error); }

using Clock = std::chrono::steady_clock;

// A throttled kind of line is written at most this often.
constexpr std::chrono::seconds kThrottleInterval{1};

// The time left until `deadline` for poll: rounded up, so that a wait never
// ends just before the deadline and spins.
int pollTimeout(Clock::time_point deadline, Clock::time_point now) {
    if (deadline <= now) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
}

// Out of descriptors or memory: accept fails until some are free again, and
// the loop gives the system a moment before it tries again.
void pauseAfterFailedAccept() {
    serviceLog(LOG_ERR, "accept failed: %s", errorText(errno).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A connection of serveRequestLines that has not brought its line yet.
struct HeldConnection {
    UniqueFd fd;
    ucred peer{};
    Clock::time_point deadline;
    std::string received;
};

// Reads what has arrived on `held` without waiting. True when the
// connection is done with: its request answered, or it ended or failed.
bool readArrived(HeldConnection& held, const LineLimits& limits, LineService& service) {
    for (;;) {
        char chunk[512];
        // One byte past the longest request tells a request that is too long.
        const std::size_t room = limits.maxRequestBytes + 1 - held.received.size();
        const ssize_t n = ::recv(held.fd.get(), chunk, std::min(sizeof chunk, room), 0);
        if (n > 0) {
            held.received.append(chunk, static_cast<std::size_t>(n));
            if (const auto newline = held.received.find('\n'); newline != std::string::npos) {
                // Whatever follows the line is not looked at: one question per connection.
                held.received.resize(newline + 1);
                service.answer(held.fd.get(), held.peer, held.received);
                return true;
            }
            if (held.received.size() > limits.maxRequestBytes) {
                service.answer(held.fd.get(), held.peer, held.received);
                return true;
            }
            continue;
        }
        if (n == 0) {
            service.dropped(held.peer, LineDrop::kEnded, {});
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        service.dropped(held.peer, LineDrop::kFailed, "reading failed: " + errorText(errno));
        return true;
    }
}

}  // namespace

void ThrottledLog::log(const char* format, ...) {
    const auto now = Clock::now();
    if (lastWritten_ && now - *lastWritten_ < kThrottleInterval) {
        ++leftOut_;
        return;
    }
    writeCount();
    va_list args;
    va_start(args, format);
    const std::string text = formatV(format, args);
    va_end(args);
    serviceLog(priority_, "%s", text.c_str());
    lastWritten_ = now;
}

std::optional<Clock::time_point> ThrottledLog::flush(Clock::time_point now) {
    if (leftOut_ == 0 || !lastWritten_) return std::nullopt;
    if (now - *lastWritten_ < kThrottleInterval) return *lastWritten_ + kThrottleInterval;
    writeCount();
    return std::nullopt;
}

void ThrottledLog::writeCount() {
    if (leftOut_ == 0) return;
    serviceLog(priority_, "left out %llu more \"%s\" lines (at most one a second is logged)",
               leftOut_, kind_);
    leftOut_ = 0;
}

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
                         const std::string& holder, ServiceListener* listener, int backlog) {
    std::string error;
    switch (takeActivatedSocket(path, listener, &error)) {
        case SocketActivation::kRefused:
            serviceLog(LOG_ERR, "%s", error.c_str());
            return false;
        case SocketActivation::kNone:
            if (!listenOnServiceSocket(path, group, holder, backlog, listener, &error)) {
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
        struct pollfd fds[2] = {{listener->fd.get(), POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            serviceLog(LOG_ERR, "poll failed: %s", errorText(errno).c_str());
            status = 1;  // a failure, so that the service manager starts it again
            break;
        }
        if (fds[1].revents & POLLIN) break;
        if (!(fds[0].revents & POLLIN)) continue;
        UniqueFd connection(
            ::accept4(listener->fd.get(), nullptr, nullptr, SOCK_CLOEXEC | acceptFlags));
        const auto accepted = std::chrono::steady_clock::now();
        if (!connection.valid()) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            pauseAfterFailedAccept();
            continue;
        }
        running = serve(connection.get(), accepted);
    }

    // On the way out, unless it has been replaced meanwhile.
    if (!listener->activated) listener->file.remove();
    serviceLog(LOG_INFO, "stopped");
    ::closelog();
    return status;
}

int serveRequestLines(const std::string& path, ServiceListener* listener, int signalFd,
                      const LineLimits& limits, LineService& service) {
    serviceLog(LOG_INFO, "listening on %s%s", path.c_str(),
               listener->activated ? " (socket activation)" : "");

    std::vector<HeldConnection> held;  // in the order they were accepted
    std::vector<struct pollfd> fds;
    int status = 0;
    for (;;) {
        auto now = Clock::now();
        std::erase_if(held, [&](const HeldConnection& c) {
            if (c.deadline > now) return false;
            service.dropped(c.peer, LineDrop::kTooSlow, {});
            return true;
        });
        std::optional<Clock::time_point> wake = service.tend(now);
        for (const HeldConnection& c : held) {
            if (!wake || c.deadline < *wake) wake = c.deadline;
        }

        fds.assign({{listener->fd.get(), POLLIN, 0}, {signalFd, POLLIN, 0}});
        for (const HeldConnection& c : held) fds.push_back({c.fd.get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), wake ? pollTimeout(*wake, now) : -1) < 0) {
            if (errno == EINTR) continue;
            serviceLog(LOG_ERR, "poll failed: %s", errorText(errno).c_str());
            status = 1;  // a failure, so that the service manager starts it again
            break;
        }
        if (fds[1].revents & POLLIN) break;

        // Those with something to read (or hung up) first: a question that
        // has come is answered before a new connection may crowd it out.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (fds[i + 2].revents != 0 && readArrived(held[i], limits, service)) continue;
            if (kept != i) held[kept] = std::move(held[i]);
            ++kept;
        }
        held.resize(kept);

        if (!(fds[0].revents & POLLIN)) continue;
        UniqueFd connection(
            ::accept4(listener->fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        now = Clock::now();
        if (!connection.valid()) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            pauseAfterFailedAccept();
            continue;
        }
        HeldConnection next{std::move(connection), {}, now + limits.deadline, {}};
        if (!service.admit(next.fd.get(), &next.peer)) continue;
        // The client sends its line as soon as it has connected: most often
        // it is here already.
        if (readArrived(next, limits, service)) continue;
        if (held.size() >= limits.maxConnections) {
            service.dropped(held.front().peer, LineDrop::kCrowdedOut, {});
            held.erase(held.begin());
        }
        held.push_back(std::move(next));
    }

    for (const HeldConnection& c : held) service.dropped(c.peer, LineDrop::kStopping, {});
    held.clear();
    // On the way out, unless it has been replaced meanwhile.
    if (!listener->activated) listener->file.remove();
    serviceLog(LOG_INFO, "stopped");
    ::closelog();
    return status;
}

}  // namespace tallyra
