/*
 * Starts a program with posix_spawn, then polls for its end and keeps the wait status. A positive
 * process id means the start succeeded, and a stored status means the child has been reaped; the
 * other methods decide by these two what they may still do. The status is stored only by wait,
 * which running also calls, so after that no signal goes to an id the system may have given to
 * another process.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "Signals.h"

extern char** environ;

namespace tallyra::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // posix_spawn takes pointers to non-const char. They point into the caller's strings, which
    // outlive the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens the files itself, before the program starts. If an open fails, the start
    // fails.
    posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, options.stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A test thread may hold signals blocked or ignored; the child must not
    // inherit that.
    const sigset_t none = signalSet({});
    // Handled signals return to their defaults on exec by themselves, but ignored ones stay
    // ignored unless they are listed here.
    const sigset_t defaults = signalSet({SIGTERM, SIGUSR1, SIGINT, SIGPIPE, SIGHUP});
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags the mask and the default set above would have no effect.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The program is args[0] taken as a path, with no search of PATH. An empty argv is stopped
    // first, since args[0] would be null.
    if (argv.empty() || posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) {
        // After a failed start the id's content is unspecified, so it is put back to the value
        // that the other methods take as not started.
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
}

// SIGKILL cannot be caught or blocked, so the blocking wait that follows ends soon and leaves no
// zombie.
ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int ignored = 0;
        ::waitpid(pid_, &ignored, 0);
    }
}

// The child is asked before the clock, so a timeout of zero still makes one check. Once stored,
// the status is returned at once by later calls; waitpid could not deliver it twice.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && !status_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

// This reaps a child that has ended, and its status stays available from wait.
bool ChildProcess::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

// An ended child that has not been reaped still accepts signals, so true does not prove that the
// program is alive.
bool ChildProcess::signal(int signalNumber) const {
    return pid_ > 0 && !status_ && ::kill(pid_, signalNumber) == 0;
}

}  // namespace tallyra::test
