// The daemon's reading of the account file (loadCurrentAccountSetting): no
// defaults, nothing on failure, nothing logged.
#include <gtest/gtest.h>

#include "AccountFileCases.h"
#include "TallyraManager.h"
#include "TestSupport.h"

namespace tallyra {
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

        EXPECT_EQ(got.has_value(), c.loaded.has_value());
        if (got && c.loaded) {
            EXPECT_EQ(*got, *c.loaded) << got->dump();
        }
        EXPECT_TRUE(log.system().empty());
        EXPECT_TRUE(log.diagnostic().empty());
        EXPECT_EQ(test::readFile(inst.paths.accountFile), before);
    }
}

}  // namespace
}  // namespace tallyra
