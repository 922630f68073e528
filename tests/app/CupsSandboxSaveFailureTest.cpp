// A registration from the real window whose save the real helper cannot make
// (the account file's place is taken, the disk is full): the window shows
// the save failure with its cause, never the confirmation, and keeps the
// record for the next save.
#include <InstallationConstants.h>
#include <gtest/gtest.h>

#include <QPushButton>
#include <string>

#include "FlowTestSupport.h"
#include "SaveObstacles.h"

namespace tallyra::app {
namespace {

using test::kRetailerPassword;
using test::kRetailerUser;

struct FailedSaveCase {
    const char* name;
    test::SaveObstacle obstacle;
    const char* cause;  // part of the alert's text
};
void PrintTo(const FailedSaveCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxRegistrationFailedSave : public test::WindowFlowTest,
                                          public ::testing::WithParamInterface<FailedSaveCase> {};

TEST_P(CupsSandboxRegistrationFailedSave, ShowsTheSaveFailureInsteadOfTheConfirmation) {
    const FailedSaveCase& c = GetParam();
    test::SaveObstacleSite site(constants::kAccountFile, c.obstacle);
    std::string whyNot;
    if (!site.prepare(&whyNot)) return test::skipOrFail(whyNot);
    launch();
    std::string error;
    ASSERT_TRUE(site.apply(&error)) << error;
    const std::string queue = vc().selectedPrinterID();
    pressRegister();

    const std::vector<ShownAlert> shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].messageText.toStdString(), "Unable to save the account file");
    const std::string text = shown[0].informativeText.toStdString();
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_NE(text.find(constants::kAccountFile), std::string::npos) << text;
    EXPECT_EQ(text.find("Device registration successful"), std::string::npos) << text;
    EXPECT_EQ(text.find("members of group"), std::string::npos) << text;
    EXPECT_EQ(shown[0].style, Alert::kWarningStyle);
    runFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(takeShownAlerts().empty()) << "a confirmation followed";
    EXPECT_EQ(savesMade(), 0u) << helper_->log();
    EXPECT_TRUE(helper_->logHas("the save from uid 0 failed")) << helper_->log();

    // The record stays in the window, so the next successful save writes it.
    const json::Value settings = vc().printerSettings();
    ASSERT_TRUE(settings.contains(queue));
    EXPECT_EQ(settings[queue]["username"], kRetailerUser);
    EXPECT_TRUE(vc().reloadButton()->isVisible());
}

INSTANTIATE_TEST_SUITE_P(CupsSandbox, CupsSandboxRegistrationFailedSave,
                         ::testing::Values(FailedSaveCase{"DirectoryAtTheFilesPath",
                                                          test::SaveObstacle::kDirectoryAtTheFile,
                                                          "(a directory) lies at its path"},
                                           FailedSaveCase{"FullDisk", test::SaveObstacle::kFullDisk,
                                                          "No space left on device"}),
                         test::CaseName{});

}  // namespace
}  // namespace tallyra::app
