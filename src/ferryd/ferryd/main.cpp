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
//
// Once set up, and after each pass, it records its state (FerrydState: the
// pass's time, receipts uploaded and left, its outcome) for tallyra-status
// and gives the service manager a one-line status. It takes no options but
// -h/--help and --version.
#include <InstallationConstants.h>
#include <signal.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "CommandLine.h"
#include "FerrydState.h"
#include "Installation.h"
#include "Notify.h"
#include "Signals.h"
#include "SystemLog.h"
#include "TallyraManager.h"

namespace {

constexpr const char kProgram[] = "ferryd";

constexpr const char kHelp[] =
    "Usage: ferryd\n"
    "       ferryd --help | --version\n"
    "\n"
    "The receipt upload daemon, started by its systemd unit (ferryd.service).\n"
    "Each upload notification starts one pass: every receipt spool file goes to\n"
    "the device API with the printer record of its queue, and each one the\n"
    "service accepted is deleted. It takes no options; its configuration is\n"
    "the configuration file of the installation (tallyra.conf(5)).\n"
    "\n"
    "Exit status: 0 on SIGTERM, 64 for an argument, 75 when its notification\n"
    "listener ended, 78 for a missing or invalid configuration.\n"
    "See ferryd(8) and tallyra-status(8).\n";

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

// Records `state` for tallyra-status and the service manager. A state file
// that cannot be written is reported once, not after every pass: uploads go
// on without it. The first one, once set-up is over, also tells the service
// manager that ferryd is ready, so that the unit's post of the notification
// at start (one pass for receipts that waited through a restart) comes after
// the registration.
void publish(const tallyra::FerrydState& state, bool ready = false) {
    static bool reported = false;
    std::string error;
    if (!tallyra::writeFerrydState(tallyra::constants::kStateFile, state, &error) && !reported) {
        reported = true;
        tallyra::systemLogError("Cannot record the state of ferryd: %s", error.c_str());
    }
    tallyra::notifyServiceStatus(tallyra::ferrydStatusLine(state), ready);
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

int main(int argc, char** argv) {
    if (const auto answered = tallyra::cli::helpOrVersion(argc, argv, kProgram, kHelp)) {
        return *answered;
    }
    if (argc > 1) {
        return tallyra::cli::usageError(kProgram, "takes no arguments");
    }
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
    tallyra::FerrydState state;
    state.pid = ::getpid();
    state.startedAt = static_cast<std::int64_t>(std::time(nullptr));
    publish(state, true);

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
        // While it runs, tallyra-status can tell a pass that hangs.
        state.passStartedAt = static_cast<std::int64_t>(std::time(nullptr));
        publish(state);
        const bool passed = worker.uploadImage();
        state.passStartedAt.reset();
        state.lastPass = worker.lastPass();
        state.lastPass->endedAt = static_cast<std::int64_t>(std::time(nullptr));
        publish(state);
        if (passed) continue;
        const auto resume = std::chrono::steady_clock::now() + kPauseAfterFailure;
        while ((taken = takeSignalBefore(stopping, resume)) != 0) {
            if (const auto code = exitStatusFor(taken, token)) return *code;
        }
    }
}
