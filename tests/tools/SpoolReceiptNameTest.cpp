// tallyra-spool-receipt names a receipt once: its spool file and its default
// receipt ID (the image's name at the cloud) share one random name, so that
// a receipt seen at the service leads back to the file it came from. Run as a
// process against this build's sandboxed spool directory.
#include <InstallationConstants.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "Json.h"
#include "Programs.h"

namespace tallyra {
namespace {

class SandboxSpoolReceiptName : public ::testing::Test {
  protected:
    void SetUp() override {
        test::removeTree(spoolRoot_);
        test::makeDirectories(spoolRoot_);
        test::writeFile(image_, test::readFile(test::sourcePath("tests/fixtures/receipt.png")));
    }
    void TearDown() override { test::removeTree(spoolRoot_); }

    // The receipt ID written in the spool file that one run printed.
    std::pair<std::string, std::string> spoolOnce() {
        const test::ProgramRun run = test::runProgram(
            test::buildPath("src/tools/tallyra-spool-receipt"), {"Till", image_}, out_);
        // 1: written, but no ferryd was there to be woken.
        EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.err;
        const std::string path = run.out.substr(0, run.out.find('\n'));
        const auto receipt = json::parse(test::readFile(path));
        if (!receipt || !receipt->contains("Till")) {
            ADD_FAILURE() << "no receipt for Till at " << path;
            return {};
        }
        return {path.substr(path.rfind('/') + 1), (*receipt)["Till"]["receipt_id"]};
    }

    const std::string spool_ = constants::kSpoolDirectory;
    const std::string spoolRoot_ = spool_.substr(0, spool_.size() - 1);
    test::TempDir out_;
    test::TempDir files_;
    const std::string image_ = files_.file("receipt.png");
};

TEST_F(SandboxSpoolReceiptName, FileAndDefaultReceiptIdShareOneRandomName) {
    const auto [file, receiptId] = spoolOnce();
    const std::regex name("receipt-[0-9]{8}T[0-9]{6}-[0-9a-f]{16}");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(file, parts, std::regex("(.*)\\.json"))) << file;
    const std::string base = parts[1];
    EXPECT_TRUE(std::regex_match(base, name)) << file;
    EXPECT_EQ(receiptId, base + ".png");

    // A second receipt gets a name of its own.
    const auto [secondFile, secondId] = spoolOnce();
    EXPECT_NE(secondFile, file);
    EXPECT_EQ(secondId, secondFile.substr(0, secondFile.size() - 5) + ".png");
}

}  // namespace
}  // namespace tallyra
