// Test helper of the ferryd process tests: the real ferryd of this build run
// in the build's sandbox (its fixed configuration, account, spool and notify
// paths), seen from outside through /proc, its standard error, its notify
// socket and its exit status.
#pragma once

#include <InstallationConstants.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "ChildProcess.h"
#include "Notify.h"
#include "PrinterRecord.h"
#include "TestSupport.h"

namespace tallyra::test {

using namespace std::chrono_literals;

inline std::string sandboxReceipt(const std::string& receiptId) {
    return json::Value{{"Q1", {{"content", "AAAA"}, {"receipt_id", receiptId}}}}.dump();
}

// The line of /proc/PID/status that starts with `key`, without the key.
inline std::string procStatus(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    }
    return {};
}

inline bool signalPending(pid_t pid, int signalNumber) {
    const std::string mask = procStatus(pid, "ShdPnd:");
    if (mask.empty()) return false;
    return (std::stoull(mask, nullptr, 16) >> (signalNumber - 1)) & 1ULL;
}

// True while the process's main thread sits in sigwait or sigtimedwait.
inline bool waitingForSignals(pid_t pid) {
    std::ifstream syscallFile("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return (syscallFile >> number) && number == SYS_rt_sigtimedwait;
}

// Lets a request handler wait until the test opens the gate.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// How long a test waits for ferryd to end.
inline constexpr auto kExitTimeout = 20s;

inline int exitCode(const std::optional<int>& status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1000;
}

// The sandbox prepared for one ferryd: an empty spool directory, no notify
// directory, an account with the record of queue Q1, and a configuration
// whose device API is `origin` (setDeviceOrigin). TearDown leaves a valid
// configuration for the next user of the sandbox.
class SandboxDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        installation_ = sandboxInstallation();
        resetSpool();
        removeTree(installation_.paths.notifyDirectory);
        json::Value account = json::Value::object();
        account["Q1"] = printerRecord();
        writeAccountFile(installation_.paths.accountFile, account);
    }
    void TearDown() override {
        removeTree(installation_.paths.notifyDirectory);
        writeConfigurationFile(constants::kConfigFile, testConfiguration());
    }

    void setDeviceOrigin(const std::string& origin) {
        installation_.config.deviceApiOrigin = origin;
        writeConfigurationFile(constants::kConfigFile, installation_.config);
    }
    void resetSpool() const {
        removeTree(installation_.paths.spoolDirectory);
        makeDirectories(installation_.paths.spoolDirectory);
    }
    std::string spool(const std::string& name) const {
        return installation_.paths.spoolDirectory + name;
    }
    std::string socketPath() const {
        return notifySocketPath(installation_.paths.notifyDirectory,
                                installation_.paths.notificationName);
    }
    int post() const {
        return notify_post(installation_.paths.notifyDirectory,
                           installation_.paths.notificationName.c_str());
    }
    // Set-up is over (or a pass has ended) and the daemon waits for its signals.
    bool waitUntilIdle(const ChildProcess& d,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return waitFor(
            [&] {
                return fileExists(socketPath()) && waitingForSignals(d.pid()) &&
                       !signalPending(d.pid(), SIGUSR1);
            },
            timeout);
    }
    // One ferryd process, with standard error in a file. Killed if still
    // running when the object goes.
    ChildProcess startFerryd() const {
        return ChildProcess({buildPath("src/ferryd/ferryd/ferryd")}, {.stderrPath = stderrPath()});
    }
    std::string stderrPath() const { return logs_.file("stderr"); }
    std::string errors() const { return readFile(stderrPath()); }

    TempDir logs_;
    Installation installation_;
};

}  // namespace tallyra::test
