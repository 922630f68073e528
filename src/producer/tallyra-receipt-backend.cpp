// tallyra-receipt-backend: the raw receipt capture of a queue without a PPD
// (a raw queue), which runs no filter and no port monitor, only its backend.
// Installed as the backend of the URI scheme "tallyra", it wraps the queue's
// own device URI: "tallyra:" and the original URI verbatim
// ("tallyra:socket://10.0.0.5:9100").
//
// It becomes the original scheme's backend, from its own directory, as the
// scheduler would have run it: the same process, arguments, environment and
// back and side channels (fds 3 and 4), DEVICE_URI and argv[0] the original
// URI, as root when that backend is neither group- nor world-executable and
// as the spooler's user otherwise. So the job's exit status, its signals and
// its cancelling are that backend's own.
//
// A raw job (CONTENT_TYPE application/vnd.cups-raw or
// application/octet-stream) is captured by the receipt monitor installed
// beside the backends (../monitor/tallyra-receipt-monitor), started just
// before, as the spooler's user: for a job given as a file it is the job's
// receipt side, renders the file out of the print path, and a child of the
// wrapper awaits it; for a job on standard input it stands between the job
// and the backend, as it does on a queue with a PPD. A monitor that cannot
// run costs the receipt, never the print: the job then goes to the backend
// as it came.
//
// Plain C library calls only: the wrapper stands in every raw job's way to
// the printer, and starts as fast as a small C program.
//
// Called without arguments (device discovery) it lists nothing: the wrapped
// URIs are made from the devices the other backends list.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "InstallationConstants.h"
#include "ProducerProcess.h"
#include "RawJobs.h"

extern char** environ;

namespace {

using tallyra::producer::statusLine;

constexpr const char kProgram[] = "tallyra-receipt-backend";
constexpr char kScheme[] = "tallyra:";
constexpr std::size_t kSchemeLength = sizeof kScheme - 1;
constexpr const char kMonitor[] = "tallyra-receipt-monitor";
// The backend exit status that the scheduler takes for a failed job.
constexpr int kBackendFailed = 1;
constexpr std::size_t kPathSize = 4096;

void printUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: %s JOB-ID USER TITLE COPIES OPTIONS [FILE]\n"
                 "\n"
                 "The raw receipt capture, a CUPS backend for device URIs\n"
                 "tallyra:ORIGINAL-URI. It runs the backend of ORIGINAL-URI with the job\n"
                 "(FILE, or standard input) unchanged and, for a raw job on a queue whose\n"
                 "printer record uploads, has the receipt monitor render its ESC/POS\n"
                 "commands and spool one PNG per receipt into\n"
                 "  %s\n"
                 "for the upload daemon. Without arguments it lists no devices.\n"
                 "See tallyra-receipt-backend(8).\n",
                 kProgram, tallyra::constants::kSpoolDirectory);
}

bool plainSchemeChar(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of `uri` into `scheme` (of `size` bytes): letters first, then
// letters, digits, '+', '-' and '.', at most 64 of them, before a ':'.
bool schemeOf(const char* uri, char* scheme, std::size_t size) {
    const char* colon = std::strchr(uri, ':');
    if (!colon) return false;
    const std::size_t length = static_cast<std::size_t>(colon - uri);
    if (length == 0 || length > 64 || length >= size) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (!plainSchemeChar(uri[i], i == 0)) return false;
    }
    std::memcpy(scheme, uri, length);
    scheme[length] = '\0';
    return true;
}

// The directory above the one this program was run from (the scheduler's
// ServerBin: a test scheduler's has its own backends and monitors).
bool serverBin(char* path, std::size_t size) {
    const ssize_t n = ::readlink("/proc/self/exe", path, size - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    for (int up = 0; up < 2; ++up) {
        char* slash = std::strrchr(path, '/');
        if (!slash || slash == path) return false;
        *slash = '\0';
    }
    return true;
}

bool executableFile(const char* path, struct stat* st) {
    return ::stat(path, st) == 0 && S_ISREG(st->st_mode) && (st->st_mode & S_IXUSR) != 0;
}

// Copies `in` to `out` until its end: the print path when the monitor
// cannot stand in it.
void copyOn(int in, int out) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (!tallyra::producer::writeAll(out, chunk, static_cast<std::size_t>(n))) return;
    }
}

// fork(), for a child that starts the receipt monitor while this process
// execs the backend: the child runs on another processor than this one from
// the start. (The scheduler puts a new child on its parent's processor,
// where it would wait half a millisecond or more for the exec to finish
// before it ran.) Back in its own right, the child may run anywhere again.
pid_t forkBeside() {
    cpu_set_t all;
    const bool known = ::sched_getaffinity(0, sizeof all, &all) == 0;
    const pid_t pid = ::fork();
    if (pid == 0 && known) ::sched_setaffinity(0, sizeof all, &all);
    if (pid <= 0 || !known) return pid;
    const int here = ::sched_getcpu();
    if (here >= 0 && CPU_ISSET(here, &all) && CPU_COUNT(&all) > 1) {
        cpu_set_t others = all;
        CPU_CLR(here, &others);
        ::sched_setaffinity(pid, sizeof others, &others);
    }
    return pid;
}

// Starts the receipt monitor on a job on standard input, beside this
// process (which then becomes the backend, whose child it stays), as root:
// the monitor makes itself the spooler's user first. It holds standard
// error (its warnings reach the job's status; the scheduler completes the
// job once that closes) and the print path: `jobInput` is read, `toBackend`
// written. False when it cannot start (said as a warning): the job then
// goes on without it.
bool startMonitor(const char* monitor, char** args, int jobInput, int toBackend) {
    const pid_t pid = forkBeside();
    if (pid < 0) {
        statusLine("WARNING", "no receipt for job %s: cannot start the receipt monitor: %s",
                   args[1], std::strerror(errno));
        return false;
    }
    if (pid > 0) return true;
    if (::dup2(jobInput, STDIN_FILENO) < 0 || ::dup2(toBackend, STDOUT_FILENO) < 0) ::_exit(1);
    // The back and side channels are the backend's alone.
    ::close(3);
    ::close(4);
    ::execv(monitor, args);
    statusLine("WARNING", "no receipt for job %s: cannot run %s: %s", args[1], monitor,
               std::strerror(errno));
    // The job still goes on, unchanged.
    copyOn(STDIN_FILENO, STDOUT_FILENO);
    ::_exit(0);
}

// For a job given as a file, which the backend prints: a child of this
// process (which then becomes the backend) starts the receipt monitor as
// the job's receipt side, on the file named in `args`, as `user` (when this
// process is root), and awaits it as the monitor awaits a receipt side of
// its own: until the deadline, reporting one that crashed or hung. The
// child holds standard error until then (the job completes once it closes).
void startReceiptsOfFile(const char* monitor, char** args,
                         const tallyra::producer::SpoolerUser* user, int null) {
    const pid_t pid = forkBeside();
    if (pid < 0) {
        statusLine("WARNING", "no receipt for job %s: cannot start the receipt monitor: %s",
                   args[1], std::strerror(errno));
        return;
    }
    if (pid > 0) return;
    // The back and side channels are the backend's alone.
    ::close(3);
    ::close(4);
    char why[256];
    int fds[2];
    if (::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
        ::pipe2(fds, O_CLOEXEC) != 0) {
        statusLine("WARNING", "no receipt for job %s: cannot start the receipt monitor: %s",
                   args[1], std::strerror(errno));
        ::_exit(0);
    }
    if (user && !tallyra::producer::becomeUser(*user, why, sizeof why)) {
        statusLine("WARNING", "no receipt for job %s: %s", args[1], why);
        ::_exit(0);
    }
    // The monitor's end of the pipe is its descriptor 3.
    const int finishedWrite = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    posix_spawn_file_actions_t actions;
    pid_t side = -1;
    int failed = finishedWrite < 0 ? errno : 0;
    if (failed == 0 && ::setenv(tallyra::producer::kReceiptsOnlyVariable, "3", 1) != 0) {
        failed = errno;
    }
    if (failed == 0) {
        failed = ::posix_spawn_file_actions_init(&actions);
        if (failed == 0) {
            failed = ::posix_spawn_file_actions_adddup2(&actions, finishedWrite, 3);
            if (failed == 0)
                failed = ::posix_spawn(&side, monitor, &actions, nullptr, args, environ);
            ::posix_spawn_file_actions_destroy(&actions);
        }
    }
    if (failed != 0) {
        statusLine("WARNING", "no receipt for job %s: cannot run %s: %s", args[1], monitor,
                   std::strerror(failed));
        ::_exit(0);
    }
    ::close(finishedWrite);
    ::close(fds[1]);
    if (tallyra::producer::awaitReceiptSide(side, fds[0], args[1],
                                            tallyra::producer::kReceiptDeadlineMs)) {
        // All is said: the job may complete while the monitor's process goes.
        ::close(STDERR_FILENO);
        while (::waitpid(side, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    // Device discovery: wrapped URIs are made by the queue command, never
    // listed.
    if (argc == 1) return 0;
    if (const auto done = tallyra::producer::answerProducerCommandLine(
            argc, argv, kProgram, printUsage, kBackendFailed)) {
        return *done;
    }

    const char* deviceUri = std::getenv("DEVICE_URI");
    if (!deviceUri || std::strncmp(deviceUri, kScheme, kSchemeLength) != 0) {
        statusLine("ERROR", "%s: the device URI is not a %s URI", kProgram, kScheme);
        return kBackendFailed;
    }
    // Kept apart from the environment, which setenv below changes.
    char original[kPathSize];
    if (std::strlen(deviceUri + kSchemeLength) >= sizeof original) {
        statusLine("ERROR", "%s: the wrapped device URI is too long", kProgram);
        return kBackendFailed;
    }
    std::strcpy(original, deviceUri + kSchemeLength);
    char scheme[72];
    if (!schemeOf(original, scheme, sizeof scheme) ||
        std::strncmp(scheme, kScheme, kSchemeLength - 1) == 0) {
        statusLine("ERROR", "%s: the wrapped device URI has no backend scheme", kProgram);
        return kBackendFailed;
    }
    char bin[kPathSize];
    char backend[kPathSize];
    struct stat st {};
    const bool found = serverBin(bin, sizeof bin);
    if (!found ||
        std::snprintf(backend, sizeof backend, "%s/backend/%s", bin, scheme) >=
            static_cast<int>(sizeof backend) ||
        !executableFile(backend, &st)) {
        statusLine("ERROR", "%s: there is no backend for %s: URIs in %s/backend", kProgram, scheme,
                   found ? bin : "");
        return kBackendFailed;
    }
    // The scheduler runs a backend as root only when it is neither group-
    // nor world-executable, and every other one as its own user.
    const bool asSpoolerUser = (st.st_mode & (S_IXGRP | S_IXOTH)) != 0;

    // The backend's argv[0] is the URI the scheduler shows (without a
    // password): this one's without the wrapping scheme.
    char* const shown = argv[0];
    argv[0] = std::strncmp(shown, kScheme, kSchemeLength) == 0 ? shown + kSchemeLength : original;

    const char* contentType = std::getenv("CONTENT_TYPE");
    const bool raw = tallyra::producer::isRawContentType(contentType ? contentType : "");
    // The spooler's user, looked up once for the backend and a job file's
    // receipt side.
    const bool root = ::geteuid() == 0 || ::getuid() == 0;
    tallyra::producer::SpoolerUser spooler;
    char userWhy[256] = "";
    const bool haveSpooler =
        root && (asSpoolerUser || (raw && argc == 7)) &&
        tallyra::producer::lookUpSpoolerUser(&spooler, userWhy, sizeof userWhy);
    char monitor[kPathSize];
    if (raw && std::snprintf(monitor, sizeof monitor, "%s/monitor/%s", bin, kMonitor) <
                   static_cast<int>(sizeof monitor)) {
        struct stat monitorSt {};
        char* monitorArgs[8] = {monitor};
        for (int i = 1; i < argc; ++i) monitorArgs[i] = argv[i];
        monitorArgs[argc] = nullptr;
        if (!executableFile(monitor, &monitorSt)) {
            statusLine("WARNING",
                       "no receipt for job %s: the receipt monitor is not installed (%s)", argv[1],
                       monitor);
        } else if (argc == 7) {
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (root && !haveSpooler) {
                statusLine("WARNING", "no receipt for job %s: %s", argv[1], userWhy);
            } else if (null < 0) {
                statusLine("WARNING", "no receipt for job %s: cannot open /dev/null: %s", argv[1],
                           std::strerror(errno));
            } else {
                startReceiptsOfFile(monitor, monitorArgs, root ? &spooler : nullptr, null);
            }
            if (null >= 0) ::close(null);
        } else {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) {
                statusLine("WARNING", "no receipt for job %s: cannot make a pipe: %s", argv[1],
                           std::strerror(errno));
            } else if (!startMonitor(monitor, monitorArgs, STDIN_FILENO, fds[1])) {
                ::close(fds[0]);
                ::close(fds[1]);
            } else {
                ::close(fds[1]);
                if (::dup2(fds[0], STDIN_FILENO) != STDIN_FILENO) {
                    statusLine("ERROR", "%s: cannot pass the job to the backend: %s", kProgram,
                               std::strerror(errno));
                    return kBackendFailed;
                }
                ::close(fds[0]);
            }
        }
    }

    if (::setenv("DEVICE_URI", original, 1) != 0) {
        statusLine("ERROR", "%s: cannot set DEVICE_URI: %s", kProgram, std::strerror(errno));
        return kBackendFailed;
    }
    char why[256] = "";
    if (asSpoolerUser && root &&
        (!haveSpooler || !tallyra::producer::becomeUser(spooler, why, sizeof why))) {
        statusLine("ERROR", "%s: cannot run the %s backend: %s", kProgram, scheme,
                   haveSpooler ? why : userWhy);
        return kBackendFailed;
    }
    ::execv(backend, argv);
    statusLine("ERROR", "%s: cannot run %s: %s", kProgram, backend, std::strerror(errno));
    return kBackendFailed;
}
