// The whole road of a save: writeParam to the real file-writing helper of
// this build (at the build's sandboxed socket), then both readers of the
// account file read the same records back from what the helper wrote.
#include <InstallationConstants.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AccountFile.h"
#include "CipherManager.h"
#include "CupsTestSupport.h"
#include "IndependentCipher.h"
#include "PrinterRecord.h"
#include "Programs.h"
#include "SaveObstacles.h"
#include "TallyraManager.h"
#include "TestSupport.h"

namespace tallyra::app {
namespace {

const std::string kAccount = constants::kAccountFile;

// The micro receipt setting is not the default, so that a reader's defaults
// would show.
json::Value printerRecord(const std::string& user, bool upload, int qrCodeSize) {
    return test::printerRecord({{"username", user},
                                {"upload", upload},
                                {"qr_code_size", qrCodeSize},
                                {"micro_receipt_setting", 1}});
}

// The build's helper, started for one test and ended with SIGTERM.
class SandboxWriteParamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::removeTree(kAccount.substr(0, kAccount.rfind('/')));
        ::unlink(constants::kHelperSocket);
        helper_.emplace();
        ASSERT_TRUE(helper_->waitUntilListening()) << helperLog();
    }
    void TearDown() override {
        if (helper_) {
            const std::optional<int> status = helper_->signalAndWait(SIGTERM);
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << helperLog();
        }
        helper_.reset();
        test::removeTree(kAccount.substr(0, kAccount.rfind('/')));
    }
    std::string helperLog() const { return helper_ ? helper_->log() : std::string(); }

    std::optional<test::HelperProcess> helper_;
    Installation installation_ = test::sandboxInstallation();
};

TEST_F(SandboxWriteParamTest, BothReadersReadBackWhatWasSaved) {
    const json::Value first = {{"Q1", printerRecord("a", true, 4)}};
    const json::Value second = {{"Q1", printerRecord("a", false, 4)},
                                {"Q2", printerRecord("b", true, 5)}};

    // A second save replaces the first one whole. writeParam returns true
    // only on the helper's word that the file is written, so it is there at
    // once.
    for (const json::Value* dictionary : {&first, &second}) {
        ASSERT_TRUE(TallyraManager::writeParam(*dictionary, installation_));
        const auto read = readAccountFile(kAccount, CipherManager::sharedManager());
        ASSERT_EQ(read.outcome, AccountFileRead::kRead) << helperLog();
        ASSERT_EQ(read.dictionary, *dictionary);
    }

    // The file itself, read without the code under test.
    EXPECT_EQ(test::saveMismatch(test::readFile(kAccount), second), std::nullopt);
    // The daemon's reading: the dictionary as stored.
    const AccountFileRead read = readAccountFile(kAccount, CipherManager::sharedManager());
    ASSERT_EQ(read.outcome, AccountFileRead::kRead);
    EXPECT_EQ(read.dictionary, second);
    // The application's reading: every member is present, so no default changes anything.
    EXPECT_EQ(TallyraManager::settings(installation_), second);
}

// ---- saves the helper cannot make ------------------------------------------------

// The real helper meets each obstacle to the file: writeParam reports the
// failure in words that fit it (not the group membership), the old file
// stays, and the next save once the obstacle is gone works.
struct FailedSaveCase {
    const char* name;
    test::SaveObstacle obstacle;
    int code;
    const char* description;  // part of what the user is told
};
void PrintTo(const FailedSaveCase& c, std::ostream* os) { *os << c.name; }

class SandboxWriteParamFailedSaveTest : public SandboxWriteParamTest,
                                        public ::testing::WithParamInterface<FailedSaveCase> {};

TEST_P(SandboxWriteParamFailedSaveTest, IsReportedWithItsCauseAndNeverAsASave) {
    const FailedSaveCase& c = GetParam();
    // Torn down before the fixture's helper, so that it leaves no mount.
    std::optional<test::SaveObstacleSite> site;
    site.emplace(kAccount, c.obstacle);
    std::string whyNot;
    if (!site->prepare(&whyNot)) return test::skipOrFail(whyNot);
    const json::Value old = {{"Q1", printerRecord("old", true, 4)}};
    ASSERT_TRUE(TallyraManager::writeParam(old, installation_)) << helperLog();
    const std::string fileBefore = test::readFile(kAccount);
    std::string error;
    ASSERT_TRUE(site->apply(&error)) << error;

    // Larger than the full disk's room.
    json::Value dictionary = {{"Q1", printerRecord("new", false, 5)}};
    dictionary["Q1"]["device_name"] = std::string(std::size_t{1} << 20, 'n');
    Error failure;
    EXPECT_FALSE(TallyraManager::writeParam(dictionary, installation_, &failure));

    EXPECT_EQ(failure.domain, kSaveErrorDomain);
    EXPECT_EQ(failure.code, c.code) << failure.description;
    EXPECT_NE(failure.description.find(c.description), std::string::npos) << failure.description;
    EXPECT_NE(failure.description.find(kAccount), std::string::npos) << failure.description;
    EXPECT_EQ(failure.description.find("members of group"), std::string::npos)
        << failure.description;
    EXPECT_TRUE(helper_->logHas("the save from uid 0 failed")) << helperLog();
    if (test::keepsAnOldFile(c.obstacle)) {
        EXPECT_EQ(test::readFile(kAccount), fileBefore);
    }

    site.reset();
    test::removeTree(kAccount.substr(0, kAccount.rfind('/')));
    ASSERT_TRUE(TallyraManager::writeParam(dictionary, installation_)) << helperLog();
    const auto read = readAccountFile(kAccount, CipherManager::sharedManager());
    ASSERT_EQ(read.outcome, AccountFileRead::kRead);
    EXPECT_EQ(read.dictionary, dictionary);
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxWriteParamFailedSaveTest,
    ::testing::Values(FailedSaveCase{"FullDisk", test::SaveObstacle::kFullDisk, ENOSPC,
                                     "No space left on device. Free some space"},
                      FailedSaveCase{"ReadOnlyFileSystem", test::SaveObstacle::kReadOnly, EACCES,
                                     "read-only file system"},
                      FailedSaveCase{"ParentIsAFile", test::SaveObstacle::kParentIsAFile, ENOTDIR,
                                     "a part of its path is not a directory"},
                      FailedSaveCase{"ParentIsADanglingLink",
                                     test::SaveObstacle::kParentIsADanglingLink, ENOTDIR,
                                     "its directory is missing and cannot be made"},
                      FailedSaveCase{"DirectoryAtTheFilesPath",
                                     test::SaveObstacle::kDirectoryAtTheFile, EISDIR,
                                     "(a directory) lies at its path"}),
    test::CaseName{});

// ---- who may save -------------------------------------------------------------

// The system user the test saves as a member of the administrator group.
constexpr char kAdminUser[] = "tallyra-test-admin";

struct Account {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;  // as the group database has them
};

std::optional<Account> accountOf(const std::string& name) {
    const struct passwd* entry = ::getpwnam(name.c_str());
    if (!entry) return std::nullopt;
    Account account{entry->pw_uid, entry->pw_gid, std::vector<gid_t>(64)};
    int count = static_cast<int>(account.groups.size());
    if (::getgrouplist(entry->pw_name, entry->pw_gid, account.groups.data(), &count) < 0) {
        return std::nullopt;
    }
    account.groups.resize(static_cast<std::size_t>(count));
    return account;
}

bool holds(const Account& account, gid_t gid) {
    for (const gid_t g : account.groups) {
        if (g == gid) return true;
    }
    return false;
}

struct ChildSave {
    int exitStatus = -1;  // 0 saved, 1 not saved, 255 the privileges could not be dropped
    std::string code;     // the failure's code and description, one line each
    std::string description;
};

// writeParam in a forked child that runs as `account` (its groups `groups`),
// the outcome sent back through a pipe.
ChildSave saveAs(const Account& account, const std::vector<gid_t>& groups,
                 const json::Value& dictionary, const Installation& installation) {
    int channel[2];
    if (::pipe(channel) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(account.gid) != 0 ||
            ::setuid(account.uid) != 0 || ::getuid() == 0) {
            ::_exit(255);
        }
        Error failure;
        const bool saved = TallyraManager::writeParam(dictionary, installation, &failure);
        const std::string report = std::to_string(failure.code) + "\n" + failure.description;
        (void)!::write(channel[1], report.data(), report.size());
        ::_exit(saved ? 0 : 1);
    }
    ::close(channel[1]);
    std::string report;
    char chunk[512];
    for (ssize_t n; (n = ::read(channel[0], chunk, sizeof chunk)) > 0;) report.append(chunk, n);
    ::close(channel[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return {};
    const std::size_t newline = report.find('\n');
    return {WEXITSTATUS(status), report.substr(0, newline),
            newline == std::string::npos ? std::string() : report.substr(newline + 1)};
}

// The system user a test made, removed again when the object goes; a user
// the machine had before the test is left alone.
class MadeUser {
  public:
    explicit MadeUser(std::string name) : name_(std::move(name)) {}
    ~MadeUser() {
        if (!made_) return;
        const test::CommandResult removed = test::runCommand({"userdel", name_});
        EXPECT_EQ(removed.status, 0) << removed.output << removed.errors;
        EXPECT_FALSE(accountOf(name_).has_value()) << name_ << " is still in the user database";
    }
    MadeUser(const MadeUser&) = delete;
    MadeUser& operator=(const MadeUser&) = delete;
    void made() { made_ = true; }

  private:
    std::string name_;
    bool made_ = false;
};

struct PeerCase {
    const char* name;
    const char* user;
    bool holdsAdminGroup;  // the process holds the group, whatever the database says
    std::size_t textSize;  // 0: a single record
    bool saved;
    std::vector<int> codes;  // of the failure
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class SandboxWriteParamPeerTest : public SandboxWriteParamTest,
                                  public ::testing::WithParamInterface<PeerCase> {};

// Members of the administrator group save; anyone else is told that the
// helper refused and why, and the file stays as it was. The helper goes by
// the group database, so a process that merely holds the group is refused
// too (with data larger than the socket buffers, so that the refusal reaches
// the sender before it has finished).
TEST_P(SandboxWriteParamPeerTest, OnlyAdministratorsSaveAndOthersAreToldWhy) {
    const PeerCase& c = GetParam();
    if (::geteuid() != 0) return test::skipOrFail("needs root to save as another user");
    const struct group* admin = ::getgrnam(constants::kAdminGroup);
    if (!admin) {
        return test::skipOrFail(std::string("group ") + constants::kAdminGroup +
                                " does not exist here");
    }
    const gid_t adminGid = admin->gr_gid;
    MadeUser madeUser(kAdminUser);
    if (c.user == std::string(kAdminUser) && !accountOf(kAdminUser)) {
        const test::CommandResult made =
            test::runCommand({"useradd", "--system", "--no-create-home", "--shell",
                              "/usr/sbin/nologin", "-G", constants::kAdminGroup, kAdminUser});
        if (made.status == 127) return test::skipOrFail("useradd is missing: " + made.errors);
        ASSERT_EQ(made.status, 0) << made.output << made.errors;
        madeUser.made();
    }
    const std::optional<Account> account = accountOf(c.user);
    ASSERT_TRUE(account.has_value()) << "no user " << c.user;
    ASSERT_NE(account->uid, 0u);
    ASSERT_EQ(holds(*account, adminGid), c.user == std::string(kAdminUser))
        << c.user << " is not what the case needs in the group database";
    std::vector<gid_t> groups = account->groups;
    if (c.holdsAdminGroup && !holds(*account, adminGid)) groups.push_back(adminGid);

    const json::Value old = {{"Q1", printerRecord("old", true, 4)}};
    ASSERT_TRUE(TallyraManager::writeParam(old, installation_));
    ASSERT_TRUE(test::waitFor([&] {
        const auto read = readAccountFile(kAccount, CipherManager::sharedManager());
        return read.outcome == AccountFileRead::kRead && read.dictionary == old;
    })) << helperLog();
    const std::string fileBefore = test::readFile(kAccount);

    json::Value dictionary = {{"Q1", printerRecord(c.user, false, 5)}};
    if (c.textSize > 0) dictionary["Q1"]["device_name"] = std::string(c.textSize, 'n');
    const ChildSave outcome = saveAs(*account, groups, dictionary, installation_);

    ASSERT_NE(outcome.exitStatus, 255) << "the child could not become " << c.user;
    ASSERT_NE(outcome.exitStatus, -1) << "the child did not end normally";
    EXPECT_EQ(outcome.exitStatus == 0, c.saved) << outcome.description;
    if (c.saved) {
        EXPECT_TRUE(test::waitFor([&] {
            const auto read = readAccountFile(kAccount, CipherManager::sharedManager());
            return read.outcome == AccountFileRead::kRead && read.dictionary == dictionary;
        })) << helperLog();
        return;
    }
    bool knownCode = false;
    for (const int code : c.codes) knownCode = knownCode || outcome.code == std::to_string(code);
    EXPECT_TRUE(knownCode) << "code " << outcome.code;
    EXPECT_NE(outcome.description.find("The file-writing helper refused the connection"),
              std::string::npos)
        << outcome.description;
    EXPECT_NE(outcome.description.find(std::string("members of group ") + constants::kAdminGroup),
              std::string::npos)
        << outcome.description;
    if (c.holdsAdminGroup) {
        EXPECT_TRUE(
            helper_->waitForLog("refused a connection from uid " + std::to_string(account->uid)))
            << helperLog();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(test::readFile(kAccount), fileBefore) << "the account file changed";
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxWriteParamPeerTest,
    ::testing::Values(
        PeerCase{"AMemberOfTheAdministratorGroup", kAdminUser, false, 0, true, {}},
        // The socket's group and mode keep it out.
        PeerCase{"NotAMember", "nobody", false, 0, false, {EACCES}},
        PeerCase{"HoldingTheGroupWithoutBeingAMember",
                 "nobody",
                 true,
                 std::size_t{2} * 1024 * 1024,
                 false,
                 {EPIPE, ECONNRESET}},
        // All of it fits into the socket buffers before the helper hangs up:
        // only the helper's close tells the refusal apart from a save.
        PeerCase{"HoldingTheGroupWithASmallSave", "nobody", true, 0, false, {EPIPE, ECONNRESET}}),
    test::CaseName{});

}  // namespace
}  // namespace tallyra::app
