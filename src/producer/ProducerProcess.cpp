#include "ProducerProcess.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "InstallationConstants.h"

namespace tallyra::producer {

void statusLine(const char* level, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // A status line ends at the first line feed: a cause with one in it
    // must not start a second line of its own.
    for (char* c = text; *c; ++c) {
        if (*c == '\n' || *c == '\r') *c = ' ';
    }
    char line[1100];
    const int n = std::snprintf(line, sizeof line, "%s: %s\n", level, text);
    if (n > 0) {
        const std::size_t length = static_cast<std::size_t>(n) < sizeof line
                                       ? static_cast<std::size_t>(n)
                                       : sizeof line - 1;
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, length);
    }
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool lookUpSpoolerUser(SpoolerUser* user, char* why, std::size_t size) {
    const passwd* entry = ::getpwnam(constants::kSpoolerUser);
    if (!entry || entry->pw_uid == 0) {
        std::snprintf(why, size, "there is no user %s", constants::kSpoolerUser);
        return false;
    }
    user->uid = entry->pw_uid;
    user->gid = entry->pw_gid;
    return true;
}

bool becomeUser(const SpoolerUser& user, char* why, std::size_t size) {
    if (::geteuid() != 0 && ::getuid() != 0) return true;
    if (::setgroups(1, &user.gid) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) {
        std::snprintf(why, size, "cannot become the user %s: %s", constants::kSpoolerUser,
                      std::strerror(errno));
        return false;
    }
    if (::geteuid() == 0 || ::getuid() == 0) {
        std::snprintf(why, size, "the process is still root");
        return false;
    }
    return true;
}

bool becomeSpoolerUser(char* why, std::size_t size) {
    if (::geteuid() != 0 && ::getuid() != 0) return true;
    SpoolerUser user;
    return lookUpSpoolerUser(&user, why, size) && becomeUser(user, why, size);
}

namespace {

long long nowMs() {
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

bool awaitReceiptSide(pid_t child, int finished, const char* jobId, int deadlineMs) {
    const long long deadline = nowMs() + deadlineMs;
    int status = 0;
    for (;;) {
        const long long left = deadline - nowMs();
        if (left <= 0) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            statusLine("WARNING", "no receipt for job %s: the receipt was not made within %d s",
                       jobId, kReceiptDeadlineMs / 1000);
            return false;
        }
        struct pollfd fd = {finished, POLLIN, 0};
        // One more millisecond: a wait never ends just before the deadline.
        const int ready = ::poll(&fd, 1, static_cast<int>(left + 1));
        if (ready < 0 && errno != EINTR) {
            const struct timespec pause = {0, 2000000};
            ::nanosleep(&pause, nullptr);
        }
        if (ready <= 0) continue;
        char word = 0;
        const ssize_t n = ::read(finished, &word, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1 && word == 'f') return true;
        break;
    }
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    if (WIFSIGNALED(status)) {
        statusLine("WARNING", "no receipt for job %s: the receipt side ended on signal %d (%s)",
                   jobId, WTERMSIG(status), ::strsignal(WTERMSIG(status)));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        statusLine("WARNING", "no receipt for job %s: the receipt side failed (exit status %d)",
                   jobId, WEXITSTATUS(status));
    }
    return false;
}

std::optional<int> answerProducerCommandLine(int argc, char** argv, const char* program,
                                             void (*printUsage)(std::FILE*), int usageStatus) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        printUsage(stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s %s\n", program, constants::kVersion);
        return 0;
    }
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr, "ERROR: %s: expected JOB-ID USER TITLE COPIES OPTIONS [FILE]\n",
                     program);
        printUsage(stderr);
        return usageStatus;
    }
    return std::nullopt;
}

}  // namespace tallyra::producer
