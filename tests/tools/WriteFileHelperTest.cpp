// The file-writing helper of this build, run as a real process at the
// build's sandboxed socket and account file: who may save, what it refuses,
// how it replaces the file, and that a crash never leaves a torn file.
#include <InstallationConstants.h>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AccountFile.h"
#include "ChildProcess.h"
#include "CipherManager.h"
#include "Files.h"
#include "Programs.h"
#include "SaveAnswer.h"
#include "SaveObstacles.h"
#include "TestSupport.h"
#include "UniqueFd.h"
#include "UnixSocket.h"

namespace tallyra {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::size_t kMaxContent = std::size_t{4} * 1024 * 1024;
const std::string kSocket = constants::kHelperSocket;
const std::string kAccount = constants::kAccountFile;
const std::string kAccountDir = kAccount.substr(0, kAccount.rfind('/'));

std::string helperPath() { return test::buildPath("src/tools/tallyra-write-file-helper"); }

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes encrypt(const json::Value& dictionary) {
    const std::string text = dictionary.dump(2);
    auto encrypted = CipherManager::sharedManager().crypto(bytesOf(text), CipherManager::kEncrypt);
    EXPECT_TRUE(encrypted);
    return encrypted.value_or(Bytes{});
}

std::optional<Bytes> readAccount() {
    const auto content = readRegularFile(kAccount);
    if (!content) return std::nullopt;
    return Bytes(content->begin(), content->end());
}

std::optional<gid_t> adminGid() {
    const struct group* g = ::getgrnam(constants::kAdminGroup);
    if (!g) return std::nullopt;
    return g->gr_gid;
}

std::vector<std::string> directoryEntries(const std::string& path) {
    std::vector<std::string> names;
    if (const UniqueDir dir(::opendir(path.c_str())); dir.valid()) {
        while (const struct dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
    }
    return names;
}

// The address of the helper's socket.
sockaddr_un helperAddress() {
    sockaddr_un address;
    EXPECT_TRUE(unixSocketAddress(kSocket, address)) << kSocket;
    return address;
}

// A connected client socket, or -errno.
int connectToHelper() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    struct sockaddr_un address = helperAddress();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

// Sends `content` as one save, as the application does: connect, write
// everything, close. The helper may hang up early on content it refuses.
void sendSave(const Bytes& content) {
    const int fd = connectToHelper();
    ASSERT_GE(fd, 0) << "connect: " << std::strerror(-fd);
    std::size_t sent = 0;
    while (sent < content.size()) {
        const ssize_t n = ::send(fd, content.data() + sent, content.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Sends `content` as one save and ends the sending side, as the application
// does, then reads the helper's answer: its one byte, or nullopt when it
// closed (or reset the connection) without one.
std::optional<char> saveWithAnswer(const Bytes& content) {
    const UniqueFd fd(connectToHelper());
    EXPECT_TRUE(fd.valid()) << "connect: " << std::strerror(-fd.get());
    if (!fd.valid()) return std::nullopt;
    std::size_t sent = 0;
    while (sent < content.size()) {
        const ssize_t n =
            ::send(fd.get(), content.data() + sent, content.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd.get(), SHUT_WR);
    // Longer than the helper's own limit for a client.
    struct timeval limit {};
    limit.tv_sec = 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char answer = 0;
    if (::recv(fd.get(), &answer, 1, 0) != 1) return std::nullopt;
    return answer;
}

// Bytes still in a client socket's queue, not yet read by the helper.
int unreadBytes(int fd) {
    int pending = 0;
    ::ioctl(fd, SIOCOUTQ, &pending);
    return pending;
}

using test::HelperProcess;

// Every test starts without an account file and without a socket. Parameterised
// suites are instantiated as "Sandbox/..." so that they run one at a time too.
class SandboxWriteFileHelperTest : public ::testing::Test {
  protected:
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }
    static void clean() {
        test::removeTree(kAccountDir);
        ::unlink(kSocket.c_str());
    }

    // Saves `content` through `helper` and waits for the helper to say so.
    static void saveThrough(const HelperProcess& helper, const Bytes& content) {
        const std::string saved = "saved " + std::to_string(content.size()) + " bytes from uid 0";
        const auto before = helper.log();
        sendSave(content);
        ASSERT_TRUE(test::waitFor([&] {
            const auto now = helper.log();
            return now.size() > before.size() &&
                   now.find(saved, before.size()) != std::string::npos;
        })) << helper.log();
    }
};

TEST_F(SandboxWriteFileHelperTest, SavesExactlyTheBytesForAdministratorsOnly) {
    HelperProcess helper;
    ASSERT_TRUE(helper.waitUntilListening()) << helper.log();
    // Text that would show up in the log if the content were logged.
    const Bytes content = bytesOf(std::string(48, 'S').replace(0, 12, "SECRET-VALUE"));

    saveThrough(helper, content);

    EXPECT_EQ(readAccount(), content);
    EXPECT_EQ(directoryEntries(kAccountDir), std::vector<std::string>{"account.json"})
        << "a temporary file was left behind";
    EXPECT_EQ(helper.log().find("SECRET"), std::string::npos) << "the log shows the content";

    struct stat file {};
    struct stat socket {};
    ASSERT_EQ(::stat(kAccount.c_str(), &file), 0);
    ASSERT_EQ(::stat(kSocket.c_str(), &socket), 0);
    EXPECT_EQ(file.st_uid, 0u);
    EXPECT_EQ(socket.st_uid, 0u);
    if (const auto gid = adminGid()) {
        EXPECT_EQ(file.st_mode & 07777, 0640u);
        EXPECT_EQ(file.st_gid, *gid);
        EXPECT_EQ(socket.st_mode & 07777, 0660u);
        EXPECT_EQ(socket.st_gid, *gid);
    } else {
        EXPECT_EQ(file.st_mode & 07777, 0600u);
        EXPECT_EQ(socket.st_mode & 07777, 0600u);
    }
}

struct ContentCase {
    const char* name;
    std::size_t size;
    const char* logged;  // the helper's account of it
    bool accepted;
    char answer;  // to the client
};
void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

class SandboxWriteFileHelperContentTest : public SandboxWriteFileHelperTest,
                                          public ::testing::WithParamInterface<ContentCase> {};

TEST_P(SandboxWriteFileHelperContentTest, KeepsTheOldFileUnlessTheContentCanBeAnAccountFile) {
    const ContentCase& c = GetParam();
    HelperProcess helper;
    ASSERT_TRUE(helper.waitUntilListening()) << helper.log();
    const Bytes old = encrypt({{"Q1", {{"username", "old"}}}});
    saveThrough(helper, old);

    Bytes content(c.size);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
    const std::optional<char> answer = saveWithAnswer(content);

    ASSERT_TRUE(helper.waitForLog(c.logged)) << helper.log();
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(readAccount(), c.accepted ? content : old);
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxWriteFileHelperContentTest,
    ::testing::Values(ContentCase{"Empty", 0, "refused the save from uid 0: no content", false,
                                  save_answer::kRefused},
                      ContentCase{"SeventeenBytes", 17,
                                  "refused the save from uid 0: 17 bytes is not a multiple of 16",
                                  false, save_answer::kRefused},
                      ContentCase{"OneBlockTooMany", kMaxContent + 16,
                                  "refused the save from uid 0: more than 4194304 bytes", false,
                                  save_answer::kRefused},
                      ContentCase{"ExactlyTheLimit", kMaxContent, "saved 4194304 bytes from uid 0",
                                  true, save_answer::kSaved}),
    test::CaseName{});

// Every way the file cannot be replaced: the client is told which, the old
// file (where one can lie behind the obstacle) stays whole, no temporary
// file is left, and the helper saves again once the obstacle is gone.
struct FailedSaveCase {
    const char* name;
    test::SaveObstacle obstacle;
    const char* logged;  // in the helper's reason
    char answer;
};
void PrintTo(const FailedSaveCase& c, std::ostream* os) { *os << c.name; }

class SandboxWriteFileHelperFailedSaveTest : public SandboxWriteFileHelperTest,
                                             public ::testing::WithParamInterface<FailedSaveCase> {
};

TEST_P(SandboxWriteFileHelperFailedSaveTest, AnswersWhyAndKeepsTheOldFile) {
    const FailedSaveCase& c = GetParam();
    std::optional<test::SaveObstacleSite> site;
    site.emplace(kAccount, c.obstacle);
    std::string whyNot;
    if (!site->prepare(&whyNot)) return test::skipOrFail(whyNot);
    HelperProcess helper;
    ASSERT_TRUE(helper.waitUntilListening()) << helper.log();
    const Bytes old = encrypt({{"Q1", {{"username", "old"}}}});
    ASSERT_EQ(saveWithAnswer(old), save_answer::kSaved) << helper.log();
    std::string error;
    ASSERT_TRUE(site->apply(&error)) << error;

    // A megabyte, more than the tmpfs has room for at all.
    const Bytes content =
        encrypt({{"Q1", {{"username", "new"}, {"pad", std::string(std::size_t{1} << 20, 'p')}}}});
    EXPECT_EQ(saveWithAnswer(content), c.answer) << helper.log();

    EXPECT_TRUE(helper.logHas("the save from uid 0 failed: ")) << helper.log();
    EXPECT_TRUE(helper.logHas(c.logged)) << helper.log();
    EXPECT_FALSE(helper.logHas("saved " + std::to_string(content.size()))) << helper.log();
    std::vector<std::string> expected{"account.json"};
    if (c.obstacle == test::SaveObstacle::kFullDisk) {
        expected.emplace_back(test::SaveObstacleSite::kFiller);
    }
    if (test::keepsAnOldFile(c.obstacle)) {
        EXPECT_EQ(readAccount(), old);
    }
    if (c.obstacle == test::SaveObstacle::kDirectoryAtTheFile) {
        EXPECT_EQ(directoryEntries(kAccount), std::vector<std::string>{"kept"});
    }
    std::vector<std::string> entries = directoryEntries(kAccountDir);
    std::sort(entries.begin(), entries.end());
    std::sort(expected.begin(), expected.end());
    if (test::keepsAnOldFile(c.obstacle) || c.obstacle == test::SaveObstacle::kDirectoryAtTheFile) {
        EXPECT_EQ(entries, expected) << "a temporary file was left behind";
    }

    site.reset();
    test::removeTree(kAccountDir);
    EXPECT_EQ(saveWithAnswer(content), save_answer::kSaved) << helper.log();
    EXPECT_EQ(readAccount(), content);
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxWriteFileHelperFailedSaveTest,
    ::testing::Values(
        FailedSaveCase{"DirectoryAtTheFilesPath", test::SaveObstacle::kDirectoryAtTheFile,
                       "cannot rename the temporary file over", save_answer::kNotAFile},
        FailedSaveCase{"ParentIsAFile", test::SaveObstacle::kParentIsAFile, "is not a directory",
                       save_answer::kNoDirectory},
        // Its directory is missing and cannot be made where the link points.
        FailedSaveCase{"ParentIsADanglingLink", test::SaveObstacle::kParentIsADanglingLink,
                       "is not a directory", save_answer::kNoDirectory},
        FailedSaveCase{"FullDisk", test::SaveObstacle::kFullDisk,
                       "cannot write the temporary file: No space left on device",
                       save_answer::kNoSpace},
        FailedSaveCase{"ReadOnlyFileSystem", test::SaveObstacle::kReadOnly, "Read-only file system",
                       save_answer::kNotPermitted}),
    test::CaseName{});

// A child that gives up root and connects as uid 65534; it reports the
// connect result as its exit status (0, or the errno).
struct PeerCase {
    const char* name;
    bool holdsSocketGroup;  // the socket's mode lets it in, but the group database does not
    int connectResult;
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class SandboxWriteFileHelperPeerTest : public SandboxWriteFileHelperTest,
                                       public ::testing::WithParamInterface<PeerCase> {};

TEST_P(SandboxWriteFileHelperPeerTest, RefusesPeersThatAreNeitherRootNorAdministrators) {
    const PeerCase& c = GetParam();
    if (::geteuid() != 0) return test::skipOrFail("needs root to start a peer of another uid");
    const auto gid = adminGid();
    if (!gid) {
        return test::skipOrFail(std::string("group ") + constants::kAdminGroup +
                                " does not exist here");
    }
    HelperProcess helper;
    ASSERT_TRUE(helper.waitUntilListening()) << helper.log();
    const Bytes old = encrypt({{"Q1", {{"username", "old"}}}});
    saveThrough(helper, old);
    const Bytes content = encrypt({{"Q1", {{"username", "intruder"}}}});

    const pid_t child = ::fork();
    if (child == 0) {
        const gid_t groups[1] = {*gid};
        if (::setgroups(c.holdsSocketGroup ? 1 : 0, groups) != 0 || ::setgid(65534) != 0 ||
            ::setuid(65534) != 0) {
            ::_exit(255);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address = helperAddress();
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(errno);
        (void)::send(fd, content.data(), content.size(), MSG_NOSIGNAL);
        ::close(fd);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), c.connectResult) << std::strerror(WEXITSTATUS(status));

    if (c.connectResult == 0) {
        EXPECT_TRUE(helper.waitForLog("refused a connection from uid 65534")) << helper.log();
    }
    EXPECT_EQ(readAccount(), old);
    // The helper still serves its administrators afterwards.
    saveThrough(helper, content);
}

INSTANTIATE_TEST_SUITE_P(Sandbox, SandboxWriteFileHelperPeerTest,
                         ::testing::Values(PeerCase{"HoldingTheSocketGroup", true, 0},
                                           PeerCase{"WithoutTheSocketGroup", false, EACCES}),
                         test::CaseName{});

TEST_F(SandboxWriteFileHelperTest, SilentClientDelaysTheNextSaveByTheTimeLimitAtMost) {
    HelperProcess helper;
    ASSERT_TRUE(helper.waitUntilListening()) << helper.log();
    const int silent = connectToHelper();
    ASSERT_GE(silent, 0);
    const auto start = Clock::now();
    const Bytes content = encrypt({{"Q1", {{"username", "next"}}}});
    sendSave(content);

    ASSERT_TRUE(test::waitFor([&] { return readAccount() == content; }, seconds(20)))
        << "the save after a silent client was not made\n"
        << helper.log();
    const auto waited = Clock::now() - start;
    EXPECT_TRUE(helper.logHas("the client did not finish within 10 s")) << helper.log();
    // The silent client was served first, told that its save was refused,
    // and dropped.
    char byte = 0;
    EXPECT_EQ(::read(silent, &byte, 1), 1);
    EXPECT_EQ(byte, save_answer::kRefused);
    EXPECT_EQ(::read(silent, &byte, 1), 0);
    ::close(silent);
    const auto waitedMs = std::chrono::duration_cast<milliseconds>(waited).count();
    RecordProperty("next_save_after_ms", static_cast<int>(waitedMs));
    // The silent connection was accepted at about `start`, so the save waits
    // for its whole limit, and not much longer: the time to hang up, accept
    // the next client and replace the file (slack for a loaded sanitizer run).
    EXPECT_GE(waited, seconds(10) - milliseconds(200)) << waitedMs << " ms";
    EXPECT_LE(waited, seconds(10) + seconds(3)) << waitedMs << " ms";
}

// A client that sends one byte every two seconds is never silent for long,
// yet it must not keep the helper: the time limit covers the whole
// connection. The helper drops it, keeps the file and serves the next save.
TEST_F(SandboxWriteFileHelperTest, TricklingClientIsCutOffAtTheTimeLimit) {
    HelperProcess helper;
    ASSERT_TRUE(helper.waitUntilListening()) << helper.log();
    const Bytes old = encrypt({{"Q1", {{"username", "old"}}}});
    saveThrough(helper, old);

    const int trickle = connectToHelper();
    ASSERT_GE(trickle, 0) << "connect: " << std::strerror(-trickle);
    std::atomic<bool> stop{false};
    std::atomic<bool> refused{false};
    std::thread sender([&] {
        // Up to 40 s of trickling, far beyond the limit; ends when the helper hangs up.
        for (int i = 0; i < 20 && !stop; ++i) {
            const char byte = 'x';
            if (::send(trickle, &byte, 1, MSG_NOSIGNAL) != 1) {
                refused = true;
                return;
            }
            for (int slice = 0; slice < 20 && !stop; ++slice)
                std::this_thread::sleep_for(milliseconds(100));
        }
    });

    const bool cutOff = helper.waitForLog("the client did not finish within 10 s", seconds(20));
    // The helper has closed its end: the next byte, at most 2 s on, fails.
    const bool hungUp = cutOff && test::waitFor([&] { return refused.load(); }, seconds(5));
    stop = true;
    sender.join();
    ::close(trickle);
    ASSERT_TRUE(cutOff) << "the trickling client still holds the helper after 20 s\n"
                        << helper.log();
    EXPECT_TRUE(hungUp) << "the helper logged the cut-off but kept the connection open";
    EXPECT_TRUE(helper.logHas("refused the save from uid 0: the client did not finish within 10 s"))
        << helper.log();
    EXPECT_EQ(readAccount(), old);

    const Bytes next = encrypt({{"Q1", {{"username", "next"}}}});
    saveThrough(helper, next);
    EXPECT_EQ(readAccount(), next);
}

struct StopCase {
    const char* name;
    bool midSave;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class SandboxWriteFileHelperStopTest : public SandboxWriteFileHelperTest,
                                       public ::testing::WithParamInterface<StopCase> {};

TEST_P(SandboxWriteFileHelperStopTest, EndsCleanlyOnSigterm) {
    HelperProcess helper;
    ASSERT_TRUE(helper.waitUntilListening()) << helper.log();
    const Bytes old = encrypt({{"Q1", {{"username", "old"}}}});
    saveThrough(helper, old);

    int client = -1;
    if (GetParam().midSave) {
        // Half a save that the helper has already read from.
        client = connectToHelper();
        ASSERT_GE(client, 0);
        ASSERT_EQ(::send(client, old.data(), 16, MSG_NOSIGNAL), 16);
        ASSERT_TRUE(test::waitFor([&] { return unreadBytes(client) == 0; }));
    }

    const auto status = helper.signalAndWait(SIGTERM, seconds(5));
    ASSERT_TRUE(status) << "still running 5 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_FALSE(test::fileExists(kSocket)) << "the socket was left behind";
    EXPECT_EQ(readAccount(), old);
    EXPECT_TRUE(helper.logHas("stopped")) << helper.log();
    if (client >= 0) ::close(client);
}

INSTANTIATE_TEST_SUITE_P(Sandbox, SandboxWriteFileHelperStopTest,
                         ::testing::Values(StopCase{"Idle", false}, StopCase{"DuringASave", true}),
                         test::CaseName{});

TEST_F(SandboxWriteFileHelperTest, ReplacesAStaleSocketButNotALiveOne) {
    {
        // A socket left by a helper that is gone.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address = helperAddress();
        test::makeDirectories(kSocket.substr(0, kSocket.rfind('/')));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    HelperProcess first;
    ASSERT_TRUE(first.waitUntilListening()) << first.log();

    HelperProcess second;
    const auto status = second.wait(seconds(10));
    ASSERT_TRUE(status) << second.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
    EXPECT_TRUE(second.logHas("another helper is already listening")) << second.log();

    const Bytes content = encrypt(json::Value::object());
    saveThrough(first, content);
    EXPECT_EQ(readAccount(), content);
}

// systemd's own launcher, as the socket unit does it: it listens, and starts
// the helper with the socket at the first connection (`poke`).
std::vector<std::string> activator(const std::vector<std::string>& paths) {
    std::vector<std::string> command{"/usr/bin/systemd-socket-activate"};
    for (const auto& path : paths) command.push_back("--listen=" + path);
    return command;
}

// Under socket activation the helper serves the socket it is handed and
// leaves the file to the unit that made it.
TEST_F(SandboxWriteFileHelperTest, ServesAnActivatedSocketAndLeavesItToItsOwner) {
    test::makeDirectories(kSocket.substr(0, kSocket.rfind('/')));
    HelperProcess helper(activator({kSocket}));
    ASSERT_TRUE(helper.waitForLog("Listening on " + kSocket)) << helper.log();
    const Bytes content = encrypt({{"Q1", {{"username", "activated"}}}});
    saveThrough(helper, content);
    EXPECT_EQ(readAccount(), content);
    EXPECT_TRUE(helper.logHas("listening on " + kSocket + " (socket activation)")) << helper.log();

    const auto status = helper.signalAndWait(SIGTERM, seconds(5));
    ASSERT_TRUE(status) << "still running 5 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_TRUE(test::fileExists(kSocket)) << "the activated socket belongs to its unit";
}

// A socket that is not the helper's own is refused, not served.
TEST_F(SandboxWriteFileHelperTest, RefusesAnActivatedSocketThatIsNotItsOwn) {
    const std::string elsewhere = kAccountDir + "/other.socket";
    test::makeDirectories(kAccountDir);
    test::makeDirectories(kSocket.substr(0, kSocket.rfind('/')));
    const std::vector<std::vector<std::string>> handed = {{elsewhere}, {kSocket, elsewhere}};
    for (const auto& paths : handed) {
        SCOPED_TRACE(paths.size() == 1 ? "another path" : "two sockets");
        ::unlink(kSocket.c_str());
        ::unlink(elsewhere.c_str());
        HelperProcess helper(activator(paths));
        ASSERT_TRUE(helper.waitForLog("Listening on " + paths.back())) << helper.log();
        const int poke = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        ASSERT_TRUE(unixSocketAddress(paths.front(), address));
        ASSERT_EQ(::connect(poke, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        const auto status = helper.wait(seconds(10));
        ::close(poke);
        ASSERT_TRUE(status) << helper.log();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
        EXPECT_TRUE(helper.logHas("socket activation passed")) << helper.log();
        EXPECT_FALSE(helper.logHas("listening on")) << helper.log();
    }
}

TEST_F(SandboxWriteFileHelperTest, LeavesAnythingButASocketAtTheSocketPathAlone) {
    test::writeFile(kSocket, "not a socket");
    HelperProcess helper;
    const auto status = helper.wait(seconds(10));
    ASSERT_TRUE(status) << helper.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
    EXPECT_TRUE(helper.logHas("exists and is not a socket")) << helper.log();
    EXPECT_EQ(test::readFile(kSocket), "not a socket");
}

// The helper killed at random moments while saves go on: whenever it dies,
// the account file is the last or the one before, whole.
TEST_F(SandboxWriteFileHelperTest, KillingTheHelperNeverLeavesATornFile) {
    constexpr int kSaves = 200;
    std::vector<json::Value> dictionaries;
    std::vector<Bytes> contents;
    for (int i = 0; i < kSaves; ++i) {
        // Large enough that writing and syncing take a noticeable while.
        const auto letter = static_cast<char>('a' + i % 26);
        dictionaries.push_back(
            {{"Q1", {{"seq", i}, {"pad", std::string(std::size_t{128} * 1024, letter)}}}});
        contents.push_back(encrypt(dictionaries.back()));
    }

    // How long a save takes here, so that the kills spread over all of it.
    auto saveDuration = Clock::duration::zero();
    {
        HelperProcess helper;
        ASSERT_TRUE(helper.waitUntilListening()) << helper.log();
        for (int i = 0; i < 5; ++i) {
            const auto start = Clock::now();
            saveThrough(helper, contents[0]);
            saveDuration += Clock::now() - start;
        }
        saveDuration /= 5;
    }

    const auto seed = std::random_device{}();
    RecordProperty("seed", static_cast<int>(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delayMicros(
        0, 2 * std::chrono::duration_cast<std::chrono::microseconds>(saveDuration).count());

    int last = 0;  // the file holds contents[0] from the measuring saves
    int killedBefore = 0;
    int killedAfter = 0;
    for (int i = 1; i < kSaves; ++i) {
        SCOPED_TRACE("save " + std::to_string(i) + ", seed " + std::to_string(seed));
        HelperProcess helper;
        ASSERT_TRUE(helper.waitUntilListening()) << helper.log();
        if (i % 2 == 0) {
            // Killed while the client still holds the connection: the helper
            // reads until the client closes, so this save can never have
            // reached the file. Every other save is killed at a random moment
            // after the client closed, across the writing and the rename.
            const int fd = connectToHelper();
            ASSERT_GE(fd, 0) << "connect: " << std::strerror(-fd);
            for (std::size_t sent = 0; sent < contents[i].size();) {
                const ssize_t n = ::send(fd, contents[i].data() + sent, contents[i].size() - sent,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
            ASSERT_TRUE(helper.signalAndWait(SIGKILL));
            ::close(fd);
        } else {
            sendSave(contents[i]);
            std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
            ASSERT_TRUE(helper.signalAndWait(SIGKILL));
        }

        const AccountFileRead read = readAccountFile(kAccount, CipherManager::sharedManager());
        ASSERT_EQ(read.outcome, AccountFileRead::kRead) << "torn or missing account file";
        const int seq = read.dictionary["Q1"]["seq"].get<int>();
        ASSERT_TRUE(seq == last || seq == i) << "file holds save " << seq << ", last was " << last;
        ASSERT_EQ(read.dictionary, dictionaries[static_cast<std::size_t>(seq)]);
        (seq == i ? killedAfter : killedBefore) += 1;
        last = seq;
    }
    RecordProperty("killed_before_rename", killedBefore);
    RecordProperty("killed_after_rename", killedAfter);
    // Half the kills come before the client closed; of the others, at least
    // some must land after a save completed, or the kills were all too early.
    EXPECT_GE(killedBefore, kSaves / 2 - 1);
    EXPECT_GT(killedAfter, 0);

    // A new helper clears what the killed ones left unfinished.
    HelperProcess helper;
    ASSERT_TRUE(helper.waitUntilListening()) << helper.log();
    EXPECT_EQ(directoryEntries(kAccountDir), std::vector<std::string>{"account.json"});
}

// ---- command line --------------------------------------------------------------

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    int exitStatus;
    const char* output;  // expected in stdout and stderr together
};
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class WriteFileHelperCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(WriteFileHelperCommandLineTest, AnswersWithoutServing) {
    const CommandLineCase& c = GetParam();
    test::TempDir dir;
    std::string command = helperPath();
    for (const auto& a : c.arguments) command += " '" + a + "'";
    command += " >" + dir.file("out") + " 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
    const std::string out = test::readFile(dir.file("out"));
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFileHelperCommandLineTest,
    ::testing::Values(
        CommandLineCase{"Help", {"--help"}, 0, constants::kHelperSocket},
        CommandLineCase{"UnknownOption", {"--socket", "/tmp/x"}, 2, "unknown argument '--socket'"}),
    test::CaseName{});

}  // namespace
}  // namespace tallyra
