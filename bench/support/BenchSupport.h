// What the benchmark programs share: failing loudly, temporary directories,
// files, child processes and medians. Figures are taken as ratios within one
// run, so every helper here stays out of the timed parts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Json.h"
#include "TempDir.h"

namespace bench {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start);

// What ends a benchmark program that cannot go on: thrown by fail() and
// caught by runBenchmark(), so that on the way out every server and daemon
// the program started is stopped and every temporary directory removed.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& what);

// Runs a benchmark program's body: its status, 1 after a Failure (the reason
// on standard error).
int runBenchmark(const std::function<int()>& body);

// A fresh directory under /tmp, removed with its content on destruction (the
// tests' own).
using TempDir = tallyra::test::TempDir;

// Writes `content` to `path`, making its directories.
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

// Starts `args` (looked up on PATH) with every signal unblocked, standard
// input from /dev/null and its output into the given files; `environment`
// entries ("NAME=value") are added to this process's environment.
pid_t spawn(const std::vector<std::string>& args, const std::string& outPath = "/dev/null",
            const std::string& errPath = "/dev/null",
            const std::vector<std::string>& environment = {});
// The exit status, or -1 when the process did not exit normally.
int waitExit(pid_t pid);
// spawn, then waitExit; fails the benchmark unless the status is 0.
void runOrFail(const std::vector<std::string>& args, const std::string& outPath = "/dev/null");

double median(std::vector<double> values);

// `length` random letters and digits.
std::string randomText(std::size_t length);

// The sandbox's installation as the package makes it: a configuration with
// a fresh key and IV of its own and `origin` for both service APIs, the
// account file holding `account`, encrypted with them (both root, mode
// 0640), and the receipt spool (root:lp 1770).
void writeSandboxInstallation(const std::string& origin, const tallyra::json::Value& account);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int unusedLoopbackPort();
// Waits until something accepts connections on 127.0.0.1:`port`.
bool waitForListener(int port, std::chrono::milliseconds limit);

}  // namespace bench
