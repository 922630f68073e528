// Shared test helpers: temporary directories, a test Installation, writing
// account files, waiting for conditions. Every test executable links this;
// it also makes the test Installation the process's current one, so that
// CipherManager::sharedManager() uses the test key.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DiagnosticLog.h"
#include "Installation.h"
#include "Json.h"
#include "SystemLog.h"
#include "TempDir.h"

namespace tallyra::test {

// The cipher key and IV of every test installation (not a product secret).
inline constexpr const char kTestCipherKey[] = "0123456789abcdef";
inline constexpr const char kTestCipherIv[] = "fedcba9876543210";

// The test configuration (test key and IV, origins on 127.0.0.1:1).
Configuration testConfiguration();

// An installation whose paths all lie under `root` (spool directory with a
// trailing slash, created), with the test configuration.
Installation installationUnder(const std::string& root);

// The build's sandbox installation (the compile-time paths under
// TALLYRA_ROOT) with the test configuration.
Installation sandboxInstallation();

// Writes `config` as a configuration file at `path` (directories created).
void writeConfigurationFile(const std::string& path, const Configuration& config);

// Encrypts `plain` under `key` (the test IV) and writes the ciphertext.
void writeEncryptedFile(const std::string& path, const std::string& plain,
                        const char* key = kTestCipherKey);
// Encrypts the JSON text of `dictionary` under the test key and writes it.
void writeAccountFile(const std::string& path, const json::Value& dictionary);
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

// Makes a self-signed certificate (its own CA) and its key with the openssl
// tool: an EC P-256 key, valid two days, for `commonName` and the subject
// alternative names `altNames` ("IP:127.0.0.1,DNS:localhost"). False when the
// tool failed.
bool makeSelfSignedCertificate(const std::string& certificate, const std::string& key,
                               const std::string& commonName, const std::string& altNames);

// The letters and digits of `what`: the name of a parameterised test's case
// described in words.
std::string testName(const std::string& what);

// The name generator of INSTANTIATE_TEST_SUITE_P for cases that carry their
// name in a `name` member.
struct CaseName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return std::string(info.param.name);
    }
};
// Makes the directory and its missing parents (0755); a failure fails the test.
void makeDirectories(const std::string& path);
void removeTree(const std::string& path);

// The log check of every test executable: a test fails when a line of the
// diagnostic log or the system log written in this process while it ran
// holds the test cipher key or IV, or a string registered here (a test
// password, a session value handed out by the stand-in, a record's keys),
// as it stands or encoded the ways a program sends it on: percent-encoded
// (with '+' for a space or not), JSON-escaped, or inside Base64 (standard or
// URL alphabet; secrets of six bytes or more). A registered string stays
// forbidden for the rest of the process; register only strings that no
// honest line can hold (not "pw"). Returns true, so that a constant can
// register itself where it is defined:
//     inline const bool kPasswordNeverLogged = test::forbidInLogs(kPassword);
bool forbidInLogs(const std::string& secret);
// The same check over what a product program run by a test printed (its
// standard output, error or log file): each line that holds a registered
// secret in any of those forms fails the calling test, the secret masked.
// Not for the cloud stand-in, whose request log may echo what it was sent.
void expectNoSecretInOutput(const std::string& program, const std::string& output);

// Collects what is written to the system log channel and the diagnostic log
// while it lives (several captures may live at once; each sees every line).
class LogCapture {
  public:
    LogCapture()
        : systemToken_(addSystemLogObserver([this](const std::string& m) {
              std::lock_guard lock(mutex_);
              system_.push_back(m);
          })),
          diagnosticToken_(addDiagnosticLogObserver([this](const std::string& m) {
              std::lock_guard lock(mutex_);
              diagnostic_.push_back(m);
          })) {}
    ~LogCapture() {
        removeSystemLogObserver(systemToken_);
        removeDiagnosticLogObserver(diagnosticToken_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> system() const {
        std::lock_guard lock(mutex_);
        return system_;
    }
    std::vector<std::string> diagnostic() const {
        std::lock_guard lock(mutex_);
        return diagnostic_;
    }
    // The diagnostic log lines alone.
    std::vector<std::string> lines() const { return diagnostic(); }
    void clear() {
        std::lock_guard lock(mutex_);
        system_.clear();
        diagnostic_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> system_;
    std::vector<std::string> diagnostic_;
    std::size_t systemToken_;
    std::size_t diagnosticToken_;
};

// A loopback TCP port on which nothing listens (bound once, then released).
int unusedLoopbackPort();

// Polls `predicate` until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// For a test that this machine cannot run (no network namespace, no
// immutable file attribute, no administrator group, not root, a tool
// missing): skips the test saying why, or, when the run asks for every test
// (TALLYRA_REQUIRE_ALL=1 in the environment, as `make test` sets it), fails
// it with the reason, so that a run that must cover everything cannot pass
// on skips. Either ends only the calling function:
//     if (!available) return test::skipOrFail("no network namespace here");
void skipOrFail(const std::string& reason, const char* file = __builtin_FILE(),
                int line = __builtin_LINE());
// True when the environment asks for every test (TALLYRA_REQUIRE_ALL=1).
bool everyTestRequired();

// Path of an executable of this build (e.g. "src/ferryd/ferryd/ferryd").
std::string buildPath(const std::string& relative);
// Path under the source tree (e.g. "tests/fixtures/x.ppd").
std::string sourcePath(const std::string& relative);

}  // namespace tallyra::test
