// tallyra-notify-post as a process, posting into this build's sandboxed
// notify directory: to a registration of this test process, and to the real
// ferryd, which then runs its upload pass.
#include <InstallationConstants.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "BlockedSignal.h"
#include "ChildProcess.h"
#include "Notify.h"
#include "Programs.h"
#include "TestSupport.h"
#include "UnixSocket.h"
#include "UploadServer.h"

namespace tallyra {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Long enough for any run of these programs; a hung one is killed after it.
constexpr auto kRunTimeout = 20s;

using test::ProgramRun;
using test::runProgram;

// Runs the real tool against the notify directory fixed at build time, so tests that use this
// directory, here or in another executable, must not run at the same time. A test either registers
// this process, leaves nobody registered, or starts ferryd, and then judges the tool by its exit
// status, its error text and the signal or upload that follows.
class SandboxNotifyPost : public ::testing::Test {
  protected:
    // Clears sockets left by an earlier run. A stale socket file would end the wait for ferryd's
    // registration before the daemon is up.
    void SetUp() override { test::removeTree(directory_); }
    void TearDown() override {
        // token_ stays 0 unless the test registered, so the other tests cancel nothing. The cancel
        // comes first, while the directory still exists.
        if (token_ > 0) notify_cancel(token_);
        test::removeTree(directory_);
    }
    ProgramRun post(const std::vector<std::string>& args) {
        return runProgram(test::buildPath("src/tools/tallyra-notify-post"), args, dir_);
    }

    // First in, last out: blocked for the whole test, fixture included.
    test::BlockedSignal blocked_{SIGUSR1};
    test::TempDir dir_;
    const std::string directory_ = constants::kNotifyDirectory;
    int token_ = 0;
};

// Three rounds show that one registration outlives a delivery. Standard signals do not queue: two
// pending SIGUSR1 count as one, so each is taken before the next post.
TEST_F(SandboxNotifyPost, PostsToTheRegisteredProcess) {
    ASSERT_EQ(notify_register_signal(directory_, "test.wake", SIGUSR1, &token_), kNotifyStatusOK);
    for (int round = 0; round < 3; ++round) {
        const ProgramRun run = post({"test.wake"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(blocked_.take(10)) << "post " << round << " raised no signal";
    }
}

// Covers two ways to have no receiver: no socket file at all (SetUp removed even the directory),
// and a socket file with no process behind it. Both must exit 1 and name the path.
TEST_F(SandboxNotifyPost, NobodyRegisteredExitsOneNamingTheSocket) {
    const std::string path = notifySocketPath(directory_, "test.nobody");
    const ProgramRun missing = post({"test.nobody"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_THAT(missing.err, HasSubstr(path));

    // A socket whose process is gone is no receiver either.
    test::makeDirectories(directory_);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    ASSERT_TRUE(unixSocketAddress(path, a));
    // bind() creates the file, and closing the descriptor does not remove it, which leaves what a
    // killed process would leave.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    const ProgramRun stale = post({"test.nobody"});
    EXPECT_EQ(stale.exitCode, 1);
    EXPECT_THAT(stale.err, HasSubstr(path));
    EXPECT_FALSE(blocked_.take(0));
}

TEST_F(SandboxNotifyPost, HelpAndUsageErrors) {
    const ProgramRun help = post({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.out, HasSubstr("Usage: tallyra-notify-post NAME"));
    EXPECT_THAT(help.out, HasSubstr(directory_));

    // All of these are refused with status 2, distinct from the 1 of a valid name without a
    // receiver. The name becomes part of a socket path, hence the case with "../".
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "expected exactly one notification name"},
        {{"a", "b"}, "expected exactly one notification name"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"../escape"}, "invalid notification name '../escape'"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        const ProgramRun run = post(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_THAT(run.err, HasSubstr(message));
    }
}

TEST_F(SandboxNotifyPost, UploadNotificationMakesFerrydRunAPass) {
    test::UploadServer server;
    Installation installation = test::sandboxInstallation();
    installation.config.deviceApiOrigin = server.origin();
    // Configuration, account file and receipt are all in place before the daemon starts. The
    // account's "Q1" matches the queue name in the receipt.
    test::writeConfigurationFile(constants::kConfigFile, installation.config);
    json::Value account = json::Value::object();
    account["Q1"] = {
        {"retailer_key", "K"}, {"retailer_id", "R"}, {"device_id", "D"}, {"device_session", "S"}};
    test::writeAccountFile(installation.paths.accountFile, account);
    test::removeTree(installation.paths.spoolDirectory);
    const std::string receipt = installation.paths.spoolDirectory + "r.json";
    test::writeFile(receipt, R"({"Q1":{"content":"AAAA","receipt_id":"r-1"}})");

    test::TempDir daemonDir;
    test::ChildProcess daemon(
        {test::buildPath("src/ferryd/ferryd/ferryd")},
        {.stdoutPath = daemonDir.file("out"), .stderrPath = daemonDir.file("err")});
    ASSERT_GT(daemon.pid(), 0);
    const std::string socket = notifySocketPath(directory_, installation.paths.notificationName);
    // The socket file shows that ferryd has registered; a post before that would find nobody and
    // exit 1.
    ASSERT_TRUE(test::waitFor([&] { return test::fileExists(socket); }))
        << test::readFile(daemonDir.file("err"));

    const ProgramRun run = post({installation.paths.notificationName});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(test::waitFor([&] { return !test::fileExists(receipt); }))
        << test::readFile(daemonDir.file("err"));
    EXPECT_EQ(server.count(), 1u);

    ::kill(daemon.pid(), SIGTERM);
    const auto status = daemon.wait(kRunTimeout);
    ASSERT_TRUE(status) << "ferryd did not end on SIGTERM";
    // A daemon killed by the signal itself would fail WIFEXITED, so this demands that ferryd
    // handles SIGTERM and ends with status 0.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace tallyra
