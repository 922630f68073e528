// A program of this build run as a child process by a test: its standard
// output and error go to files (or /dev/null), it starts with no blocked
// signals and default dispositions, and it is killed and reaped when the
// object goes, so no test leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tallyra::test {

class ChildProcess {
  public:
    struct Options {
        std::string stdoutPath = "/dev/null";
        std::string stderrPath = "/dev/null";
    };

    explicit ChildProcess(const std::vector<std::string>& argv);
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The raw wait status once the child has ended, nothing when it is still
    // running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    bool signal(int signalNumber) const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace tallyra::test
