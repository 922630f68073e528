// The process frame of the product's small root services (the file-writing
// helper and the upload-setting service): their log, their start-up and the
// loops that serve the listening socket until SIGTERM or SIGINT: one
// connection at a time (the helper, whose few clients each save once), or
// many at once, each with its own deadline (the upload-setting service,
// asked by every job that prints, so that no silent client holds up the
// others). Each service passes in its program name, its socket and how it
// serves a connection; the rest is one copy here, so that the two never
// drift apart in how they log, start and stop.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ServiceSocket.h"
#include "UniqueFd.h"

namespace tallyra {

// Writes one line to syslog and a copy, "<program>[<pid>]: <line>", to
// standard error unless standard error is the journal (which already has the
// syslog line). errno is left as it was, so that callers may log between a
// failed call and the use of its errno. The copy needs startService first.
void serviceLog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Starts a service named `programName` (kept, not copied: a literal): the
// umask 077, SIGPIPE ignored (a peer that hangs up is a failed send, not the
// end of the service), SIGTERM and SIGINT blocked and read through the
// returned signalfd, and the log opened (LOG_PID, LOG_DAEMON). Nothing when
// the signals cannot be set up; the cause is on standard error then.
std::optional<UniqueFd> startService(const char* programName);

// A kind of log line that any peer can cause as often as it likes (a
// refused connection, a dropped one): at most one such line a second is
// written. The lines left out meanwhile are counted, and the count goes in
// one line of its own before the next line of the kind is written, or from
// flush once the second is over, so that a flood shows in the log without
// filling it.
class ThrottledLog {
  public:
    using Clock = std::chrono::steady_clock;

    // `kind` (kept, not copied: a literal) names the lines in the count:
    // 'left out 12 more "refused a connection" lines ...'.
    ThrottledLog(int priority, const char* kind) : priority_(priority), kind_(kind) {}

    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Writes the count of the lines left out once their second is over.
    // While a count is still to be written: the time it is due.
    std::optional<Clock::time_point> flush(Clock::time_point now);

  private:
    void writeCount();

    int priority_;
    const char* kind_;
    std::optional<Clock::time_point> lastWritten_;
    unsigned long long leftOut_ = 0;
};

// Takes the socket handed over by socket activation, or makes its own at
// `path` with `backlog` (see ServiceSocket.h). False when neither works; the
// reason is logged at LOG_ERR.
bool openServiceListener(const std::string& path, const ServiceGroup& group,
                         const std::string& holder, ServiceListener* listener,
                         int backlog = kServiceBacklog);

// Serves one accepted connection, accepted at `accepted`; false when the
// service must stop (it was told to while serving).
using ConnectionServer =
    std::function<bool(int connection, std::chrono::steady_clock::time_point accepted)>;

// Logs that the service listens on `path`, then accepts connections on
// `listener` (accept4 with SOCK_CLOEXEC and `acceptFlags`) and hands each to
// `serve`, one at a time, until `signalFd` reports a stop signal or `serve`
// returns false. On the way out it removes its own socket file, logs
// "stopped" and closes the log. The exit status: 0, or 1 when polling failed
// (so that the service manager starts the service again).
int serveConnections(const std::string& path, ServiceListener* listener, int signalFd,
                     int acceptFlags, const ConnectionServer& serve);

// ---- one request line per connection, many connections at once -------------

// Why a connection went without its request line being answered.
enum class LineDrop {
    kTooSlow,     // no whole line within the deadline
    kEnded,       // the client closed its side first
    kFailed,      // reading failed (the detail says how)
    kCrowdedOut,  // the oldest held when a new one came and all places were taken
    kStopping,    // the service was told to stop
};

// A service that takes one request line per connection and answers it (the
// upload-setting service); serveRequestLines calls it, on its one thread.
class LineService {
  public:
    virtual ~LineService() = default;
    // A new connection: false hangs up on it at once (the service has logged
    // why). On true, `peer` holds the credentials of its other end.
    virtual bool admit(int connection, ucred* peer) = 0;
    // Answers on `connection` (non-blocking): `request` is the line with its
    // line feed, or, when no line feed came within the longest request, the
    // bytes so far (one more than the longest request).
    virtual void answer(int connection, const ucred& peer, std::string_view request) = 0;
    // A connection that goes unanswered; `detail` for kFailed.
    virtual void dropped(const ucred& peer, LineDrop why, const std::string& detail) = 0;
    // Called on every turn of the loop; the time it is due again when it has
    // something waiting (a ThrottledLog's count).
    virtual std::optional<std::chrono::steady_clock::time_point> tend(
        std::chrono::steady_clock::time_point now) = 0;
};

struct LineLimits {
    // Connections held at once, waiting for their line; when all places
    // are taken, a new connection takes the place of the oldest.
    std::size_t maxConnections = 128;
    // From a connection's acceptance to its whole request line.
    std::chrono::milliseconds deadline{1000};
    // The longest request line, line feed included.
    std::size_t maxRequestBytes = 128;
};

// Logs that the service listens on `path`, then serves `listener` until
// `signalFd` reports a stop signal: accepts each connection (non-blocking),
// asks `service` to admit it and holds it, with its own deadline, until its
// request line has come and been answered, or it is dropped. Nothing waits
// on one client: a silent or slow one costs only its own place. On the way
// out as serveConnections; the same exit status.
int serveRequestLines(const std::string& path, ServiceListener* listener, int signalFd,
                      const LineLimits& limits, LineService& service);

}  // namespace tallyra
