/*
 * Answers help and version requests and words usage errors, handing the caller an exit status
 * instead of ending the process. Both forms of helpOrVersion share one scan of the arguments, and
 * unknownArgument goes through usageError.
 */
#include "CommandLine.h"

#include <InstallationConstants.h>

#include <cstdio>
#include <string>

#include "Loggable.h"

namespace tallyra::cli {

std::optional<int> helpOrVersion(int argc, char** argv, std::string_view program,
                                 const std::function<void(std::FILE*)>& printHelp) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--") break;
        if (arg == "-h" || arg == "--help") {
            printHelp(stdout);
        } else if (arg == "--version") {
            const std::string text = std::string(program) + " " + constants::kVersion + "\n";
            std::fwrite(text.data(), 1, text.size(), stdout);
        } else {
            // Other arguments are passed over without complaint, so a help request after an
            // unknown option is still answered. The first match returns, so "--version --help"
            // prints the version alone.
            continue;
        }
        // A full disk or a closed pipe must not pass for an answer.
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    return std::nullopt;
}

std::optional<int> helpOrVersion(int argc, char** argv, std::string_view program,
                                 std::string_view help) {
    // The lambda holds only a view of the text, which is enough because it is called before this
    // call returns.
    return helpOrVersion(argc, argv, program,
                         [help](std::FILE* out) { std::fwrite(help.data(), 1, help.size(), out); });
}

int usageError(std::string_view program, std::string_view message, int status) {
    std::string text = std::string(program) + ": " + std::string(message) + "\n";
    text += "Try '" + std::string(program) + " --help' for more information.\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return status;
}

int unknownArgument(std::string_view program, std::string_view argument, int status) {
    return usageError(program, "unknown argument '" + loggable(argument) + "'", status);
}

}  // namespace tallyra::cli
