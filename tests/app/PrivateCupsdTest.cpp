// scripts/private-cupsd: the throw-away scheduler starts, answers and ends
// cleanly, again and again, and leaves no process behind. This process makes
// itself the subreaper of what the script starts, so it can wait for the
// scheduler and its watcher itself and see every process left over.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "CupsTestSupport.h"
#include "TestSupport.h"
#include "UniqueFd.h"

namespace tallyra::test {
namespace {

// Runs the script's start and stop commands as child processes and checks exit codes, the files in
// the scheduler's directory and the processes that remain. The fixture makes this process the
// parent of whatever the script orphans, which is what lets children() find those processes and
// reap() collect their wait status. A test reads the scheduler's pid while it runs, because the
// pid file is gone after a stop. A pid can be reaped once only, so the scheduler is waited for by
// itself before leftOver() collects the rest.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Processes whose parent is this process (zombies included).
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    const UniqueDir proc(::opendir("/proc"));
    if (!proc.valid()) return found;
    while (const dirent* entry = ::readdir(proc.get())) {
        // Names that are not numbers, such as "self", give 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        // A process may end between the directory read and this open; the stream then yields no
        // lines and the process is passed over.
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("PPid:", 0) == 0) {
                // The number starts after the five characters of "PPid:"; atoi skips the white
                // space before it.
                if (std::atoi(line.c_str() + 5) == ::getpid()) found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// Waits until child `pid` has ended; its wait status, or nothing on timeout.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and -1 if `pid` is no child of this
    // process. Both count as not ended, so a wrong pid shows up as a timeout.
    const bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (!ended) return std::nullopt;
    return status;
}

class PrivateCupsdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must come before the script first runs: orphans then pass to this process instead of
        // init, and waitpid works on them.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        script = sourcePath("scripts/private-cupsd");
        schedulerDir = dir.file("cupsd");
    }
    void TearDown() override {
        // Also runs after a test that has already stopped the scheduler; a stop with nothing to
        // stop is harmless. The loop below is for what a failed test leaves.
        runCommand({script, "stop", schedulerDir});
        for (const pid_t pid : children()) {
            ::kill(pid, SIGKILL);
            reap(pid);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // Text without a number gives 0, which callers must rule out: waitpid would take 0 as any
    // child in the process group.
    pid_t schedulerPid() const {
        return static_cast<pid_t>(std::atoi(readFile(schedulerDir + "/pid").c_str()));
    }

    // Every process the script left is an ended zombie of ours; reaps them
    // and reports those still running.
    std::vector<pid_t> leftOver() const {
        std::vector<pid_t> running;
        for (const pid_t pid : children()) {
            // The short wait gives a process that is just ending, such as the watcher, time to
            // finish before it counts as left over.
            if (!reap(pid, std::chrono::milliseconds(500))) running.push_back(pid);
        }
        return running;
    }

    TempDir dir;
    std::string script;
    std::string schedulerDir;
};

TEST_F(PrivateCupsdTest, StartsAndStopsCleanlyTwiceInARow) {
    // Both rounds use the same directory, so the second shows that a stop leaves it fit for
    // another start.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const CommandResult started = runCommand({script, "start", schedulerDir});
        ASSERT_EQ(started.status, 0) << started.errors;
        const std::string address = trimmed(started.output);
        EXPECT_TRUE(std::regex_match(address, std::regex(R"(127\.0\.0\.1:[0-9]+)"))) << address;
        EXPECT_EQ(trimmed(readFile(schedulerDir + "/address")), address);

        const pid_t pid = schedulerPid();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(trimmed(runCommand({"lpstat", "-h", address, "-r"}).output),
                  "scheduler is running");

        const CommandResult stopped = runCommand({script, "stop", schedulerDir});
        ASSERT_EQ(stopped.status, 0) << stopped.errors;
        // The scheduler took the TERM and shut down itself (no KILL needed).
        const auto status = reap(pid);
        ASSERT_TRUE(status) << "scheduler " << pid << " still runs after stop";
        // A scheduler ended by a signal would fail WIFEXITED, so this tells its own shutdown from
        // a kill.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
        EXPECT_FALSE(fileExists(schedulerDir + "/address"));
        EXPECT_FALSE(fileExists(schedulerDir + "/pid"));
        EXPECT_EQ(trimmed(runCommand({"lpstat", "-h", address, "-r"}).output),
                  "scheduler is not running");
        EXPECT_EQ(leftOver(), std::vector<pid_t>{});
    }
}

TEST_F(PrivateCupsdTest, StopsWhenTheWatchedProcessEnds) {
    const std::string addressFile = dir.file("cupsd.address");
    // Sleeps far longer than the start should take, so that it is the SIGTERM below that ends it.
    ChildProcess watched({"/bin/sleep", "60"});
    ASSERT_TRUE(watched.started());

    const CommandResult started =
        runCommand({script, "start", schedulerDir, "--address-file", addressFile, "--watch",
                    std::to_string(watched.pid())});
    ASSERT_EQ(started.status, 0) << started.errors;
    EXPECT_EQ(trimmed(readFile(addressFile)), trimmed(started.output));
    const pid_t pid = schedulerPid();
    ASSERT_GT(pid, 0);

    ASSERT_TRUE(watched.signal(SIGTERM));
    // Reaps the process too. Until then it would be a zombie whose pid still exists, and a probe
    // of that pid would still find it.
    ASSERT_TRUE(watched.wait(std::chrono::seconds(15)));
    const auto status = reap(pid);
    ASSERT_TRUE(status) << "scheduler " << pid << " outlived the process it watched";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    // Polled, since the address file may be removed only after the scheduler itself has ended.
    EXPECT_TRUE(waitFor([&] { return !fileExists(addressFile); }));
    EXPECT_EQ(leftOver(), std::vector<pid_t>{});
}

TEST_F(PrivateCupsdTest, RefusesWhatItCannotDo) {
    // No directory can be made beneath a plain file, not even by root, so a start there has to
    // fail.
    writeFile(dir.file("plain-file"), "not a directory\n");
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    // Status 0 is a stop with nothing running, 1 a start that was tried and failed, and 2 a wrong
    // command line: a missing value, a missing directory or an unknown command.
    const std::vector<Case> cases = {
        {{"stop", dir.file("never-started")}, 0},
        {{"stop", schedulerDir}, 0},
        {{"start", dir.file("plain-file/cupsd")}, 1},
        {{"start", schedulerDir, "--watch"}, 2},
        {{"start"}, 2},
        {{"restart", schedulerDir}, 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{script};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const CommandResult result = runCommand(argv);
        EXPECT_EQ(result.status, c.status) << c.arguments.front() << ": " << result.errors;
        if (c.status != 0) {
            EXPECT_FALSE(result.errors.empty()) << c.arguments.front();
        }
    }
    // The start with an incomplete --watch names this directory, so a pid file here would mean it
    // launched a scheduler before refusing.
    EXPECT_FALSE(fileExists(schedulerDir + "/pid"));
    EXPECT_EQ(leftOver(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace tallyra::test
