// The command-line conventions of every program of this build, each run as
// a process: --version names the program and the build's version, -h and
// --help print a usage text that fits 80 columns, and an unknown option is
// one line on standard error, the hint to --help, and the program's
// documented usage status, with nothing started and nothing on standard
// output.
#include <InstallationConstants.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "Programs.h"

namespace tallyra {
namespace {

struct ProgramCase {
    const char* name;
    const char* program;  // the executable in the build directory
    int usageStatus;      // documented in its help
};

const ProgramCase kPrograms[] = {
    {"ferryd", "src/ferryd/ferryd/ferryd", 64},
    {"tallyra_status", "src/tools/tallyra-status", 64},
    {"tallyra_queue", "src/tools/tallyra-queue", 64},
    {"tallyra_register", "src/tools/tallyra-register", 64},
    {"tallyra_render_escpos", "src/tools/tallyra-render-escpos", 64},
    {"tallyra_spool_receipt", "src/tools/tallyra-spool-receipt", 2},
    {"tallyra_notify_post", "src/tools/tallyra-notify-post", 2},
    {"tallyra_write_file_helper", "src/tools/tallyra-write-file-helper", 2},
    {"tallyra_upload_query", "src/tools/tallyra-upload-query", 2},
    {"corvel_cloud_standin", "src/tools/corvel-cloud-standin", 2},
};

std::string programName(const ProgramCase& c) {
    const std::string path = c.program;
    return path.substr(path.rfind('/') + 1);
}

class CommandLineConventions : public ::testing::TestWithParam<ProgramCase> {
  protected:
    test::ProgramRun run(const std::vector<std::string>& args) {
        return test::runProgram(test::buildPath(GetParam().program), args, dir_);
    }
    test::TempDir dir_;
};

TEST_P(CommandLineConventions, VersionNamesTheProgramAndTheBuild) {
    const test::ProgramRun version = run({"--version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.out, programName(GetParam()) + " " + constants::kVersion + "\n");
    EXPECT_EQ(version.err, "");
}

TEST_P(CommandLineConventions, ShortAndLongHelpGiveOneUsageTextWithin80Columns) {
    const test::ProgramRun help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_TRUE(help.out.starts_with("Usage: ")) << help.out;
    // Its usage status is documented in it.
    EXPECT_NE(help.out.find(std::to_string(GetParam().usageStatus)), std::string::npos);
    std::istringstream lines(help.out);
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(line.size(), 80u) << line;
    const test::ProgramRun shortHelp = run({"-h"});
    EXPECT_EQ(shortHelp.exitCode, 0);
    EXPECT_EQ(shortHelp.out, help.out);
}

TEST_P(CommandLineConventions, UsageErrorIsOneLineAndTheHint) {
    const test::ProgramRun wrong = run({"--no-such-option"});
    const std::string program = programName(GetParam());
    EXPECT_EQ(wrong.exitCode, GetParam().usageStatus) << wrong.err;
    EXPECT_EQ(wrong.out, "");
    const auto firstEnd = wrong.err.find('\n');
    ASSERT_NE(firstEnd, std::string::npos) << wrong.err;
    EXPECT_TRUE(wrong.err.starts_with(program + ": ")) << wrong.err;
    EXPECT_EQ(wrong.err.substr(firstEnd + 1),
              "Try '" + program + " --help' for more information.\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, CommandLineConventions, ::testing::ValuesIn(kPrograms),
                         test::CaseName());

}  // namespace
}  // namespace tallyra
