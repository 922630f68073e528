// The application's reading of the account file (TallyraManager::settings).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "AccountFileCases.h"
#include "DiagnosticLog.h"
#include "TallyraManager.h"
#include "TestSupport.h"

namespace tallyra::app {
namespace {

// The cases come from a shared table that holds both the expected value and the expected log line.
// Each one gets its own TempDir, so no case sees the file of the one before.
TEST(AccountSettings, EveryKindOfAccountFile) {
    for (const auto& c : test::accountFileCases()) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const Installation inst = test::installationUnder(dir.path());
        c.write(inst.paths.accountFile);
        const std::string before = test::readFile(inst.paths.accountFile);
        struct stat st1 {};
        // A case need not leave a file behind; whether stat finds one is kept and must be the same
        // after the call.
        const bool existed = ::stat(inst.paths.accountFile.c_str(), &st1) == 0;

        // Started only after the case has written its file, so that the lines compared below come
        // from settings() alone.
        test::LogCapture log;
        const json::Value got = TallyraManager::settings(inst);
        const std::vector<std::string> lines = log.lines();

        EXPECT_EQ(got, c.settings) << got.dump();
        if (!c.settingsLog.empty()) {
            EXPECT_EQ(lines, std::vector<std::string>{c.settingsLog});
        } else {
            // gtest evaluates the streamed text only when the check fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
        EXPECT_TRUE(log.system().empty()) << log.system().front();
        // Reading never rewrites the file.
        EXPECT_EQ(test::readFile(inst.paths.accountFile), before);
        struct stat st2 {};
        EXPECT_EQ(::stat(inst.paths.accountFile.c_str(), &st2) == 0, existed);
        if (existed) {
            // Equal bytes would not show a rewrite with the same content; the modification time,
            // down to the nanosecond, does.
            EXPECT_EQ(st1.st_mtim.tv_sec, st2.st_mtim.tv_sec);
            EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);
        }
    }
}

}  // namespace
}  // namespace tallyra::app
