// Test helper of the ferryd process tests: the real ferryd of this build run
// in the build's sandbox (its fixed configuration, account, spool and notify
// paths), seen from outside through /proc, its standard error, its notify
// socket and its exit status.
#pragma once

#include <InstallationConstants.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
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

// The size of the first unread datagram on the socket that `pid` has bound
// at `path` (0 when none is waiting), read with SIOCINQ on a copy of the
// process's own descriptor (pidfd_getfd); nothing when the process holds no
// such socket or its descriptors cannot be copied.
inline std::optional<int> unreadOnSocket(pid_t pid, const std::string& path) {
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return std::nullopt;
    std::optional<int> unread;
    const std::string fdDirectory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdDirectory.c_str());
    while (dir && !unread) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        char target[64] = {0};
        const std::string link = fdDirectory + "/" + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
            std::strncmp(target, "socket:", 7) != 0) {
            continue;
        }
        const int copy =
            static_cast<int>(::syscall(SYS_pidfd_getfd, process, std::atoi(entry->d_name), 0));
        if (copy < 0) continue;
        sockaddr_un bound{};
        socklen_t length = sizeof bound;
        int bytes = 0;
        if (::getsockname(copy, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
            bound.sun_family == AF_UNIX && path == bound.sun_path &&
            ::ioctl(copy, SIOCINQ, &bytes) == 0) {
            unread = bytes;
        }
        ::close(copy);
    }
    if (dir) ::closedir(dir);
    ::close(process);
    return unread;
}

// True while every thread of `pid` other than its main one is blocked in
// poll. ferryd's one other thread is its notification listener, which polls
// again only once it has read every datagram waiting and raised the signal
// of each.
inline bool listenerBlockedInPoll(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return false;
    int others = 0;
    bool allInPoll = true;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::to_string(pid) == entry->d_name) continue;
        ++others;
        std::ifstream syscallFile(tasks + "/" + entry->d_name + "/syscall");
        long number = -1;
        allInPoll =
            allInPoll && (syscallFile >> number) && (number == SYS_poll || number == SYS_ppoll);
    }
    ::closedir(dir);
    return others > 0 && allInPoll;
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
// configuration for the next user of the sandbox, and fails the test when
// what ferryd wrote to its standard error holds a registered secret (the
// record's password, sessions and key among them).
class SandboxDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        installation_ = sandboxInstallation();
        // Each test starts from a valid configuration of its own, whatever
        // ran before it in this sandbox (or nothing, on a fresh one).
        writeConfigurationFile(constants::kConfigFile, installation_.config);
        resetSpool();
        removeTree(installation_.paths.notifyDirectory);
        json::Value account = json::Value::object();
        account["Q1"] = printerRecord();
        writeAccountFile(installation_.paths.accountFile, account);
    }
    void TearDown() override {
        expectNoSecretInOutput("ferryd", errors());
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
    // Every post sent so far has been read by the daemon and turned into its
    // signal: its notify socket holds no unread datagram and its listener
    // waits in poll again.
    bool postsAllTaken(const ChildProcess& d) const {
        return unreadOnSocket(d.pid(), socketPath()) == 0 && listenerBlockedInPoll(d.pid());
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
