// The daemon's reading of the account file (loadCurrentAccountSetting): no
// defaults, nothing on failure, nothing logged.
#include <gtest/gtest.h>

#include "AccountFileCases.h"
#include "TallyraManager.h"
#include "TestSupport.h"

namespace tallyra::ferryd {
namespace {

TEST(AccountLoad, EveryKindOfAccountFile) {
    for (const auto& c : test::accountFileCases()) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const Installation inst = test::installationUnder(dir.path());
        c.write(inst.paths.accountFile);
        const std::string before = test::readFile(inst.paths.accountFile);

        test::LogCapture log;
        const auto got = TallyraManager(inst).loadCurrentAccountSetting();

        EXPECT_EQ(got, c.loaded);
        EXPECT_TRUE(log.system().empty());
        EXPECT_TRUE(log.diagnostic().empty());
        EXPECT_EQ(test::readFile(inst.paths.accountFile), before);
    }
}

// A pass over an account file that cannot be read says so in the system log,
// and no more: nothing of the file's text reaches either log.
TEST(AccountLoad, APassOverAnUnusableAccountFileLogsOnlyThatItFailed) {
    for (const auto& c : test::accountFileCases()) {
        if (c.loaded) continue;
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const Installation inst = test::installationUnder(dir.path());
        c.write(inst.paths.accountFile);
        test::writeFile(inst.paths.spoolDirectory + "r.json", R"({"printer_id":"Q"})");

        test::LogCapture log;
        TallyraManager(inst).uploadImage();

        EXPECT_EQ(log.system(), std::vector<std::string>{"Failed to load account settings."});
        EXPECT_TRUE(log.diagnostic().empty()) << log.diagnostic().front();
        EXPECT_TRUE(test::fileExists(inst.paths.spoolDirectory + "r.json"));
    }
}

}  // namespace
}  // namespace tallyra::ferryd
