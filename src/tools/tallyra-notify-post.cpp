// tallyra-notify-post: posts one notification to the process registered for a
// name in this installation's notify directory. The receipt producer runs it
// after writing receipt spool files, with the upload notification's name.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Installation.h"
#include "Notify.h"

namespace {

void usage(std::FILE* out) {
    const auto paths = tallyra::InstallationPaths::installed();
    std::fprintf(out,
                 "Usage: tallyra-notify-post NAME\n"
                 "       tallyra-notify-post --help\n"
                 "\n"
                 "Posts one notification NAME to the process registered for it in the\n"
                 "notify directory %s.\n"
                 "The upload daemon registers \"%s\"; each post makes it run one upload pass.\n"
                 "\n"
                 "Exit status: 0 when posted, 1 when nobody is registered for NAME or the post\n"
                 "failed, 2 for a usage error.\n",
                 paths.notifyDirectory.c_str(), paths.notificationName.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "tallyra-notify-post: expected exactly one notification name\n");
        usage(stderr);
        return 2;
    }
    const char* name = argv[1];
    if (name[0] == '-') {
        std::fprintf(stderr, "tallyra-notify-post: unknown option '%s'\n", name);
        usage(stderr);
        return 2;
    }
    const std::string directory = tallyra::InstallationPaths::installed().notifyDirectory;
    const std::string socketPath = tallyra::notifySocketPath(directory, name);
    const int status = tallyra::notify_post(directory, name);
    const int err = errno;
    switch (status) {
        case tallyra::kNotifyStatusOK:
            return 0;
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
        default:
            std::fprintf(stderr, "tallyra-notify-post: cannot post '%s' to socket %s: %s\n", name,
                         socketPath.c_str(), std::strerror(err));
            return 1;
    }
}
