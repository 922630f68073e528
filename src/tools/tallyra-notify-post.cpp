// tallyra-notify-post: posts one notification to the process registered for a
// name in this installation's notify directory. The receipt producer runs it
// after writing receipt spool files, with the upload notification's name.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "CommandLine.h"
#include "Installation.h"
#include "Loggable.h"
#include "Notify.h"

namespace {

// Takes one command-line argument, posts it as a notification name and turns the result into an
// exit status. The shared helper answers --help and --version first; a wrong argument count or a
// leading '-' then ends the run with status 2 before anything is posted. What is left goes to one
// notify_post call, which is not retried, and its result picks both the message on stderr and the
// status.
constexpr const char kProgram[] = "tallyra-notify-post";

// The documented status of a usage error.
constexpr int kExitUsage = 2;

// Looks the paths up when it is called, so the help names the directory and notification of the
// installation it runs in.
void usage(std::FILE* out) {
    const auto paths = tallyra::InstallationPaths::installed();
    std::fprintf(out,
                 "Usage: tallyra-notify-post NAME\n"
                 "       tallyra-notify-post --help | --version\n"
                 "\n"
                 "Posts one notification NAME to the process registered for it in the\n"
                 "notify directory %s.\n"
                 "The upload daemon registers\n"
                 "  %s\n"
                 "and runs one upload pass for each post.\n"
                 "\n"
                 "Exit status: 0 when posted, 1 when nobody is registered for NAME or the post\n"
                 "failed, 2 for a usage error.\n",
                 paths.notifyDirectory.c_str(), paths.notificationName.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = tallyra::cli::helpOrVersion(argc, argv, kProgram, usage)) {
        return *answered;
    }
    if (argc != 2) {
        return tallyra::cli::usageError(kProgram, "expected exactly one notification name",
                                        kExitUsage);
    }
    const char* name = argv[1];
    // An empty argument passes this test, because its first character is the terminator, and is
    // left for notify_post to judge.
    if (name[0] == '-') {
        return tallyra::cli::usageError(
            kProgram, "unknown option '" + tallyra::loggable(name) + "'", kExitUsage);
    }
    const std::string directory = tallyra::InstallationPaths::installed().notifyDirectory;
    const std::string socketPath = tallyra::notifySocketPath(directory, name);
    const int status = tallyra::notify_post(directory, name);
    // Copied straight after the post, since the stdio calls below may overwrite errno before
    // strerror reads it.
    const int err = errno;
    switch (status) {
        case tallyra::kNotifyStatusOK:
            return 0;
        // Shares status 2 with the usage errors above: the argument is at fault, not the receiver.
        case tallyra::kNotifyStatusInvalidName:
            std::fprintf(stderr,
                         "tallyra-notify-post: invalid notification name '%s' (it must be a plain "
                         "name without '/', and short enough for a socket path)\n",
                         name);
            return 2;
        case tallyra::kNotifyStatusNoReceiver:
            std::fprintf(stderr,
                         "tallyra-notify-post: nobody is registered for '%s': no listener at "
                         "socket %s (%s)\n",
                         name, socketPath.c_str(), std::strerror(err));
            return 1;
        // Any other result also ends with 1, so only the message tells it from a missing receiver.
        default:
            std::fprintf(stderr, "tallyra-notify-post: cannot post '%s' to socket %s: %s\n", name,
                         socketPath.c_str(), std::strerror(err));
            return 1;
    }
}
