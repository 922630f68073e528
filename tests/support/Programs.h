// The product's own programs of this build, run as real processes by the
// tests: the file-writing helper at the build's sandboxed socket, and the
// cloud stand-in on a loopback port. Each is stopped and reaped when its
// object goes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace tallyra::test {

// The build's tallyra-write-file-helper, its log (standard error) in a file.
class HelperProcess {
  public:
    // `launcher`: a command that starts the helper (its path is appended),
    // such as systemd-socket-activate with its options.
    explicit HelperProcess(const std::vector<std::string>& launcher = {});
    // Ends the helper and fails the test when its log holds a registered
    // secret (expectNoSecretInOutput).
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    std::string log() const { return readFile(log_); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
    // How many times `text` stands in the log.
    std::size_t logCount(const std::string& text) const;
    bool waitForLog(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    bool waitUntilListening() const { return waitForLog("listening on"); }

    // The exit status once the process has ended within `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) { return process_.wait(timeout); }
    std::optional<int> signalAndWait(int signal,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    TempDir dir_;
    std::string log_;
    ChildProcess process_;  // last: killed and reaped before the log goes
};

// The build's corvel-cloud-standin with `args` (an --inbox among them); the
// address it prints as its first line is origin(), empty when it did not
// start. Its request log (standard error) is log(). Stopped with SIGTERM.
class StandinProcess {
  public:
    StandinProcess(const TempDir& dir, const std::vector<std::string>& args);
    ~StandinProcess();
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;

    const std::string& origin() const { return origin_; }
    std::string log() const { return readFile(errPath_); }
    // How many requests to `method path` it has answered so far.
    std::size_t answered(const std::string& method, const std::string& path) const;

    // Ends the process with `signal`; its exit status (128 + signal when it
    // was killed, -1 when it had to be killed after ten seconds).
    int stop(int signal);

  private:
    TempDir outDir_;
    std::string errPath_;
    ChildProcess child_;
    std::optional<int> exitStatus_;
    std::string origin_;
};

// What a program run to its end printed, and its exit status (-1000 when it
// did not start, was killed or did not end within the limit).
struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `args` to its end (at most `timeout`), its output in
// files in `dir`. A product program's output (any but the stand-in's) fails
// the test when it holds a registered secret.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const TempDir& dir,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The path of the stand-in of this build.
std::string standinPath();

// What the child has written to `outPath` once it holds a line feed, the
// child has ended or `timeout` has passed.
std::string readFirstLine(ChildProcess& child, const std::string& outPath,
                          std::chrono::milliseconds timeout);

// The decoded exit status within `timeout` (exit status, or 128 + signal);
// -1, with the child killed, when it is still running.
int waitExit(ChildProcess& child, std::chrono::milliseconds timeout);

}  // namespace tallyra::test
