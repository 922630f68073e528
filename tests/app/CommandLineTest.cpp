// The setup application's command line, run as the built CorvelCloudServices
// without any display (QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY unset):
// --help and --version answer and end, a wrong argument is a usage error, and
// Qt's own options stay Qt's. None of these may need Qt's platform, which a
// machine without a display does not have.
#include <InstallationConstants.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"
#include "TestSupport.h"

namespace tallyra::app {
namespace {

const std::string kTry = "Try 'CorvelCloudServices --help'\n";

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    int exitStatus;
    std::string out;  // standard output contains it ("" : is empty)
    std::string err;  // standard error is exactly this
};
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class AppCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(AppCommandLine, AnswersWithoutADisplay) {
    const CommandLineCase& c = GetParam();
    test::TempDir dir;
    std::vector<std::string> argv{
        "/usr/bin/env",    "-u",
        "QT_QPA_PLATFORM", "-u",
        "DISPLAY",         "-u",
        "WAYLAND_DISPLAY", test::buildPath("src/app/Tallyra/CorvelCloudServices")};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    test::ChildProcess child(argv, {.stdoutPath = dir.file("out"), .stderrPath = dir.file("err")});
    const auto status = child.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status) << "still running";
    const std::string out = test::readFile(dir.file("out"));
    const std::string err = test::readFile(dir.file("err"));
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ": " << err;
    EXPECT_EQ(WEXITSTATUS(*status), c.exitStatus) << err;
    if (c.out.empty()) {
        EXPECT_EQ(out, "");
    } else {
        EXPECT_NE(out.find(c.out), std::string::npos) << out;
    }
    EXPECT_EQ(err, c.err);
}

const std::string kVersionLine = std::string("CorvelCloudServices ") + constants::kVersion + "\n";

INSTANTIATE_TEST_SUITE_P(
    Table, AppCommandLine,
    ::testing::Values(
        CommandLineCase{"Help", {"--help"}, 0, "Usage: CorvelCloudServices [Qt options]", ""},
        CommandLineCase{"ShortHelp", {"-h"}, 0, "--version", ""},
        CommandLineCase{"Version", {"--version"}, 0, kVersionLine, ""},
        // A Qt option and its value are passed over, not taken for ours.
        CommandLineCase{"AfterQtOptions",
                        {"-platform", "offscreen", "--style=fusion", "-reverse", "--version"},
                        0,
                        kVersionLine,
                        ""},
        CommandLineCase{"UnknownOption",
                        {"--queue", "Q1"},
                        64,
                        "",
                        "CorvelCloudServices: unknown option '--queue'\n" + kTry},
        CommandLineCase{"UnknownSingleDash",
                        {"-x", "--help"},
                        64,
                        "",
                        "CorvelCloudServices: unknown option '-x'\n" + kTry},
        CommandLineCase{"Operand",
                        {"Counter1"},
                        64,
                        "",
                        "CorvelCloudServices: unexpected argument 'Counter1'\n" + kTry},
        // What the terminal would take for a command is shown, not obeyed.
        CommandLineCase{"ControlCharacters",
                        {"--\x1b]0;title\a"},
                        64,
                        "",
                        "CorvelCloudServices: unknown option '--\\x1B]0;title\\x07'\n" + kTry}),
    test::CaseName{});

}  // namespace
}  // namespace tallyra::app
