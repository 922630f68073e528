// The process frame of the product's small root services (the file-writing
// helper and the upload-setting service): their log, their start-up and the
// loop that accepts one connection at a time on the listening socket until
// SIGTERM or SIGINT. Each service passes in its program name, its socket and
// how it serves one connection; the rest is one copy here, so that the two
// never drift apart in how they log, start and stop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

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

// Takes the socket handed over by socket activation, or makes its own at
// `path` (see ServiceSocket.h). False when neither works; the reason is
// logged at LOG_ERR.
bool openServiceListener(const std::string& path, const ServiceGroup& group,
                         const std::string& holder, ServiceListener* listener);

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

}  // namespace tallyra
