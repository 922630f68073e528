#include "TestSupport.h"

#include <InstallationConstants.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ChildProcess.h"
#include "Crypt.h"
#include "Files.h"
#include "UniqueFd.h"

namespace tallyra::test {

namespace fs = std::filesystem;

Configuration testConfiguration() {
    Configuration c;
    c.cipherKey = kTestCipherKey;
    c.cipherIv = kTestCipherIv;
    c.cloudApiOrigin = "http://127.0.0.1:1";
    c.deviceApiOrigin = "http://127.0.0.1:1";
    c.dashboardOrigin = "https://dashboard.example.test";
    c.serviceSiteUrl = "https://www.example.test/services";
    return c;
}

Installation installationUnder(const std::string& root) {
    Installation inst;
    inst.paths.accountFile = root + "/account/account.json";
    inst.paths.helperSocket = root + "/helper.sock";
    inst.paths.spoolDirectory = root + "/spool/";
    inst.paths.notifyDirectory = root + "/notify";
    inst.paths.configFile = root + "/tallyra.conf";
    inst.paths.notificationName = constants::kNotificationName;
    inst.config = testConfiguration();
    makeDirectories(root + "/spool");
    return inst;
}

Installation sandboxInstallation() {
    Installation inst;
    inst.paths = InstallationPaths::installed();
    inst.config = testConfiguration();
    return inst;
}

void writeConfigurationFile(const std::string& path, const Configuration& c) {
    std::ostringstream out;
    out << "# test configuration\n"
        << "cipher_key = " << c.cipherKey << "\n"
        << "cipher_iv = " << c.cipherIv << "\n"
        << "cloud_api_origin = " << c.cloudApiOrigin << "\n"
        << "device_api_origin = " << c.deviceApiOrigin << "\n"
        << "dashboard_origin = " << c.dashboardOrigin << "\n"
        << "service_site_url = " << c.serviceSiteUrl << "\n";
    if (c.caFile) out << "ca_file = " << *c.caFile << "\n";
    writeFile(path, out.str());
}

void writeEncryptedFile(const std::string& path, const std::string& plain, const char* key) {
    std::string out(plain.size() + 16, '\0');
    std::size_t moved = 0;
    const auto status =
        crypt::aes128CbcPkcs7(crypt::kEncrypt, reinterpret_cast<const std::uint8_t*>(key),
                              reinterpret_cast<const std::uint8_t*>(kTestCipherIv), plain.data(),
                              plain.size(), out.data(), out.size(), &moved);
    if (status != crypt::kSuccess) throw std::runtime_error("test encryption failed");
    out.resize(moved);
    writeFile(path, out);
}

void writeAccountFile(const std::string& path, const json::Value& dictionary) {
    writeEncryptedFile(path, dictionary.dump(2));
}

void writeFile(const std::string& path, const std::string& content) {
    const auto parent = fs::path(path).parent_path();
    if (!parent.empty()) makeDirectories(parent.string());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
}

std::string readFile(const std::string& path) {
    // Non-blocking, so that a FIFO in a file's place reads as empty instead of hanging.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) return {};
    std::string content;
    char chunk[65536];
    for (ssize_t n; (n = ::read(file.get(), chunk, sizeof chunk)) > 0;) {
        content.append(chunk, static_cast<std::size_t>(n));
    }
    return content;
}

bool makeSelfSignedCertificate(const std::string& certificate, const std::string& key,
                               const std::string& commonName, const std::string& altNames) {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "'/CN=" +
        commonName + "' -addext 'subjectAltName=" + altNames + "' -keyout '" + key + "' -out '" +
        certificate + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string testName(const std::string& what) {
    std::string name;
    for (const char c : what) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name += c;
    }
    return name;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void makeDirectories(const std::string& path) {
    std::string error;
    if (!tallyra::makeDirectories(path, 0755, &error)) ADD_FAILURE() << error;
}

void removeTree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

int unusedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool everyTestRequired() {
    const char* value = std::getenv("TALLYRA_REQUIRE_ALL");
    return value && std::string(value) == "1";
}

void skipOrFail(const std::string& reason, const char* file, int line) {
    const std::string place = std::string(" (") + file + ":" + std::to_string(line) + ")";
    if (everyTestRequired()) {
        GTEST_FAIL_AT(file, line)
            << "cannot run here, and this run requires every test (TALLYRA_REQUIRE_ALL=1): "
            << reason << place;
        return;
    }
    GTEST_SKIP() << reason << place;
}

std::string buildPath(const std::string& relative) {
    return std::string(TALLYRA_TEST_BINARY_DIR) + "/" + relative;
}

std::string sourcePath(const std::string& relative) {
    return std::string(TALLYRA_TEST_SOURCE_DIR) + "/" + relative;
}

namespace {

// ---- the log check -----------------------------------------------------------

// What the log check has seen since the last test ended, and the strings no
// line may hold. Never destroyed: a line logged while the process ends still
// finds it.
struct LogCheckState {
    std::mutex mutex;
    std::vector<std::string> secrets{kTestCipherKey, kTestCipherIv};
    std::vector<std::pair<const char*, std::string>> lines;  // layer, line
};

LogCheckState& logCheckState() {
    static auto* state = new LogCheckState;
    return *state;
}

std::string masked(std::string line, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        for (auto at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 3)) {
            line.replace(at, secret.size(), "***");
        }
    }
    return line;
}

// Watches both log layers for the whole run and, at the end of each test,
// fails it for every line that held a secret. A line that a background
// thread logs after its test ended counts for the next test.
class LogSecretCheck : public ::testing::EmptyTestEventListener {
  public:
    void OnTestProgramStart(const ::testing::UnitTest&) override {
        addDiagnosticLogObserver([](const std::string& line) { record("diagnostic", line); });
        addSystemLogObserver([](const std::string& line) { record("system", line); });
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::vector<std::pair<const char*, std::string>> lines;
        std::vector<std::string> secrets;
        {
            LogCheckState& state = logCheckState();
            std::lock_guard lock(state.mutex);
            lines.swap(state.lines);
            secrets = state.secrets;
        }
        for (const auto& [layer, line] : lines) {
            const std::string& text = line;
            const bool holdsSecret =
                std::any_of(secrets.begin(), secrets.end(),
                            [&](const auto& s) { return text.find(s) != std::string::npos; });
            if (holdsSecret) {
                ADD_FAILURE() << "a line of the " << layer
                              << " log holds a secret (shown as ***): " << masked(line, secrets);
            }
        }
    }

  private:
    static void record(const char* layer, const std::string& line) {
        LogCheckState& state = logCheckState();
        std::lock_guard lock(state.mutex);
        state.lines.emplace_back(layer, line);
    }
};

// Set in the environment of a child run of a test executable that checks
// the log check itself (LogCheck below): only then do the probe tests exist.
constexpr const char kLogCheckProbeVariable[] = "TALLYRA_TEST_LOG_CHECK_PROBE";
constexpr const char kProbeSecret[] = "probe-secret-5c1f";

class LogCheckProbe : public ::testing::Test {};

void registerLogCheckProbes() {
    ::testing::RegisterTest(
        "LogCheckProbe", "LogsSecrets", nullptr, nullptr, __FILE__, __LINE__,
        []() -> LogCheckProbe* {
            struct Probe : LogCheckProbe {
                void TestBody() override {
                    forbidInLogs(kProbeSecret);
                    diagnosticLog("key %s in a diagnostic line", kTestCipherKey);
                    systemLogError("iv=%s", kTestCipherIv);
                    diagnosticLogLine(std::string("a password: ") + kProbeSecret);
                    diagnosticLogLine("an honest line");
                }
            };
            return new Probe;
        });
    ::testing::RegisterTest("LogCheckProbe", "LogsNothingSecret", nullptr, nullptr, __FILE__,
                            __LINE__, []() -> LogCheckProbe* {
                                struct Probe : LogCheckProbe {
                                    void TestBody() override {
                                        diagnosticLogLine("cipher key of 16 characters");
                                        systemLogError("Failed to load account settings.");
                                    }
                                };
                                return new Probe;
                            });
}

// Runs before main, in every test executable (each one uses this file's
// installation below): the log check joins gtest's listeners.
const bool kLogCheckInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LogSecretCheck);
    if (std::getenv(kLogCheckProbeVariable)) registerLogCheckProbes();
    return true;
}();

// Every executable checks that its own log check works: a child run of the
// probes fails the one that logs secrets, names each such line with the
// secret masked, and passes the other.
TEST(LogCheck, FailsEveryTestWhoseLogHoldsASecret) {
    TempDir dir;
    const std::string out = dir.file("out");
    const auto self = fs::read_symlink("/proc/self/exe").string();
    ::setenv(kLogCheckProbeVariable, "1", 1);
    ChildProcess child({self, "--gtest_filter=LogCheckProbe.*"}, {out, "/dev/null"});
    ::unsetenv(kLogCheckProbeVariable);
    ASSERT_TRUE(child.started());
    const auto status = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the probe run did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;

    const std::string report = readFile(out);
    const char* const keyLine =
        "a line of the diagnostic log holds a secret (shown as ***): key *** in a diagnostic line";
    for (const char* expected : {
             keyLine,
             "a line of the system log holds a secret (shown as ***): iv=***",
             "a line of the diagnostic log holds a secret (shown as ***): a password: ***",
             "[  FAILED  ] LogCheckProbe.LogsSecrets",
             "[       OK ] LogCheckProbe.LogsNothingSecret",
         }) {
        EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
    }
    for (const char* secret : {kTestCipherKey, kTestCipherIv, kProbeSecret, "an honest line"}) {
        EXPECT_EQ(report.find(secret), std::string::npos) << secret << "\n" << report;
    }
}

// A test that cannot run here is a skip, unless the run requires every test:
// then it is a failure that gives the reason and where it was decided.
TEST(SkipOrFail, SkipsOrFailsAsTheRunAsks) {
    const char* saved = std::getenv("TALLYRA_REQUIRE_ALL");
    const std::string previous = saved ? saved : "";
    for (const char* required : {"", "0", "1"}) {
        SCOPED_TRACE(std::string("TALLYRA_REQUIRE_ALL=") + required);
        ::setenv("TALLYRA_REQUIRE_ALL", required, 1);
        ::testing::TestPartResultArray results;
        bool ranOn = false;
        int line = 0;
        {
            ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &results);
            [&] {
                line = __LINE__ + 1;
                skipOrFail("no widget here");
                ranOn = true;
            }();
        }
        ASSERT_EQ(results.size(), 1);
        const ::testing::TestPartResult& result = results.GetTestPartResult(0);
        const bool fails = std::string(required) == "1";
        EXPECT_EQ(result.type(), fails ? ::testing::TestPartResult::kFatalFailure
                                       : ::testing::TestPartResult::kSkip);
        const std::string message = result.message();
        EXPECT_NE(message.find("no widget here"), std::string::npos) << message;
        EXPECT_NE(message.find(std::string(__FILE__) + ":" + std::to_string(line) + ")"),
                  std::string::npos)
            << "the caller's place is not named: " << message;
        EXPECT_TRUE(ranOn) << "the helper returns to its caller, which returns itself";
    }
    if (saved) {
        ::setenv("TALLYRA_REQUIRE_ALL", previous.c_str(), 1);
    } else {
        ::unsetenv("TALLYRA_REQUIRE_ALL");
    }
}

// Runs before main: the shared CipherManager of every test process uses the
// test key.
const bool kInstalled = [] {
    Installation inst;
    inst.paths = InstallationPaths::installed();
    inst.config = testConfiguration();
    Installation::setCurrent(inst);
    return true;
}();
}  // namespace

bool forbidInLogs(const std::string& secret) {
    LogCheckState& state = logCheckState();
    std::lock_guard lock(state.mutex);
    if (!secret.empty() &&
        std::find(state.secrets.begin(), state.secrets.end(), secret) == state.secrets.end()) {
        state.secrets.push_back(secret);
    }
    return true;
}

}  // namespace tallyra::test
