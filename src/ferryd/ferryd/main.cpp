// ferryd: the upload daemon. Before anything else it blocks SIGTERM, SIGUSR1
// and SIGUSR2 and ignores SIGPIPE, so that no signal during start-up can end
// it with the default action. It registers the upload notification for
// delivery as SIGUSR1 and takes the signals with sigwait on its one thread:
// each SIGUSR1 runs one upload pass, SIGTERM ends the daemon once the running
// pass is over, and SIGUSR2 is what the notification listener raises when it
// ends on its own (its socket gone, a poll error): no post could wake the
// daemon any more, so it ends with a failure status and the service manager
// starts it afresh. After a pass that ended on a failure the next one starts
// no sooner than a second later; posts meanwhile merge into it, SIGTERM still
// ends the daemon at once. No signal handler is installed.
#include <signal.h>
#include <sysexits.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "Installation.h"
#include "Notify.h"
#include "Signals.h"
#include "SystemLog.h"
#include "TallyraManager.h"

namespace {

// The least time from the end of a failed pass to the start of the next: a
// flood of posts against a receipt that the service refuses must not drive
// uploads and log lines as fast as the posts come.
constexpr std::chrono::milliseconds kPauseAfterFailure{1000};

// Takes a signal of `set` that is pending or arrives before `until`;
// 0 when none did.
int takeSignalBefore(const sigset_t& set, std::chrono::steady_clock::time_point until) {
    for (;;) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return 0;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1000000000),
                               static_cast<long>(ns % 1000000000)};
        const int taken = sigtimedwait(&set, nullptr, &timeout);
        if (taken > 0) return taken;
        if (errno != EINTR && errno != EAGAIN) return 0;
    }
}

// What a signal other than SIGUSR1 means: the daemon's exit status, or
// nothing when it goes on.
std::optional<int> exitStatusFor(int taken, int token) {
    if (taken == SIGTERM) return 0;
    if (taken == SIGUSR2 && !tallyra::notify_listening(token)) {
        tallyra::systemLogError(
            "The notification listener has ended; ferryd exits so that it is started again.");
        // A restart binds the socket afresh.
        return EX_TEMPFAIL;
    }
    tallyra::systemLogError("Unexpected signal : %d", taken);
    return std::nullopt;
}

}  // namespace

int main(int, char**) {
    const sigset_t waited = tallyra::signalSet({SIGTERM, SIGUSR1, SIGUSR2});
    tallyra::blockSignals(waited);
    // A peer that closes early must cost one failed upload, not the daemon.
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    const auto installation = tallyra::Installation::installed(&error);
    if (!installation) {
        tallyra::systemLogError("Cannot load the configuration: %s", error.c_str());
        // The service manager can tell a configuration fault from a crash
        // and need not restart the daemon.
        return EX_CONFIG;
    }
    // The shared CipherManager is made from the current installation.
    tallyra::Installation::setCurrent(*installation);

    int token = 0;  // kept for the daemon's whole life, never cancelled
    const int status = tallyra::notify_register_signal(installation->paths.notifyDirectory,
                                                       installation->paths.notificationName.c_str(),
                                                       SIGUSR1, &token);
    if (status != 0) {
        tallyra::systemLogError("notify_register_signal() failed. result = %d", status);
        return -1;
    }
    tallyra::notify_set_end_signal(token, SIGUSR2);

    tallyra::ferryd::TallyraManager worker(*installation);

    // What may end the pause after a failed pass.
    const sigset_t stopping = tallyra::signalSet({SIGTERM, SIGUSR2});

    // Everything a pass makes is released when its iteration ends, so memory
    // does not grow from pass to pass.
    for (;;) {
        int taken = 0;
        if (sigwait(&waited, &taken) != 0) continue;
        if (taken != SIGUSR1) {
            if (const auto code = exitStatusFor(taken, token)) return *code;
            continue;
        }
        if (worker.uploadImage()) continue;
        const auto resume = std::chrono::steady_clock::now() + kPauseAfterFailure;
        while ((taken = takeSignalBefore(stopping, resume)) != 0) {
            if (const auto code = exitStatusFor(taken, token)) return *code;
        }
    }
}
