// The launch's rights decision (LaunchAccess): the permission classes as
// the kernel applies them, from a table, and the walk over real paths whose
// owner and mode the test sets (as root, for another uid).
#include <InstallationConstants.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "LaunchAccess.h"
#include "TestSupport.h"
#include "UniqueFd.h"
#include "UnixSocket.h"

namespace tallyra::app {
namespace {

constexpr uid_t kOwner = 4242;
constexpr gid_t kGroup = 4343;
constexpr uid_t kStranger = 5151;

struct RightsCase {
    const char* name;
    mode_t mode;
    UserIdentity user;
    int want;
    bool permitted;
};
void PrintTo(const RightsCase& c, std::ostream* os) { *os << c.name; }

class LaunchAccessRights : public ::testing::TestWithParam<RightsCase> {};

TEST_P(LaunchAccessRights, DecidesAsTheKernelDoes) {
    const RightsCase& c = GetParam();
    EXPECT_EQ(permits(FileOwnership{c.mode, kOwner, kGroup}, c.user, c.want), c.permitted);
}

INSTANTIATE_TEST_SUITE_P(
    LaunchAccess, LaunchAccessRights,
    ::testing::Values(
        RightsCase{"RootReadsAnything", 0000, {0, 0, {}}, R_OK | W_OK, true},
        RightsCase{"OwnerByOwnerBits", 0600, {kOwner, 1, {}}, R_OK | W_OK, true},
        // The owner's bits alone count for the owner, even when the group's
        // or the others' would allow it.
        RightsCase{"OwnerNotHelpedByOthers", 0066, {kOwner, kGroup, {}}, R_OK, false},
        RightsCase{"GroupByPrimaryGroup", 0660, {kStranger, kGroup, {}}, W_OK, true},
        RightsCase{"GroupBySupplementaryGroup", 0660, {kStranger, 1, {7, kGroup}}, W_OK, true},
        RightsCase{"GroupNotHelpedByOthers", 0606, {kStranger, kGroup, {}}, R_OK, false},
        RightsCase{"OutsiderRefusedAdminSocket", 0660, {kStranger, 1, {7}}, W_OK, false},
        RightsCase{"OutsiderByOthersBits", 0644, {kStranger, 1, {}}, R_OK, true},
        RightsCase{"ReadWithoutWrite", 0640, {kStranger, kGroup, {}}, R_OK | W_OK, false},
        RightsCase{"SearchNeedsExecute", 0750, {kStranger, 1, {}}, X_OK, false}),
    test::CaseName{});

// Real paths under a directory of the test's own: the account file and a
// real listening socket, owned by another uid and group.
class LaunchAccessPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another uid";
        // The test's directory is its owner's alone (0700); the paths below
        // it are what the cases decide.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        paths_.accountFile = dir_.file("state/account.json");
        paths_.helperSocket = dir_.file("run/helper.socket");
        test::makeDirectories(dir_.file("state"));
        test::makeDirectories(dir_.file("run"));
        test::writeFile(paths_.accountFile, "x");
        socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address;
        ASSERT_TRUE(unixSocketAddress(paths_.helperSocket, address));
        ASSERT_EQ(
            ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        own(paths_.accountFile, 0640);
        own(paths_.helperSocket, 0660);
    }
    void own(const std::string& path, mode_t mode) {
        ASSERT_EQ(::chown(path.c_str(), kOwner, kGroup), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }

    test::TempDir dir_;
    InstallationPaths paths_;
    UniqueFd socket_;
};

TEST_F(LaunchAccessPaths, AMemberOfTheGroupAndRootMayUseBoth) {
    EXPECT_EQ(launchAccessProblem(paths_, UserIdentity{kStranger, 1, {kGroup}}), std::nullopt);
    EXPECT_EQ(launchAccessProblem(paths_, UserIdentity{0, 0, {}}), std::nullopt);
}

TEST_F(LaunchAccessPaths, AnOutsiderHearsWhichPathRefusesThemAndWhatToDo) {
    const UserIdentity outsider{kStranger, 1, {}};
    const std::optional<std::string> account = launchAccessProblem(paths_, outsider);
    ASSERT_TRUE(account.has_value());
    EXPECT_NE(account->find("read the account file " + paths_.accountFile), std::string::npos)
        << *account;
    EXPECT_NE(account->find("Permission denied"), std::string::npos) << *account;
    EXPECT_NE(account->find(std::string("group ") + constants::kAdminGroup), std::string::npos)
        << *account;
    EXPECT_NE(account->find("log in again"), std::string::npos) << *account;
    // The refusing place is the file itself: its path is said once.
    EXPECT_EQ(account->find(paths_.accountFile), account->rfind(paths_.accountFile)) << *account;
    // The advice is the command to run, for a user without a name too.
    EXPECT_NE(account->find(std::string("sudo usermod -aG ") + constants::kAdminGroup + " USER"),
              std::string::npos)
        << *account;
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::optional<std::string> named =
        launchAccessProblem(paths_, UserIdentity{nobody->pw_uid, nobody->pw_gid, {}});
    ASSERT_TRUE(named.has_value());
    EXPECT_NE(named->find(std::string("sudo usermod -aG ") + constants::kAdminGroup + " nobody"),
              std::string::npos)
        << *named;

    // The file readable to all, the socket still the group's alone.
    own(paths_.accountFile, 0644);
    const std::optional<std::string> socket = launchAccessProblem(paths_, outsider);
    ASSERT_TRUE(socket.has_value());
    EXPECT_NE(socket->find(paths_.helperSocket), std::string::npos) << *socket;

    // A socket that anyone may connect to, in a directory only its owner
    // may search: the directory is named.
    own(paths_.helperSocket, 0666);
    own(dir_.file("run"), 0700);
    const std::optional<std::string> directory = launchAccessProblem(paths_, outsider);
    ASSERT_TRUE(directory.has_value());
    EXPECT_NE(directory->find("Permission denied at " + dir_.file("run") + ")"), std::string::npos)
        << *directory;
}

TEST_F(LaunchAccessPaths, NothingThereYetIsNoQuestionOfRights) {
    ::unlink(paths_.accountFile.c_str());
    ::unlink(paths_.helperSocket.c_str());
    EXPECT_EQ(launchAccessProblem(paths_, UserIdentity{kStranger, 1, {}}), std::nullopt);
}

}  // namespace
}  // namespace tallyra::app
