// tallyra-notify-post as a process, posting into this build's sandboxed
// notify directory: to a registration of this test process, and to the real
// ferryd, which then runs its upload pass.
#include <InstallationConstants.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../ferryd/UploadServer.h"
#include "Notify.h"
#include "TestSupport.h"

extern char** environ;

namespace tallyra {
namespace {

using ::testing::HasSubstr;

bool takeSignal(int seconds) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    const timespec timeout{seconds, 0};
    return sigtimedwait(&set, nullptr, &timeout) == SIGUSR1;
}

struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `args` (a clean signal mask), to its end.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const test::TempDir& dir, pid_t* background = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, dir.file("out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, dir.file("err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    ProgramRun run;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return run;
    if (background) {
        *background = pid;
        return run;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
    run.out = test::readFile(dir.file("out"));
    run.err = test::readFile(dir.file("err"));
    return run;
}

class SandboxNotifyPost : public ::testing::Test {
protected:
    // SIGUSR1 stays blocked while a test runs: every thread made meanwhile
    // inherits the block, so a posted SIGUSR1 waits until the test takes it.
    void SetUp() override {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set, &previousMask_);
        test::removeTree(directory_);
        while (takeSignal(0)) {
        }
    }
    void TearDown() override {
        if (token_ > 0) notify_cancel(token_);
        test::removeTree(directory_);
        while (takeSignal(0)) {
        }
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    }
    ProgramRun post(const std::vector<std::string>& args) {
        return runProgram(test::buildPath("src/tools/tallyra-notify-post"), args, dir_);
    }

    test::TempDir dir_;
    const std::string directory_ = constants::kNotifyDirectory;
    int token_ = 0;
    sigset_t previousMask_{};
};

TEST_F(SandboxNotifyPost, PostsToTheRegisteredProcess) {
    ASSERT_EQ(notify_register_signal(directory_, "test.wake", SIGUSR1, &token_), kNotifyStatusOK);
    for (int round = 0; round < 3; ++round) {
        const ProgramRun run = post({"test.wake"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(takeSignal(10)) << "post " << round << " raised no signal";
    }
}

TEST_F(SandboxNotifyPost, NobodyRegisteredExitsOneNamingTheSocket) {
    const std::string path = notifySocketPath(directory_, "test.nobody");
    const ProgramRun missing = post({"test.nobody"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_THAT(missing.err, HasSubstr(path));

    // A socket whose process is gone is no receiver either.
    test::makeDirectories(directory_);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    const ProgramRun stale = post({"test.nobody"});
    EXPECT_EQ(stale.exitCode, 1);
    EXPECT_THAT(stale.err, HasSubstr(path));
    EXPECT_FALSE(takeSignal(0));
}

TEST_F(SandboxNotifyPost, HelpAndUsageErrors) {
    const ProgramRun help = post({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.out, HasSubstr("Usage: tallyra-notify-post NAME"));
    EXPECT_THAT(help.out, HasSubstr(directory_));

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
    test::writeConfigurationFile(constants::kConfigFile, installation.config);
    json::Value account = json::Value::object();
    account["Q1"] = {
        {"retailer_key", "K"}, {"retailer_id", "R"}, {"device_id", "D"}, {"device_session", "S"}};
    test::writeAccountFile(installation.paths.accountFile, account);
    test::removeTree(installation.paths.spoolDirectory);
    const std::string receipt = installation.paths.spoolDirectory + "r.json";
    test::writeFile(receipt, R"({"Q1":{"content":"AAAA","receipt_id":"r-1"}})");

    test::TempDir daemonDir;
    pid_t daemon = -1;
    runProgram(test::buildPath("src/ferryd/ferryd/ferryd"), {}, daemonDir, &daemon);
    ASSERT_GT(daemon, 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            int ignored = 0;
            if (::waitpid(pid, &ignored, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &ignored, 0);
            }
        }
    } reaper{daemon};
    const std::string socket = notifySocketPath(directory_, installation.paths.notificationName);
    ASSERT_TRUE(test::waitFor([&] { return test::fileExists(socket); }))
        << test::readFile(daemonDir.file("err"));

    const ProgramRun run = post({installation.paths.notificationName});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(test::waitFor([&] { return !test::fileExists(receipt); }))
        << test::readFile(daemonDir.file("err"));
    EXPECT_EQ(server.count(), 1u);

    ::kill(daemon, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tallyra
