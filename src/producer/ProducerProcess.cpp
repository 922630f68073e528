#include "ProducerProcess.h"

#include <grp.h>
#include <pwd.h>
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

bool becomeSpoolerUser(char* why, std::size_t size) {
    if (::geteuid() != 0 && ::getuid() != 0) return true;
    const passwd* user = ::getpwnam(constants::kSpoolerUser);
    if (!user || user->pw_uid == 0) {
        std::snprintf(why, size, "there is no user %s", constants::kSpoolerUser);
        return false;
    }
    const gid_t group = user->pw_gid;
    if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(user->pw_uid) != 0) {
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
