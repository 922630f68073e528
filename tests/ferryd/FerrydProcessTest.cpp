// The real ferryd of this build as a process: its sandboxed installation,
// real notifications, real signals, a real HTTP server on loopback.
#include <InstallationConstants.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "Notify.h"
#include "TestSupport.h"
#include "UploadServer.h"

namespace tallyra {
namespace {

using namespace std::chrono_literals;

json::Value record() {
    return json::Value{{"username", "shop@example.test"},
                       {"password", "secret"},
                       {"device_id", "D-100"},
                       {"device_session", "S-100"},
                       {"device_name", "Front till"},
                       {"retailer_name", "Example Shop"},
                       {"retailer_session", "RS-1"},
                       {"retailer_key", "K-1"},
                       {"retailer_id", "R-1"},
                       {"upload", 1},
                       {"qr_code_size", 4},
                       {"micro_receipt_setting", 0}};
}

std::string receiptText(const std::string& receiptId) {
    return json::Value{{"Q1", {{"content", "AAAA"}, {"receipt_id", receiptId}}}}.dump();
}

// The line of /proc/PID/status that starts with `key`, without the key.
std::string procStatus(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    }
    return {};
}

bool signalPending(pid_t pid, int signalNumber) {
    const std::string mask = procStatus(pid, "ShdPnd:");
    if (mask.empty()) return false;
    return (std::stoull(mask, nullptr, 16) >> (signalNumber - 1)) & 1ULL;
}

// True while the process's main thread sits in sigwait.
bool waitingForSignals(pid_t pid) {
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
constexpr auto kExitTimeout = 20s;

class SandboxFerryd : public ::testing::Test {
protected:
    void SetUp() override {
        installation_ = test::sandboxInstallation();
        installation_.config.deviceApiOrigin = server_.origin();
        test::removeTree(installation_.paths.spoolDirectory);
        test::makeDirectories(installation_.paths.spoolDirectory);
        test::removeTree(installation_.paths.notifyDirectory);
        test::writeConfigurationFile(constants::kConfigFile, installation_.config);
        json::Value account = json::Value::object();
        account["Q1"] = record();
        test::writeAccountFile(installation_.paths.accountFile, account);
    }
    void TearDown() override {
        test::removeTree(installation_.paths.notifyDirectory);
        // The next user of the sandbox finds a valid configuration.
        test::writeConfigurationFile(constants::kConfigFile, test::testConfiguration());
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
    // Set-up is over and the daemon waits for its signals.
    bool waitUntilIdle(const test::ChildProcess& d) const {
        return test::waitFor([&] {
            return test::fileExists(socketPath()) && waitingForSignals(d.pid()) &&
                   !signalPending(d.pid(), SIGUSR1);
        });
    }
    // One ferryd process, with standard error in a file. Killed if still
    // running when the object goes.
    test::ChildProcess startFerryd() const {
        return test::ChildProcess({test::buildPath("src/ferryd/ferryd/ferryd")},
                                  {.stderrPath = logs_.file("stderr")});
    }
    std::string errors() const { return test::readFile(logs_.file("stderr")); }
    static int exitCode(const std::optional<int>& status) {
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1000;
    }

    test::TempDir logs_;
    test::UploadServer server_;
    Installation installation_;
};

TEST_F(SandboxFerryd, ReceiptsPresentAtStartUpWaitForTheFirstPost) {
    test::writeFile(spool("a.json"), receiptText("a-1"));
    test::writeFile(spool("b.json"), receiptText("b-1"));
    test::ChildProcess daemon = startFerryd();
    ASSERT_GT(daemon.pid(), 0);
    ASSERT_TRUE(waitUntilIdle(daemon)) << errors();
    // Set-up is over and nothing was sent.
    EXPECT_EQ(server_.count(), 0u);
    EXPECT_TRUE(test::fileExists(spool("a.json")));

    ASSERT_EQ(post(), kNotifyStatusOK);
    EXPECT_TRUE(test::waitFor([&] {
        return !test::fileExists(spool("a.json")) && !test::fileExists(spool("b.json"));
    })) << errors();
    EXPECT_EQ(server_.count(), 2u);

    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(exitCode(daemon.wait(kExitTimeout)), 0) << errors();
}

TEST_F(SandboxFerryd, TenPostsDuringAPassGiveExactlyOneMorePass) {
    // Refused uploads keep the receipt, so every pass sends exactly one request.
    test::writeFile(spool("a.json"), receiptText("a-1"));
    Gate gate;
    server_.setResponder([&](const test::ReceivedUpload&, httplib::Response& res) {
        if (server_.count() == 1) gate.wait();
        res.set_content(R"({"error":{"code":503,"message":"busy"}})", "application/json");
    });
    test::ChildProcess daemon = startFerryd();
    ASSERT_TRUE(waitUntilIdle(daemon)) << errors();

    ASSERT_EQ(post(), kNotifyStatusOK);
    ASSERT_TRUE(test::waitFor([&] { return server_.count() == 1; })) << errors();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(post(), kNotifyStatusOK);
    EXPECT_TRUE(test::waitFor([&] { return signalPending(daemon.pid(), SIGUSR1); }));
    std::this_thread::sleep_for(100ms);  // the listener drains the rest of the posts
    gate.open();

    ASSERT_TRUE(test::waitFor([&] { return server_.count() >= 2; })) << errors();
    ASSERT_TRUE(waitUntilIdle(daemon));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server_.count(), 2u);
    EXPECT_TRUE(waitingForSignals(daemon.pid()));
    EXPECT_TRUE(test::fileExists(spool("a.json")));

    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(exitCode(daemon.wait(kExitTimeout)), 0) << errors();
}

TEST_F(SandboxFerryd, SigtermDuringAPassLetsThePassFinishThenExitsZero) {
    for (const char* name : {"a.json", "b.json", "c.json"}) {
        test::writeFile(spool(name), receiptText(name));
    }
    Gate gate;
    server_.setResponder([&](const test::ReceivedUpload&, httplib::Response& res) {
        if (server_.count() == 1) gate.wait();
        res.set_content(R"({"result":"stored"})", "application/json");
    });
    test::ChildProcess daemon = startFerryd();
    ASSERT_TRUE(waitUntilIdle(daemon)) << errors();
    ASSERT_EQ(post(), kNotifyStatusOK);
    ASSERT_TRUE(test::waitFor([&] { return server_.count() == 1; })) << errors();

    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    EXPECT_TRUE(test::waitFor([&] { return signalPending(daemon.pid(), SIGTERM); }));
    EXPECT_FALSE(daemon.wait(200ms)) << "SIGTERM interrupted the pass";
    gate.open();

    EXPECT_EQ(exitCode(daemon.wait(kExitTimeout)), 0) << errors();
    EXPECT_EQ(server_.count(), 3u);
    for (const char* name : {"a.json", "b.json", "c.json"}) {
        EXPECT_FALSE(test::fileExists(spool(name))) << name << " was not deleted";
    }
}

TEST_F(SandboxFerryd, RestartTakesOverTheSocketLeftBehind) {
    {
        test::ChildProcess first = startFerryd();
        ASSERT_TRUE(waitUntilIdle(first)) << errors();
        ::kill(first.pid(), SIGKILL);
        first.wait(kExitTimeout);
    }
    ASSERT_TRUE(test::fileExists(socketPath()));
    test::writeFile(spool("a.json"), receiptText("a-1"));
    test::ChildProcess second = startFerryd();
    ASSERT_TRUE(waitUntilIdle(second)) << errors();
    ASSERT_EQ(post(), kNotifyStatusOK);
    EXPECT_TRUE(test::waitFor([&] { return !test::fileExists(spool("a.json")); })) << errors();
    ::kill(second.pid(), SIGTERM);
    EXPECT_EQ(exitCode(second.wait(kExitTimeout)), 0) << errors();
}

struct RegistrationFault {
    const char* label;
    int status;  // the status the message carries
};

TEST_F(SandboxFerryd, FailedRegistrationLogsOnceAndExitsWith255) {
    const std::vector<RegistrationFault> cases = {
        {"regular file at the socket path", kNotifyStatusPathTaken},
        {"live holder of the name", kNotifyStatusNameTaken},
        {"notify directory cannot be made", kNotifyStatusNoDirectory},
    };
    test::writeFile(spool("a.json"), receiptText("a-1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::removeTree(installation_.paths.notifyDirectory);
        int holder = -1;
        if (c.status == kNotifyStatusPathTaken) test::writeFile(socketPath(), "not a socket");
        if (c.status == kNotifyStatusNoDirectory) {
            test::writeFile(installation_.paths.notifyDirectory, "not a directory");
        }
        if (c.status == kNotifyStatusNameTaken) {
            ASSERT_EQ(notify_register_signal(installation_.paths.notifyDirectory,
                                             installation_.paths.notificationName.c_str(), SIGUSR2,
                                             &holder),
                      kNotifyStatusOK);
        }
        test::ChildProcess daemon = startFerryd();
        const auto status = daemon.wait(kExitTimeout);
        if (holder >= 0) notify_cancel(holder);
        EXPECT_EQ(exitCode(status), 255);
        const std::string text = errors();
        const std::string message = "notify_register_signal() failed. result = ";
        const auto first = text.find(message);
        ASSERT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find(message, first + 1), std::string::npos) << "logged twice: " << text;
        EXPECT_THAT(text, ::testing::HasSubstr(message + std::to_string(c.status) + "\n"));
    }
    test::removeTree(installation_.paths.notifyDirectory);
    EXPECT_EQ(server_.count(), 0u);
    EXPECT_TRUE(test::fileExists(spool("a.json")));
}

TEST_F(SandboxFerryd, ConfigurationFaultExitsWith78NamingFileAndLine) {
    const std::string config = constants::kConfigFile;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", config + ": cannot read configuration file"},
        {"# ok\ncipher_key 0123456789abcdef\n", config + ":2: malformed line"},
        {"cipher_key = 0123456789abcdef\nupload_everything = yes\n",
         config + ":2: unknown key 'upload_everything'"},
    };
    for (const auto& [content, expected] : cases) {
        SCOPED_TRACE(expected);
        ::unlink(config.c_str());
        if (!content.empty()) test::writeFile(config, content);
        test::ChildProcess daemon = startFerryd();
        EXPECT_EQ(exitCode(daemon.wait(kExitTimeout)), 78);
        EXPECT_THAT(errors(), ::testing::HasSubstr(expected));
        EXPECT_FALSE(test::fileExists(socketPath())) << "registered despite the fault";
    }
}

}  // namespace
}  // namespace tallyra
