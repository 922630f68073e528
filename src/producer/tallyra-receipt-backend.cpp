// tallyra-receipt-backend: the raw receipt capture of a queue without a PPD
// (a raw queue), which runs no filter and no port monitor, only its backend.
// Installed as the backend of the URI scheme "tallyra", it wraps the queue's
// own device URI: "tallyra:" and the original URI verbatim
// ("tallyra:socket://10.0.0.5:9100").
//
// It runs the original scheme's backend from its own directory as the
// scheduler would have: the same arguments, environment and back and side
// channels (fds 3 and 4), DEVICE_URI and argv[0] the original URI, as root
// when that backend is neither group- nor world-executable and as the
// spooler's user otherwise; its exit status is this program's. The job goes
// to it whole, whatever happens to the receipt: a file argument stays the
// backend's own to read (it prints the copies of a file), a job on standard
// input is passed on through a pipe. A bounded copy of a raw job
// (CONTENT_TYPE application/vnd.cups-raw or application/octet-stream) goes
// to the receipt side (ReceiptSide.h), which runs as the spooler's user and
// renders the ESC/POS bytes, one receipt spool file for each receipt.
//
// Called without arguments (device discovery) it lists nothing: the wrapped
// URIs are made from the devices the other backends list.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "EscPosReceipts.h"
#include "InstallationConstants.h"
#include "ReceiptSide.h"
#include "UniqueFd.h"

namespace {

using tallyra::producer::statusLine;

constexpr const char kProgram[] = "tallyra-receipt-backend";
constexpr std::string_view kScheme = "tallyra:";
// The backend exit status that the scheduler takes for a failed job.
constexpr int kBackendFailed = 1;

volatile sig_atomic_t backendPid = 0;

// The scheduler cancels a job by ending its backend: end the wrapped one.
void forwardTerm(int) {
    const pid_t pid = backendPid;
    if (pid > 0) ::kill(pid, SIGTERM);
}

void printUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: %s JOB-ID USER TITLE COPIES OPTIONS [FILE]\n"
                 "\n"
                 "The raw receipt capture, a CUPS backend for device URIs\n"
                 "tallyra:ORIGINAL-URI. It runs the backend of ORIGINAL-URI with the job\n"
                 "(FILE, or standard input) unchanged and, for a raw job on a queue whose\n"
                 "printer record uploads, renders its ESC/POS commands and spools one PNG per\n"
                 "receipt into\n"
                 "  %s\n"
                 "for the upload daemon. Without arguments it lists no devices.\n"
                 "See tallyra-receipt-backend(8).\n",
                 kProgram, tallyra::constants::kSpoolDirectory);
}

bool plainScheme(std::string_view scheme) {
    if (scheme.empty() || scheme.size() > 64) return false;
    if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) {
        return false;
    }
    for (const char c : scheme) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!plain) return false;
    }
    return true;
}

// The directory this program was run from (a test scheduler's ServerBin has
// its own backends beside it).
std::string ownDirectory() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return {};
    path.resize(static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Waits for the wrapped backend and returns its status as this program's
// (a backend ended by a signal ends this program by the same signal).
int backendStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            statusLine("ERROR", "%s: cannot wait for the backend: %s", kProgram,
                       std::strerror(errno));
            return kBackendFailed;
        }
    }
    backendPid = 0;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
        return kBackendFailed;
    }
    return kBackendFailed;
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
    ::signal(SIGPIPE, SIG_IGN);

    const char* deviceUri = std::getenv("DEVICE_URI");
    const std::string_view wrapped = deviceUri ? deviceUri : "";
    if (wrapped.substr(0, kScheme.size()) != kScheme) {
        statusLine("ERROR", "%s: the device URI is not a %s URI", kProgram, "tallyra:");
        return kBackendFailed;
    }
    const std::string original(wrapped.substr(kScheme.size()));
    const std::string scheme = original.substr(0, original.find(':'));
    if (original.find(':') == std::string::npos || !plainScheme(scheme) ||
        scheme == kScheme.substr(0, kScheme.size() - 1)) {
        statusLine("ERROR", "%s: the wrapped device URI has no backend scheme", kProgram);
        return kBackendFailed;
    }
    const std::string directory = ownDirectory();
    const std::string backend = directory + "/" + scheme;
    struct stat st {};
    if (directory.empty() || ::stat(backend.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & S_IXUSR) == 0) {
        statusLine("ERROR", "%s: there is no backend for %s: URIs in %s", kProgram, scheme.c_str(),
                   directory.c_str());
        return kBackendFailed;
    }
    // The scheduler runs a backend as root only when it is neither group-
    // nor world-executable, and every other one as its own user.
    const bool asSpoolerUser = (st.st_mode & (S_IXGRP | S_IXOTH)) != 0;

    // The backend's argv[0] is the URI the scheduler shows (without a
    // password): this one's without the wrapping scheme.
    const std::string_view shown = argv[0];
    std::string argv0 = shown.substr(0, kScheme.size()) == kScheme
                            ? std::string(shown.substr(kScheme.size()))
                            : original;
    std::vector<char*> args{argv0.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    if (::setenv("DEVICE_URI", original.c_str(), 1) != 0) {
        statusLine("ERROR", "%s: cannot set DEVICE_URI: %s", kProgram, std::strerror(errno));
        return kBackendFailed;
    }

    const std::unique_ptr<tallyra::producer::ReceiptSide> side =
        tallyra::producer::startRawReceiptSide(kProgram, argv[1], argv[5], "");

    // A job on standard input goes to the backend through a pipe; a file is
    // the backend's to read.
    const bool fromStdin = argc == 6;
    tallyra::UniqueFd toBackend;
    tallyra::UniqueFd backendInput;
    if (fromStdin) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            statusLine("ERROR", "%s: cannot make a pipe to the backend: %s", kProgram,
                       std::strerror(errno));
            return kBackendFailed;
        }
        backendInput.reset(fds[0]);
        toBackend.reset(fds[1]);
    }

    struct sigaction term {};
    term.sa_handler = forwardTerm;
    term.sa_flags = SA_RESTART;
    sigemptyset(&term.sa_mask);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &blocked, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        if (fromStdin && ::dup2(backendInput.get(), STDIN_FILENO) != STDIN_FILENO) {
            statusLine("ERROR", "%s: cannot pass the job to the backend: %s", kProgram,
                       std::strerror(errno));
            ::_exit(kBackendFailed);
        }
        std::string error;
        if (asSpoolerUser && !tallyra::producer::becomeSpoolerUser(&error)) {
            statusLine("ERROR", "%s: cannot run the %s backend: %s", kProgram, scheme.c_str(),
                       error.c_str());
            ::_exit(kBackendFailed);
        }
        ::execv(backend.c_str(), args.data());
        statusLine("ERROR", "%s: cannot run %s: %s", kProgram, backend.c_str(),
                   std::strerror(errno));
        ::_exit(kBackendFailed);
    }
    if (pid < 0) {
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        statusLine("ERROR", "%s: cannot start the backend: %s", kProgram, std::strerror(errno));
        return kBackendFailed;
    }
    backendPid = pid;
    ::sigaction(SIGTERM, &term, nullptr);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    backendInput.reset();

    bool whole = false;
    if (fromStdin) {
        const auto outcome = tallyra::producer::copyJob(STDIN_FILENO, toBackend.get(), side.get());
        toBackend.reset();
        whole = outcome == tallyra::producer::CopyOutcome::kComplete;
        if (outcome == tallyra::producer::CopyOutcome::kReadFailed) {
            statusLine("ERROR", "%s: cannot read the job: %s", kProgram, std::strerror(errno));
            if (side) side->finish(false);
            backendStatus(pid);
            return kBackendFailed;
        }
        // A backend that stopped reading has said why; its status tells.
    } else if (side) {
        // The receipt side's copy, read apart from the backend's.
        const tallyra::UniqueFd file(::open(argv[6], O_RDONLY | O_CLOEXEC));
        if (!file.valid()) {
            statusLine("WARNING", "no receipt for job %s: cannot read the job: %s", argv[1],
                       std::strerror(errno));
        } else {
            std::string chunk(tallyra::producer::kCopyChunk, '\0');
            for (;;) {
                const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    whole = n == 0;
                    break;
                }
                side->keep(chunk.data(), static_cast<std::size_t>(n));
            }
        }
    }
    if (side) side->finish(whole);
    return backendStatus(pid);
}
