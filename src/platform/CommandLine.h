// CommandLine: the command-line conventions that every program of the
// installation keeps, in one place so that they cannot drift apart: -h and
// --help print the program's help to standard output, --version prints
// "PROGRAM VERSION", and a usage error is one line on standard error
// ("PROGRAM: what is wrong") followed by "Try 'PROGRAM --help' for more
// information.", with exit status 64 (EX_USAGE) unless the program documents
// another. Each tool's main and ferryd's main call it first.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>

namespace tallyra::cli {

inline constexpr int kExitUsage = 64;

// When an argument of argv is exactly -h, --help or --version (up to a "--"
// that ends the options): prints `help` or the version line to standard
// output and returns 0 (1 when the output could not be written). Nothing
// when neither was asked for.
std::optional<int> helpOrVersion(int argc, char** argv, std::string_view program,
                                 std::string_view help);
// The same for a program whose help is printed by `printHelp` (given
// standard output).
std::optional<int> helpOrVersion(int argc, char** argv, std::string_view program,
                                 const std::function<void(std::FILE*)>& printHelp);

// Prints the usage error `message` and the hint to standard error; returns
// `status`. The message is outside text at most: it is never a format.
int usageError(std::string_view program, std::string_view message, int status = kExitUsage);
// The usage error of an argument the program does not take, the argument
// made loggable.
int unknownArgument(std::string_view program, std::string_view argument, int status = kExitUsage);

}  // namespace tallyra::cli
