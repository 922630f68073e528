// The whole road of a save: writeParam to the real file-writing helper of
// this build (at the build's sandboxed socket), then both readers of the
// account file read the same records back from what the helper wrote.
#include <InstallationConstants.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "AccountFile.h"
#include "Programs.h"
#include "CipherManager.h"
#include "TallyraManager.h"
#include "TestSupport.h"

namespace tallyra {
namespace {

const std::string kAccount = constants::kAccountFile;

json::Value printerRecord(const std::string& user, bool upload, int qrCodeSize) {
    return json::Value{{"username", user},
                       {"password", "pw-" + user},
                       {"device_id", "D-" + user},
                       {"device_session", "ds-" + user},
                       {"device_name", "Counter " + user},
                       {"retailer_name", "Shop"},
                       {"retailer_session", "rs"},
                       {"retailer_key", "rk"},
                       {"retailer_id", "R1"},
                       {"upload", upload},
                       {"qr_code_size", qrCodeSize},
                       {"micro_receipt_setting", 1}};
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

    // A second save replaces the first one whole.
    for (const json::Value* dictionary : {&first, &second}) {
        ASSERT_TRUE(TallyraManager::writeParam(*dictionary, installation_));
        // The helper writes once the connection has ended, after writeParam returned.
        ASSERT_TRUE(test::waitFor([&] {
            const auto read = readAccountFile(kAccount, CipherManager::sharedManager());
            return read.outcome == AccountFileRead::kRead && read.dictionary == *dictionary;
        })) << helperLog();
    }

    // The daemon's reading: the dictionary as stored.
    const AccountFileRead read = readAccountFile(kAccount, CipherManager::sharedManager());
    ASSERT_EQ(read.outcome, AccountFileRead::kRead);
    EXPECT_EQ(read.dictionary, second);
    // The application's reading: every member is present, so no default changes anything.
    EXPECT_EQ(TallyraManager::settings(installation_), second);
}

}  // namespace
}  // namespace tallyra
