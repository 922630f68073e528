// The upload-setting service of this build, run as a real process at the
// build's sandboxed socket, configuration and account file, asked through
// the client that the receipt filter calls: its answer for each kind of
// account file and each queue name CUPS takes, that a changed file is read
// afresh, whom it answers (also without a spooler user, on a socket that
// admits everyone), that silent clients cannot hold it and a flood of
// refused peers cannot flood its log; and what the client says when the
// service is missing, silent or misbehaves.
#include <InstallationConstants.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "PrinterRecord.h"
#include "ServiceSocket.h"
#include "TestSupport.h"
#include "UniqueFd.h"
#include "UnixSocket.h"
#include "UploadQuery.h"

namespace tallyra {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kSocket = constants::kQuerySocket;
const std::string kSocketDir = kSocket.substr(0, kSocket.rfind('/'));
const std::string kAccount = constants::kAccountFile;
const std::string kAccountDir = kAccount.substr(0, kAccount.rfind('/'));
const std::string kConfig = constants::kConfigFile;
constexpr const char kQueue[] = "Front_Till";
// Where an answer is expected: far longer than a question takes, so that
// only a service that does not answer runs into it.
constexpr milliseconds kAnswerTimeout{5000};
// What the receipt filter gives the service: an answer that comes later
// costs the job its receipt.
constexpr milliseconds kFilterTimeout{2000};
// A password inside the plain text of a broken account file: it must reach
// neither the answer nor any log.
constexpr const char kHiddenPassword[] = "query-hidden-password";
const bool kHiddenPasswordNeverLogged = test::forbidInLogs(kHiddenPassword);

std::string servicePath() { return test::buildPath("src/tools/tallyra-upload-query"); }

bool contains(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

// A connected client socket at `path`, invalid (errno set) when the connect failed.
UniqueFd connectTo(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    if (!fd.valid() || !unixSocketAddress(path, address) ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    return fd;
}

// A client socket at `path` whose connect does not wait for room in the
// listen queue: invalid (errno EAGAIN) when the queue is full.
UniqueFd connectWithoutWaiting(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    if (!fd.valid() || !unixSocketAddress(path, address) ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    return fd;
}

// How many lines of `text` hold `piece`.
std::size_t linesWith(const std::string& text, const std::string& piece) {
    std::istringstream lines(text);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (contains(line, piece)) ++count;
    }
    return count;
}

// What comes from `fd` (a socket or a pipe) until its other end closes, at
// most ten seconds.
std::string readToEnd(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd entry = {fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        char chunk[1024];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// The build's tallyra-upload-query, its log (standard error) in a file.
class QueryService {
  public:
    // `launcher`: a command that starts the service (its path is appended),
    // such as systemd-socket-activate with its options.
    explicit QueryService(const std::vector<std::string>& launcher = {})
        : log_(dir_.file("query.log")), process_(command(launcher), {.stderrPath = log_}) {}

    std::string log() const { return test::readFile(log_); }
    bool waitForLog(const std::string& text, milliseconds timeout = seconds(15)) const {
        return test::waitFor([&] { return contains(log(), text); }, timeout);
    }
    bool waitUntilListening() const { return waitForLog("listening on"); }
    std::optional<int> signalAndWait(int signal, milliseconds timeout = seconds(10)) {
        process_.signal(signal);
        return process_.wait(timeout);
    }
    std::optional<int> wait(milliseconds timeout) { return process_.wait(timeout); }

  private:
    static std::vector<std::string> command(std::vector<std::string> launcher) {
        launcher.push_back(servicePath());
        return launcher;
    }
    test::TempDir dir_;
    std::string log_;
    test::ChildProcess process_;  // last: killed and reaped before the log goes
};

// Every test starts with the test configuration, no account file and no
// socket. Parameterised suites are instantiated as "Sandbox/..." so that
// they run one at a time too.
class SandboxUploadQueryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            return test::skipOrFail("needs root: the service gives its socket to the group of " +
                                    std::string(constants::kSpoolerUser));
        }
        spooler_ = lookUpUser(constants::kSpoolerUser);
        if (!spooler_) {
            return test::skipOrFail(std::string("user ") + constants::kSpoolerUser +
                                    " does not exist here");
        }
        clean();
        test::writeConfigurationFile(kConfig, test::testConfiguration());
        letTheSpoolerReachTheSocket();
    }
    void TearDown() override { clean(); }
    // Whether SetUp got the sandbox ready; a test that it skipped or failed stops at once.
    bool ready() const { return !IsSkipped() && !HasFailure(); }
    static void clean() {
        test::removeTree(kAccountDir);
        ::unlink(kSocket.c_str());
    }

    // The filter runs as the spooler user with no group that could open a
    // directory for it: every directory from the sandbox's root to the
    // socket must let others through.
    static void letTheSpoolerReachTheSocket() {
        test::makeDirectories(kSocketDir);
        std::string directory = constants::kRoot;
        std::string rest = kSocketDir.substr(directory.size());
        for (;;) {
            struct stat st {};
            ASSERT_EQ(::stat(directory.c_str(), &st), 0) << directory;
            if ((st.st_mode & S_IXOTH) == 0) {
                ASSERT_EQ(::chmod(directory.c_str(), (st.st_mode & 07777) | S_IXOTH), 0)
                    << directory;
            }
            if (rest.empty()) break;
            const auto next = rest.find('/', 1);
            directory += rest.substr(0, next);
            rest = next == std::string::npos ? "" : rest.substr(next);
        }
    }

    static void writeAccount(const json::Value& dictionary) {
        test::writeAccountFile(kAccount, dictionary);
    }

    static std::optional<UploadSetting> ask(std::string* error, const std::string& queue = kQueue) {
        return askUploadSetting(kSocket, queue, kAnswerTimeout, error);
    }

    std::optional<UserEntry> spooler_;
};

// ---- the answers -----------------------------------------------------------------

struct AnswerCase {
    const char* name;
    // Puts the case's files in place (the configuration is there already).
    void (*prepare)();
    std::optional<UploadSetting> expected;
    // Without an answer: what the client's error and the service's log say.
    const char* error = nullptr;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

void accountWith(const json::Value& record) {
    test::writeAccountFile(kAccount, {{kQueue, record}});
}

class SandboxUploadQueryAnswerTest : public SandboxUploadQueryTest,
                                     public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SandboxUploadQueryAnswerTest, AnswersWhatTheAccountFileSays) {
    if (!ready()) return;
    const AnswerCase& c = GetParam();
    c.prepare();
    QueryService service;
    ASSERT_TRUE(service.waitUntilListening()) << service.log();

    std::string error;
    const auto setting = ask(&error);

    EXPECT_EQ(setting, c.expected) << error;
    if (c.error) {
        EXPECT_EQ(error.rfind("the upload-setting service cannot", 0), 0u) << error;
        EXPECT_TRUE(contains(error, c.error)) << error;
        EXPECT_TRUE(service.waitForLog(c.error)) << service.log();
    }
    for (const std::string& secret :
         std::vector<std::string>{test::kTestCipherKey, test::kTestCipherIv, kHiddenPassword}) {
        EXPECT_FALSE(contains(error, secret)) << error;
        EXPECT_FALSE(contains(service.log(), secret)) << service.log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxUploadQueryAnswerTest,
    ::testing::Values(
        AnswerCase{"UploadOn", [] { accountWith(test::printerRecord()); }, UploadSetting::kUploads},
        AnswerCase{"UploadOff",
                   [] {
                       accountWith(test::printerRecord({{"upload", 0}}));
                   },
                   UploadSetting::kDoesNotUpload},
        // What the setup window shows as on and off, and nothing else, counts.
        AnswerCase{"UploadAsOnePointZero",
                   [] {
                       accountWith(test::printerRecord({{"upload", 1.0}}));
                   },
                   UploadSetting::kUploads},
        AnswerCase{"UploadAsTextOne",
                   [] {
                       accountWith(test::printerRecord({{"upload", "1"}}));
                   },
                   UploadSetting::kDoesNotUpload},
        AnswerCase{"UploadTrue",
                   [] {
                       accountWith(test::printerRecord({{"upload", true}}));
                   },
                   UploadSetting::kDoesNotUpload},
        AnswerCase{"RecordWithoutUpload",
                   [] {
                       accountWith({{"username", "shop@example.test"}});
                   },
                   UploadSetting::kDoesNotUpload},
        AnswerCase{"RecordOfAnotherQueueOnly",
                   [] {
                       test::writeAccountFile(kAccount, {{"Back_Office", test::printerRecord()}});
                   },
                   UploadSetting::kNoRecord},
        AnswerCase{"RecordThatIsNotAnObject", [] { accountWith(1); }, UploadSetting::kNoRecord},
        AnswerCase{"NoAccountFile", [] {}, UploadSetting::kNoRecord},
        AnswerCase{"UnderAnotherKey",
                   [] {
                       test::writeEncryptedFile(kAccount,
                                                json::Value{{kQueue, test::printerRecord()}}.dump(),
                                                "ffffffffffffffff");
                   },
                   std::nullopt, "cannot read the account file"},
        AnswerCase{"CorruptBytes", [] { test::writeFile(kAccount, std::string(37, '\x5a')); },
                   std::nullopt, "it does not decrypt with the configured cipher key and IV"},
        AnswerCase{"PlainTextNotJson",
                   [] {
                       test::writeEncryptedFile(kAccount, std::string("{\"") + kQueue +
                                                              "\": {\"password\": \"" +
                                                              kHiddenPassword + "\" \"upload\": 1");
                   },
                   std::nullopt, "its content is not JSON"},
        AnswerCase{"AccountFileIsADirectory", [] { test::makeDirectories(kAccount); }, std::nullopt,
                   "not a regular file (a directory)"},
        AnswerCase{"NoConfiguration",
                   [] {
                       accountWith(test::printerRecord());
                       ::unlink(kConfig.c_str());
                   },
                   std::nullopt, "cannot read the configuration"}),
    test::CaseName{});

TEST_F(SandboxUploadQueryTest, EachQuestionReadsTheAccountFileAfresh) {
    if (!ready()) return;
    QueryService service;
    ASSERT_TRUE(service.waitUntilListening()) << service.log();
    std::string error;

    EXPECT_EQ(ask(&error), UploadSetting::kNoRecord) << error;
    writeAccount({{kQueue, test::printerRecord()}});
    EXPECT_EQ(ask(&error), UploadSetting::kUploads) << error;
    writeAccount({{kQueue, test::printerRecord({{"upload", 0}})}});
    EXPECT_EQ(ask(&error), UploadSetting::kDoesNotUpload) << error;
    writeAccount({{"Back_Office", test::printerRecord()}});
    EXPECT_EQ(ask(&error), UploadSetting::kNoRecord) << error;
    EXPECT_EQ(ask(&error, "Back_Office"), UploadSetting::kUploads) << error;
}

// ---- a changed file counts from the next question ----------------------------------

// The modification time of `path`, set to `when`; the access time is left.
void setModificationTime(const std::string& path, const timespec& when) {
    const timespec times[2] = {{0, UTIME_OMIT}, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0)
        << path << ": " << std::strerror(errno);
}

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

// An hour ago, at `nanoseconds` into its second: a file last changed then
// has long been still.
timespec anHourAgo(long nanoseconds) { return {std::time(nullptr) - 3600, nanoseconds}; }

// The account file with upload off instead of on: the same size.
std::string accountWithUploadOff() {
    const test::TempDir dir;
    test::writeAccountFile(dir.file("account"), {{kQueue, test::printerRecord({{"upload", 0}})}});
    return test::readFile(dir.file("account"));
}

struct ChangeCase {
    const char* name;
    // Changes the account file (upload on, unchanged for an hour) or the
    // configuration after the first question.
    void (*change)();
    std::optional<UploadSetting> expected;
    const char* error = nullptr;  // in the client's error, when no answer is expected
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class SandboxUploadQueryChangeTest : public SandboxUploadQueryTest,
                                     public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(SandboxUploadQueryChangeTest, TheNextQuestionSeesTheChange) {
    if (!ready()) return;
    const ChangeCase& c = GetParam();
    writeAccount({{kQueue, test::printerRecord()}});
    setModificationTime(kAccount, anHourAgo(100));
    QueryService service;
    ASSERT_TRUE(service.waitUntilListening()) << service.log();
    std::string error;
    ASSERT_EQ(ask(&error), UploadSetting::kUploads) << error;
    ASSERT_EQ(ask(&error), UploadSetting::kUploads) << error;

    c.change();
    error.clear();
    EXPECT_EQ(ask(&error), c.expected) << error;
    if (c.error) {
        EXPECT_TRUE(contains(error, c.error)) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxUploadQueryChangeTest,
    ::testing::Values(
        // As the file-writing helper saves: a new file renamed over the old
        // one. Here of the same size and the same modification time to the
        // nanosecond: only the file's identity tells them apart.
        ChangeCase{"ReplacedSameSizeSameTime",
                   [] {
                       const struct stat old = statOf(kAccount);
                       const std::string next = kAccount + ".new";
                       test::writeFile(next, accountWithUploadOff());
                       ASSERT_EQ(statOf(next).st_size, old.st_size);
                       setModificationTime(next, old.st_mtim);
                       ASSERT_EQ(::rename(next.c_str(), kAccount.c_str()), 0);
                   },
                   UploadSetting::kDoesNotUpload},
        // Rewritten in place, the same size, within the same second.
        ChangeCase{"RewrittenInPlaceWithinTheSecond",
                   [] {
                       const struct stat old = statOf(kAccount);
                       test::writeFile(kAccount, accountWithUploadOff());
                       const struct stat now = statOf(kAccount);
                       ASSERT_EQ(now.st_ino, old.st_ino);
                       ASSERT_EQ(now.st_size, old.st_size);
                       setModificationTime(kAccount, {old.st_mtim.tv_sec, 200});
                   },
                   UploadSetting::kDoesNotUpload},
        // Rewritten in place twice within one tick of the file system's
        // clock: the second write leaves size and time as the first did.
        ChangeCase{"RewrittenInPlaceTwiceWithinATick",
                   [] {
                       const timespec tick = {std::time(nullptr), 0};
                       test::writeFile(kAccount, test::readFile(kAccount));
                       setModificationTime(kAccount, tick);
                       std::string error;
                       ASSERT_EQ(askUploadSetting(kSocket, kQueue, kAnswerTimeout, &error),
                                 UploadSetting::kUploads)
                           << error;
                       test::writeFile(kAccount, accountWithUploadOff());
                       setModificationTime(kAccount, tick);
                   },
                   UploadSetting::kDoesNotUpload},
        ChangeCase{"Removed", [] { ASSERT_EQ(::unlink(kAccount.c_str()), 0); },
                   UploadSetting::kNoRecord},
        // The key decides the reading of an unchanged file.
        ChangeCase{"OtherCipherKey",
                   [] {
                       Configuration config = test::testConfiguration();
                       config.cipherKey = "ffffffffffffffff";
                       test::writeConfigurationFile(kConfig, config);
                   },
                   std::nullopt, "does not decrypt with the configured cipher key and IV"}),
    test::CaseName{});

// ---- who is answered -------------------------------------------------------------

// A child that gives up root for another user and runs `work` as that user;
// what `work` returns comes back through a pipe. Nothing when the child
// could not become the user.
std::optional<std::string> runAs(const UserEntry& user, std::optional<gid_t> extraGroup,
                                 const std::function<std::string()>& work) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd reader(pipeFds[0]);
    UniqueFd writer(pipeFds[1]);
    const pid_t child = ::fork();
    if (child == 0) {
        reader.reset();
        const gid_t groups[1] = {extraGroup.value_or(0)};
        std::string report = "!";
        if (::setgroups(extraGroup ? 1 : 0, groups) == 0 && ::setgid(user.gid) == 0 &&
            ::setuid(user.uid) == 0) {
            report = "+" + work();
        }
        (void)!::write(writer.get(), report.data(), report.size());
        ::_exit(0);
    }
    writer.reset();
    const std::string report = readToEnd(reader.get());
    int status = 0;
    ::waitpid(child, &status, 0);
    if (report.empty() || report[0] != '+') return std::nullopt;
    return report.substr(1);
}

// Asks as another user: one letter for the outcome, then the error.
struct PeerCase {
    const char* name;
    const char* user;
    bool holdsSocketGroup;  // the socket's mode lets it in, whatever the service thinks of it
    std::optional<UploadSetting> expected;
    const char* clientError;  // in the error, when no answer is expected
    const char* serviceLog;   // what the service logs about the peer (nullptr: nothing)
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

struct PeerResult {
    std::optional<UploadSetting> setting;
    std::string error;
    bool childFailed = false;
};

PeerResult askAs(const UserEntry& user, std::optional<gid_t> extraGroup) {
    const auto report = runAs(user, extraGroup, [] {
        std::string error;
        const auto setting = askUploadSetting(kSocket, kQueue, kAnswerTimeout, &error);
        return !setting                                    ? "e" + error
               : *setting == UploadSetting::kUploads       ? std::string("u")
               : *setting == UploadSetting::kDoesNotUpload ? std::string("d")
                                                           : std::string("n");
    });
    PeerResult result;
    if (!report || report->empty()) {
        result.childFailed = true;
    } else if ((*report)[0] == 'e') {
        result.error = report->substr(1);
    } else {
        result.setting = (*report)[0] == 'u'   ? UploadSetting::kUploads
                         : (*report)[0] == 'd' ? UploadSetting::kDoesNotUpload
                                               : UploadSetting::kNoRecord;
    }
    return result;
}

class SandboxUploadQueryPeerTest : public SandboxUploadQueryTest,
                                   public ::testing::WithParamInterface<PeerCase> {};

TEST_P(SandboxUploadQueryPeerTest, AnswersOnlyRootAndTheSpoolerUser) {
    if (!ready()) return;
    const PeerCase& c = GetParam();
    const auto user = lookUpUser(c.user);
    if (!user) return test::skipOrFail(std::string("user ") + c.user + " does not exist here");
    writeAccount({{kQueue, test::printerRecord()}});
    QueryService service;
    ASSERT_TRUE(service.waitUntilListening()) << service.log();

    const PeerResult result =
        askAs(*user, c.holdsSocketGroup ? std::optional<gid_t>(spooler_->gid) : std::nullopt);

    ASSERT_FALSE(result.childFailed) << "the child could not become " << c.user;
    EXPECT_EQ(result.setting, c.expected) << result.error;
    if (c.clientError) {
        EXPECT_TRUE(contains(result.error, c.clientError)) << result.error;
    }
    if (c.serviceLog) {
        const std::string logged = std::string(c.serviceLog) + std::to_string(user->uid);
        EXPECT_TRUE(service.waitForLog(logged)) << service.log();
    }
    // Root is answered whatever came before.
    std::string error;
    EXPECT_EQ(ask(&error), UploadSetting::kUploads) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxUploadQueryPeerTest,
    ::testing::Values(PeerCase{"SpoolerUser", constants::kSpoolerUser, false,
                               UploadSetting::kUploads, nullptr, "asked by uid "},
                      PeerCase{"NobodyHoldingTheSocketGroup", "nobody", true, std::nullopt,
                               "closed the connection without an answer",
                               "refused a connection from uid "},
                      PeerCase{"NobodyWithoutTheSocketGroup", "nobody", false, std::nullopt,
                               "Permission denied", nullptr}),
    test::CaseName{});

// The receipt filter's peer as the service sees it, on a system without the
// spooler user: the user database without that user, in a mount namespace
// of the service's own, and the socket made by systemd's launcher with a
// mode that admits everyone (as a socket unit's SocketMode=0666 would).
TEST_F(SandboxUploadQueryTest, WithoutTheSpoolerUserAnOpenActivatedSocketAnswersOnlyRoot) {
    if (!ready()) return;
    const auto nobody = lookUpUser("nobody");
    if (!nobody) return test::skipOrFail("user nobody does not exist here");
    writeAccount({{kQueue, test::printerRecord()}});
    const test::TempDir dir;
    const std::string passwd = dir.file("passwd");
    std::string withoutSpooler;
    std::istringstream lines(test::readFile("/etc/passwd"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(std::string(constants::kSpoolerUser) + ":", 0) != 0) {
            withoutSpooler += line + "\n";
        }
    }
    test::writeFile(passwd, withoutSpooler);
    ASSERT_EQ(::chmod(passwd.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

    const std::string script =
        "mount --bind \"$1\" /etc/passwd && "
        "exec /usr/bin/systemd-socket-activate --listen=\"$2\" \"$3\"";
    QueryService service(
        {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, "sh", passwd, kSocket});
    ASSERT_TRUE(service.waitForLog("Listening on " + kSocket)) << service.log();
    ASSERT_EQ(::chmod(kSocket.c_str(), 0666), 0) << std::strerror(errno);

    const PeerResult refused = askAs(*nobody, std::nullopt);
    ASSERT_FALSE(refused.childFailed) << "the child could not become nobody";
    EXPECT_EQ(refused.setting, std::nullopt) << "user nobody got an answer";
    EXPECT_TRUE(contains(refused.error, "closed the connection without an answer"))
        << refused.error;
    EXPECT_TRUE(contains(service.log(), std::string("user ") + constants::kSpoolerUser +
                                            " does not exist: only root is answered"))
        << service.log();
    EXPECT_TRUE(service.waitForLog("refused a connection from uid " + std::to_string(nobody->uid)))
        << service.log();
    std::string error;
    EXPECT_EQ(ask(&error), UploadSetting::kUploads) << error;
}

// A member of the socket's group who is not the spooler user gets past the
// socket's mode, and each of its connections is refused: however fast it
// connects, the log gets at most one such line a second and then the count
// of those left out, and root is answered meanwhile.
constexpr milliseconds kFloodTime{2000};

TEST_F(SandboxUploadQueryTest, RefusedConnectionsAreLoggedAtMostOnceASecond) {
    if (!ready()) return;
    const auto nobody = lookUpUser("nobody");
    if (!nobody) return test::skipOrFail("user nobody does not exist here");
    writeAccount({{kQueue, test::printerRecord()}});
    QueryService service;
    ASSERT_TRUE(service.waitUntilListening()) << service.log();

    auto flood = std::async(std::launch::async, [&] {
        return runAs(*nobody, spooler_->gid, [] {
            long made = 0;
            const auto end = std::chrono::steady_clock::now() + kFloodTime;
            while (std::chrono::steady_clock::now() < end) {
                if (connectTo(kSocket).valid()) ++made;
            }
            return std::to_string(made);
        });
    });
    std::this_thread::sleep_for(kFloodTime / 4);
    std::string error;
    EXPECT_EQ(askUploadSetting(kSocket, kQueue, kFilterTimeout, &error), UploadSetting::kUploads)
        << error;
    const auto made = flood.get();
    ASSERT_TRUE(made) << "the child could not become nobody";
    const long connections = std::stol(*made);

    // Each refused connection is logged, or counted in a line of those left out.
    const std::string refusal = "refused a connection from uid " + std::to_string(nobody->uid);
    const std::regex leftOut("left out ([0-9]+) more \"refused a connection\" lines");
    const auto accounted = [&] {
        const std::string log = service.log();
        long count = static_cast<long>(linesWith(log, refusal));
        for (std::sregex_iterator it(log.begin(), log.end(), leftOut), end; it != end; ++it) {
            count += std::stol((*it)[1]);
        }
        return count;
    };
    EXPECT_TRUE(test::waitFor([&] { return accounted() == connections; }, seconds(15)))
        << accounted() << " of " << connections << " refused connections accounted for";
    const std::size_t logged = linesWith(service.log(), refusal);
    EXPECT_GE(logged, 1u);
    EXPECT_LE(logged, 4u) << "lines for " << connections << " refused connections in "
                          << kFloodTime.count() << " ms";
}

// ---- silent clients ----------------------------------------------------------------

struct SilentCase {
    const char* name;
    int silent;  // connections that send nothing, opened before the question
};
void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class SandboxUploadQuerySilentTest : public SandboxUploadQueryTest,
                                     public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SandboxUploadQuerySilentTest, SilentClientsDoNotHoldUpTheNextAnswer) {
    if (!ready()) return;
    const SilentCase& c = GetParam();
    writeAccount({{kQueue, test::printerRecord()}});
    QueryService service;
    ASSERT_TRUE(service.waitUntilListening()) << service.log();
    std::vector<UniqueFd> silent;
    for (int i = 0; i < c.silent; ++i) {
        silent.push_back(connectWithoutWaiting(kSocket));
        ASSERT_TRUE(silent.back().valid())
            << "silent connection " << i + 1 << " of " << c.silent << ": " << std::strerror(errno);
    }

    // Within the filter's own time limit, while the silent ones are still held.
    std::string error;
    EXPECT_EQ(askUploadSetting(kSocket, kQueue, kFilterTimeout, &error), UploadSetting::kUploads)
        << error << "\n"
        << service.log();
    for (const UniqueFd& fd : silent) {
        EXPECT_EQ(readToEnd(fd.get()), "") << "a silent client got an answer";
    }
    EXPECT_TRUE(service.waitForLog("no question within 1000 ms")) << service.log();
}

INSTANTIATE_TEST_SUITE_P(Sandbox, SandboxUploadQuerySilentTest,
                         ::testing::Values(SilentCase{"Five", 5},
                                           // More than the service holds at once.
                                           SilentCase{"ThreeHundred", 300}),
                         test::CaseName{});

const char kRefusedByte[] =
    "error cannot answer: the queue name holds a byte that CUPS refuses in a queue name (a "
    "control character, space, DEL, '/' or '#')\n";

struct RequestCase {
    const char* name;
    std::string request;  // sent as it is; the client then ends its side
    const char* answer;   // the whole answer line ("": the service hangs up)
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class SandboxUploadQueryRequestTest : public SandboxUploadQueryTest,
                                      public ::testing::WithParamInterface<RequestCase> {};

TEST_P(SandboxUploadQueryRequestTest, AnswersEachRequestLineOnItsOwn) {
    if (!ready()) return;
    const RequestCase& c = GetParam();
    writeAccount({{std::string(127, 'Q'), test::printerRecord()}, {kQueue, test::printerRecord()}});
    QueryService service;
    ASSERT_TRUE(service.waitUntilListening()) << service.log();

    const UniqueFd client = connectTo(kSocket);
    ASSERT_TRUE(client.valid()) << std::strerror(errno);
    ASSERT_EQ(::send(client.get(), c.request.data(), c.request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.request.size()));
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(readToEnd(client.get()), c.answer) << service.log();
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxUploadQueryRequestTest,
    ::testing::Values(
        RequestCase{"LongestQueueName", std::string(127, 'Q') + "\n", "yes\n"},
        RequestCase{"OneQuestionPerConnection", std::string(kQueue) + "\nBack_Office\n", "yes\n"},
        RequestCase{"QueueNameTooLong", std::string(128, 'Q') + "\n",
                    "error cannot answer: the queue name is longer than 127 bytes\n"},
        RequestCase{"FarTooLongForALine", std::string(4096, 'Q'),
                    "error cannot answer: the request is longer than a queue name can be\n"},
        RequestCase{"ControlCharacter", "Front\tTill\n", kRefusedByte},
        RequestCase{"Space", "Front Till\n", kRefusedByte},
        RequestCase{"Slash", "Front/Till\n", kRefusedByte},
        RequestCase{"NumberSign", "Front#Till\n", kRefusedByte},
        RequestCase{"Delete", "Front\x7FTill\n", kRefusedByte},
        RequestCase{"NulByte", std::string("Front\0Till\n", 11), kRefusedByte},
        RequestCase{"EmptyLine", "\n", "error cannot answer: the request names no queue\n"},
        RequestCase{"NoLineFeed", kQueue, ""}),
    test::CaseName{});

// ---- queue names -----------------------------------------------------------------

// Every name CUPS takes for a queue can be asked about, and is looked up as
// it is: the account file's member names are the queue names.
struct NameCase {
    const char* name;
    std::string queue;
    UploadSetting expected;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class SandboxUploadQueryNameTest : public SandboxUploadQueryTest,
                                   public ::testing::WithParamInterface<NameCase> {};

TEST_P(SandboxUploadQueryNameTest, FindsTheRecordOfEveryNameCupsTakes) {
    if (!ready()) return;
    const NameCase& c = GetParam();
    json::Value accounts = json::Value::object();
    // What a percent-decoded "Pct%41" would find.
    accounts["PctA"] = test::printerRecord({{"upload", 0}});
    if (c.expected != UploadSetting::kNoRecord) accounts[c.queue] = test::printerRecord();
    writeAccount(accounts);
    QueryService service;
    ASSERT_TRUE(service.waitUntilListening()) << service.log();

    std::string error;
    EXPECT_EQ(ask(&error, c.queue), c.expected) << error << "\n" << service.log();
    EXPECT_TRUE(service.waitForLog(c.expected == UploadSetting::kNoRecord
                                       ? "has no printer record (asked by uid 0)"
                                       : "uploads (asked by uid 0)"))
        << service.log();
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxUploadQueryNameTest,
    ::testing::Values(NameCase{"Utf8", "Kass\xC3\xA9", UploadSetting::kUploads},
                      NameCase{"PercentSign", "Pct%41", UploadSetting::kUploads},
                      NameCase{"Punctuation", "Till+&[]@!$;=", UploadSetting::kUploads},
                      // The scheduler takes these too (lpadmin alone refuses them).
                      NameCase{"QuotesBackslashQuestionMark", "Till'\"\\?",
                               UploadSetting::kUploads},
                      NameCase{"C1ControlInUtf8", "Till\xC2\x85", UploadSetting::kUploads},
                      // 127 bytes, the last character whole.
                      NameCase{"LongestInUtf8",
                               "x" +
                                   [] {
                                       std::string e;
                                       for (int i = 0; i < 63; ++i) e += "\xC3\xA9";
                                       return e;
                                   }(),
                               UploadSetting::kUploads},
                      // CUPS takes any byte from 0x80 on; no record can be named so (the
                      // account file is JSON, in UTF-8), and the answer says just that.
                      NameCase{"Latin1Byte", "Kass\xE9", UploadSetting::kNoRecord}),
    test::CaseName{});

// ---- the socket --------------------------------------------------------------------

TEST_F(SandboxUploadQueryTest, MakesARootSpoolerSocketAndRemovesItOnSigterm) {
    if (!ready()) return;
    QueryService service;
    ASSERT_TRUE(service.waitUntilListening()) << service.log();
    struct stat st {};
    ASSERT_EQ(::stat(kSocket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, spooler_->gid);
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    const auto status = service.signalAndWait(SIGTERM, seconds(5));
    ASSERT_TRUE(status) << "still running 5 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_FALSE(test::fileExists(kSocket)) << "the socket was left behind";
    EXPECT_TRUE(contains(service.log(), "stopped")) << service.log();
}

TEST_F(SandboxUploadQueryTest, ReplacesAStaleSocketButNotALiveOne) {
    if (!ready()) return;
    {
        // A socket left by a service that is gone.
        const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        ASSERT_TRUE(unixSocketAddress(kSocket, address));
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    QueryService first;
    ASSERT_TRUE(first.waitUntilListening()) << first.log();

    QueryService second;
    const auto status = second.wait(seconds(10));
    ASSERT_TRUE(status) << second.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
    EXPECT_TRUE(
        contains(second.log(), "another upload-setting service is already listening on " + kSocket))
        << second.log();

    std::string error;
    EXPECT_EQ(ask(&error), UploadSetting::kNoRecord) << error;
}

// systemd's own launcher, as the socket unit does it: it listens, and starts
// the service with the socket at the first connection.
TEST_F(SandboxUploadQueryTest, ServesAnActivatedSocketAndLeavesItToItsOwner) {
    if (!ready()) return;
    writeAccount({{kQueue, test::printerRecord()}});
    QueryService service({"/usr/bin/systemd-socket-activate", "--listen=" + kSocket});
    ASSERT_TRUE(service.waitForLog("Listening on " + kSocket)) << service.log();

    std::string error;
    EXPECT_EQ(ask(&error), UploadSetting::kUploads) << error << "\n" << service.log();
    EXPECT_TRUE(contains(service.log(), "listening on " + kSocket + " (socket activation)"))
        << service.log();

    const auto status = service.signalAndWait(SIGTERM, seconds(5));
    ASSERT_TRUE(status) << "still running 5 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_TRUE(test::fileExists(kSocket)) << "the activated socket belongs to its unit";
}

// ---- the client without a proper service -------------------------------------------

// A stand-in for the service at a socket of the test's own, misbehaving in
// one way.
class FakeService {
  public:
    enum class Behaviour {
        kNeverAccepts,  // listens, but never takes the connection
        kSilent,        // takes the question and never answers
        kHangsUp,       // closes the connection at once
        kSends,         // sends `text`, then closes
        kTrickles,      // sends "y" again and again, far apart, and never a line feed
    };

    FakeService(const std::string& path, Behaviour behaviour, std::string text = {})
        : behaviour_(behaviour), text_(std::move(text)) {
        sockaddr_un address{};
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!unixSocketAddress(path, address) ||
            ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 4) != 0) {
            listener_.reset();
            return;
        }
        if (behaviour_ != Behaviour::kNeverAccepts) thread_ = std::thread([this] { serve(); });
    }
    ~FakeService() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    bool listening() const { return listener_.valid(); }

  private:
    bool waitUntilStopped(milliseconds slice) {
        for (auto waited = milliseconds(0); waited < slice && !stop_; waited += milliseconds(10)) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        return stop_;
    }

    static void readQuestion(int connection) {
        std::string line;
        char byte = 0;
        while (line.find('\n') == std::string::npos) {
            struct pollfd entry = {connection, POLLIN, 0};
            if (::poll(&entry, 1, 1000) <= 0 || ::read(connection, &byte, 1) != 1) return;
            line += byte;
        }
    }

    void serve() {
        while (!stop_) {
            struct pollfd entry = {listener_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) continue;
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection.valid()) continue;
            // Takes the question first, as the service does.
            if (behaviour_ != Behaviour::kHangsUp) readQuestion(connection.get());
            switch (behaviour_) {
                case Behaviour::kNeverAccepts:
                case Behaviour::kHangsUp:
                    break;
                case Behaviour::kSilent:
                    waitUntilStopped(seconds(60));
                    break;
                case Behaviour::kSends:
                    (void)::send(connection.get(), text_.data(), text_.size(), MSG_NOSIGNAL);
                    break;
                case Behaviour::kTrickles:
                    // Never silent for long, yet never an answer.
                    while (::send(connection.get(), "y", 1, MSG_NOSIGNAL) == 1 &&
                           !waitUntilStopped(milliseconds(100))) {
                    }
                    break;
            }
        }
    }

    Behaviour behaviour_;
    std::string text_;
    UniqueFd listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct ClientCase {
    const char* name;
    std::optional<FakeService::Behaviour> service;  // nothing: no socket at the path
    std::string text;                               // for kSends
    std::string error;                              // in the client's error
    std::string queue = kQueue;
};
void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class UploadQueryClientTest : public ::testing::TestWithParam<ClientCase> {};

TEST_P(UploadQueryClientTest, SaysWhyThereIsNoAnswer) {
    const ClientCase& c = GetParam();
    test::TempDir dir;
    const std::string path = dir.file("query.socket");
    std::optional<FakeService> service;
    if (c.service) {
        service.emplace(path, *c.service, c.text);
        ASSERT_TRUE(service->listening()) << std::strerror(errno);
    }
    constexpr milliseconds kTimeout{500};

    // The call must end by its timeout in all, not wait on its own; the
    // bound here is only there so that a client that hangs fails the test.
    auto asked = std::async(std::launch::async, [&] {
        std::string error;
        const auto setting = askUploadSetting(path, c.queue, kTimeout, &error);
        return std::make_pair(setting, error);
    });
    ASSERT_EQ(asked.wait_for(seconds(20)), std::future_status::ready)
        << "the client is still waiting 20 s into a 500 ms timeout";
    const auto [setting, error] = asked.get();
    EXPECT_EQ(setting, std::nullopt);
    EXPECT_TRUE(contains(error, c.error)) << error;
}

const std::string kNoListener = "the upload-setting service is not running (no listener at ";
const std::string kNoAnswer = "no answer within 500 ms from the upload-setting service";

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadQueryClientTest,
    ::testing::Values(
        ClientCase{"NoSocket", std::nullopt, "", kNoListener},
        ClientCase{"NeverAccepts", FakeService::Behaviour::kNeverAccepts, "", kNoAnswer},
        ClientCase{"Silent", FakeService::Behaviour::kSilent, "", kNoAnswer},
        ClientCase{"HalfAnAnswerThenHangsUp", FakeService::Behaviour::kSends, "ye",
                   "closed the connection in the middle of its answer"},
        ClientCase{"Trickles", FakeService::Behaviour::kTrickles, "", kNoAnswer},
        ClientCase{"HangsUp", FakeService::Behaviour::kHangsUp, "",
                   "closed the connection without an answer (it answers only root and lp)"},
        ClientCase{"ErrorAnswer", FakeService::Behaviour::kSends,
                   "error cannot read the account file: it is gone\n",
                   "the upload-setting service cannot read the account file: it is gone"},
        ClientCase{"UnknownAnswer", FakeService::Behaviour::kSends, "perhaps\n",
                   "an answer that is none of yes, no, no-record and error: 'perhaps'"},
        ClientCase{"AnswerWithoutEnd", FakeService::Behaviour::kSends, std::string(600, 'y'),
                   "an answer longer than 512 bytes"},
        ClientCase{"QueueNameWithALineFeed", FakeService::Behaviour::kSilent, "",
                   "the queue name cannot be asked about", "Front\nTill"},
        ClientCase{"QueueNameTooLong", FakeService::Behaviour::kSilent, "",
                   "the queue name cannot be asked about", std::string(128, 'Q')},
        ClientCase{"QueueNameEmpty", FakeService::Behaviour::kSilent, "",
                   "the queue name cannot be asked about", ""},
        ClientCase{"QueueNameWithASpace", FakeService::Behaviour::kSilent, "",
                   "the queue name cannot be asked about", "Front Till"},
        ClientCase{"QueueNameWithASlash", FakeService::Behaviour::kSilent, "",
                   "the queue name cannot be asked about", "Front/Till"},
        ClientCase{"QueueNameWithANumberSign", FakeService::Behaviour::kSilent, "",
                   "the queue name cannot be asked about", "Front#Till"},
        ClientCase{"QueueNameWithDelete", FakeService::Behaviour::kSilent, "",
                   "the queue name cannot be asked about", "Front\x7FTill"}),
    test::CaseName{});

// A socket left by a service that is gone reads as no service at all.
TEST(UploadQueryClientStaleSocketTest, SaysTheServiceIsNotRunning) {
    test::TempDir dir;
    const std::string path = dir.file("query.socket");
    {
        const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        ASSERT_TRUE(unixSocketAddress(path, address));
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    std::string error;
    EXPECT_EQ(askUploadSetting(path, kQueue, milliseconds(500), &error), std::nullopt);
    EXPECT_EQ(error, kNoListener + path + ")");
}

// ---- command line ------------------------------------------------------------------

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    int exitStatus;
    const char* output;  // expected in stdout and stderr together
};
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class UploadQueryCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(UploadQueryCommandLineTest, AnswersWithoutServing) {
    const CommandLineCase& c = GetParam();
    test::TempDir dir;
    std::vector<std::string> argv{servicePath()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    test::ChildProcess child(argv, {.stdoutPath = dir.file("out"), .stderrPath = dir.file("err")});
    const auto status = child.wait(seconds(10));
    ASSERT_TRUE(status) << "still running";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.exitStatus);
    const std::string out = test::readFile(dir.file("out")) + test::readFile(dir.file("err"));
    EXPECT_TRUE(contains(out, c.output)) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadQueryCommandLineTest,
    ::testing::Values(
        CommandLineCase{"Help", {"--help"}, 0, constants::kQuerySocket},
        CommandLineCase{"Version", {"--version"}, 0, constants::kVersion},
        CommandLineCase{"UnknownOption", {"--socket", "/tmp/x"}, 2, "unknown argument '--socket'"}),
    test::CaseName{});

}  // namespace
}  // namespace tallyra
