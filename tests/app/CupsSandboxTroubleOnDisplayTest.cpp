// The window in trouble on a real X display, worked with real clicks and key
// presses: a service that cannot be reached, a cloud device the service no
// longer knows, a printer taken out, and a registration whose save failed.
// Each case ends in a way out that the window itself offers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "DisplayTestSupport.h"
#include "InstallationConstants.h"
#include "LoopbackServer.h"
#include "Notify.h"
#include "QueueProducer.h"
#include "TallyraManager.h"

namespace tallyra::app {
namespace {

using namespace std::chrono_literals;
using test::kCounterQueue;
using test::kRetailerPassword;
using test::kRetailerUser;

// ---- in the child: the window on the display ---------------------------------

class CupsSandboxTroubleOnDisplay : public test::OnDisplayFlowTest {
  protected:
    void TearDown() override {
        TallyraManager::setTotalTimeoutForTesting(std::nullopt);
        // The sandbox's configuration as every test expects it (a case may
        // have pointed ferryd at its service).
        test::writeConfigurationFile(constants::kConfigFile, test::testConfiguration());
        OnDisplayFlowTest::TearDown();
    }

    // Types the stand-in's retailer into the form with the keyboard, after a
    // click into the user name field.
    void typeTheRetailer() {
        clickOn(vc().usernameTextField());
        ASSERT_TRUE(runUntil([&] { return vc().usernameTextField()->hasFocus(); }, 3s))
            << "the click did not put the focus into the user name field";
        type(kRetailerUser);
        press("Tab");
        type(kRetailerPassword);
        ASSERT_TRUE(
            runUntil([&] { return vc().passwordTextField()->text() == kRetailerPassword; }, 5s))
            << "the password field holds \"" << vc().passwordTextField()->text().toStdString()
            << "\"";
    }

    // The stand-in starts again at the same address: it knows the retailer,
    // but none of the devices made so far.
    void restartTheService() {
        const std::string origin = standin_->origin();
        const std::string address = origin.substr(origin.find("//") + 2);
        standin_.reset();
        standin_.emplace(dir_, std::vector<std::string>{
                                   "--listen", address, "--inbox", dir_.file("inbox"), "--retailer",
                                   std::string(kRetailerUser) + ":" + kRetailerPassword + ":" +
                                       test::kRetailerName});
        ASSERT_EQ(standin_->origin(), origin) << standin_->log();
    }

    // Whether the queue's rendered jobs are captured, as the scheduler has it.
    static std::optional<bool> captureOn(const std::string& queue) {
        const producer::QueueListing listing = producer::QueueProducer::queueStates();
        for (const producer::QueueState& state : listing.queues) {
            if (state.name == queue) return state.producer == producer::QueueState::kOn;
        }
        return std::nullopt;
    }

    // Runs the window until the helper has made `count` saves in all.
    bool savedAtLeast(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        return runUntil([&] { return savesMade() >= count; }, timeout);
    }

    std::string shownTexts(const std::vector<ShownAlert>& shown) {
        std::string texts;
        for (const ShownAlert& a : shown) {
            texts +=
                "[" + a.messageText.toStdString() + ": " + a.informativeText.toStdString() + "]";
        }
        return texts;
    }
};

// Nothing listens at the service's address, and then something accepts the
// connection and never answers: the offline alert, whose details keep the
// cause.
struct UnreachableCase {
    const char* name;
    bool accepts;
    const char* cause;
};

TEST_F(CupsSandboxTroubleOnDisplay, DISABLED_AServiceThatCannotBeReachedIsSaidToBeDown) {
    const UnreachableCase cases[] = {{"nothing listens", false, "Could not connect to the server."},
                                     {"never answers", true, "The request timed out."}};
    std::optional<test::LoopbackServer> silent;
    for (const UnreachableCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepts) {
            silent.emplace(test::LoopbackServer::Raw{});
            useCloudOrigin(silent->start());
            TallyraManager::setTotalTimeoutForTesting(1500ms);
        } else {
            useCloudOrigin("http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()));
        }
        launchFocused();
        typeTheRetailer();
        answerNextAlert(0);
        press("Return");
        const std::vector<ShownAlert> shown = waitForAlerts(1, 10s);
        ASSERT_EQ(shown.size(), 1u) << shownTexts(shown);
        EXPECT_EQ(shown[0].informativeText.toStdString(),
                  vc().internetOfflineAlert()->informativeText().toStdString());
        EXPECT_NE(shown[0].detailedText.toStdString().find(c.cause), std::string::npos)
            << shown[0].detailedText.toStdString();
        EXPECT_FALSE(accountFile() && accountFile()->contains(kCounterQueue));
    }
}

// The service forgets every device (the stand-in starts again at the same
// address): Sign In Again signs in, the service refuses the stored device,
// and Register Again gives the queue a new one with its settings kept.
TEST_F(CupsSandboxTroubleOnDisplay, DISABLED_RegisterAgainGivesTheQueueANewDevice) {
    launchFocused();
    const json::Value registered = registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());
    // Settings other than a new registration's, chosen in the window.
    test::chooseItem(vc().qrCodePrintSizeButton(), 2);
    ASSERT_TRUE(savedAtLeast(2));
    test::chooseItem(vc().microReceiptSettingButton(), 1);
    ASSERT_TRUE(savedAtLeast(3));
    ASSERT_TRUE(runUntil([&] { return vc().reloadButton()->isEnabled(); }, 5s));

    restartTheService();
    ASSERT_FALSE(HasFailure());

    answerNextAlert(0);  // Register Again
    answerNextAlert(0);  // the confirmation
    clickOn(vc().reloadButton());
    const std::vector<ShownAlert> shown = waitForAlerts(2, 15s);
    ASSERT_EQ(shown.size(), 2u) << shownTexts(shown);
    EXPECT_EQ(shown[0].messageText.toStdString(),
              "The service refused this printer's cloud device");
    EXPECT_NE(shown[0].informativeText.indexOf(QStringLiteral("Front Counter")), -1)
        << shown[0].informativeText.toStdString();
    EXPECT_NE(shown[0].detailedText.toStdString().find("error code 404"), std::string::npos)
        << shown[0].detailedText.toStdString();
    EXPECT_EQ(shown[0].buttons.value(0).toStdString(), "Register Again");

    ASSERT_TRUE(savedAtLeast(4));
    const std::optional<json::Value> file = accountFile();
    ASSERT_TRUE(file && file->contains(kCounterQueue));
    const json::Value& record = (*file)[kCounterQueue];
    EXPECT_NE(record["device_id"], registered["device_id"]);
    EXPECT_EQ(shown[1].informativeText.toStdString(),
              test::confirmationText(test::kRetailerName, record["device_id"].get<std::string>()));
    EXPECT_EQ(record["username"], kRetailerUser);
    EXPECT_EQ(record["upload"], 1);
    EXPECT_EQ(record["qr_code_size"], 5);
    EXPECT_EQ(record["micro_receipt_setting"], 1);
    EXPECT_EQ(record.size(), registered.size());
    // The new device is one the service knows: a second Sign In Again goes
    // through without a question.
    clickOn(vc().reloadButton());
    ASSERT_TRUE(savedAtLeast(5)) << shownTexts(takeShownAlerts());
    EXPECT_TRUE(takeShownAlerts().empty());
}

// Printer > Register Again from the keyboard, for a queue whose device is
// fine: after its question, a new device, the settings kept.
TEST_F(CupsSandboxTroubleOnDisplay, DISABLED_RegisterAgainFromTheMenu) {
    launchFocused();
    const json::Value registered = registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());
    test::chooseItem(vc().qrCodePrintSizeButton(), 0);
    ASSERT_TRUE(savedAtLeast(2));
    ASSERT_TRUE(runUntil([&] { return vc().registerAgainAction()->isEnabled(); }, 5s))
        << "Register Again is off for a registered queue";

    answerNextAlert(0);  // Register Again
    answerNextAlert(0);  // the confirmation
    press("alt+n");
    press("a");
    const std::vector<ShownAlert> shown = waitForAlerts(2, 10s);
    ASSERT_EQ(shown.size(), 2u) << shownTexts(shown);
    EXPECT_EQ(shown[0].messageText.toStdString(), "Register \"Front Counter\" again?");
    ASSERT_TRUE(savedAtLeast(3));
    const std::optional<json::Value> file = accountFile();
    ASSERT_TRUE(file && file->contains(kCounterQueue));
    const json::Value& record = (*file)[kCounterQueue];
    EXPECT_NE(record["device_id"], registered["device_id"]);
    EXPECT_EQ(shown[1].informativeText.toStdString(),
              test::confirmationText(test::kRetailerName, record["device_id"].get<std::string>()));
    EXPECT_EQ(record["qr_code_size"], 3);
    EXPECT_EQ(record["micro_receipt_setting"], registered["micro_receipt_setting"]);
    EXPECT_EQ(record["upload"], registered["upload"]);
}

// Counter's device is one the service no longer knows, so its waiting
// receipt fails at every pass. Forget This Printer, chosen from the menu with
// the keyboard, removes its record, switches its capture off and sets its
// receipt aside; the next pass of the real ferryd uploads Kitchen's receipt.
TEST_F(CupsSandboxTroubleOnDisplay, DISABLED_ForgetThisPrinterSetsItsReceiptsAside) {
    launchFocused();
    registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());
    restartTheService();
    registerQueue(test::kKitchenQueue);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(runUntil([&] { return captureOn(kCounterQueue) == true; }, 10s))
        << "the registration did not switch capture on";
    selectQueue(kCounterQueue);

    // A waiting receipt of each queue, and a ferryd that uploads to the
    // service at its next pass.
    const std::string spool = installation_.paths.spoolDirectory;
    // Only these two: nothing another test left behind.
    test::removeTree(spool);
    test::makeDirectories(spool);
    test::writeFile(spool + "counter-1.json",
                    R"({"Counter":{"content":"iVBORw0KGgo=","receipt_id":"counter-1"}})");
    test::writeFile(spool + "kitchen-1.json",
                    R"({"Kitchen":{"content":"iVBORw0KGgo=","receipt_id":"kitchen-1"}})");
    Configuration config = test::testConfiguration();
    config.deviceApiOrigin = standin_->origin();
    test::writeConfigurationFile(constants::kConfigFile, config);
    test::ChildProcess ferryd({test::buildPath("src/ferryd/ferryd/ferryd")},
                              {.stderrPath = dir_.file("ferryd.err")});
    // ferryd waits for its notification once its socket is there.
    ASSERT_TRUE(runUntil(
        [&] {
            return test::fileExists(notifySocketPath(installation_.paths.notifyDirectory,
                                                     installation_.paths.notificationName));
        },
        10s))
        << "ferryd did not start: " << test::readFile(dir_.file("ferryd.err"));

    answerNextAlert(0);  // Forget
    press("alt+n");
    press("f");
    const std::vector<ShownAlert> shown = waitForAlerts(1, 10s);
    ASSERT_EQ(shown.size(), 1u) << shownTexts(shown);
    EXPECT_EQ(shown[0].messageText.toStdString(), "Forget \"Front Counter\"?");
    EXPECT_EQ(shown[0].buttons.value(0).toStdString(), "Forget");
    ASSERT_TRUE(
        runUntil([&] { return !(accountFile() && accountFile()->contains(kCounterQueue)); }, 10s))
        << "the record is still in the account file";
    EXPECT_TRUE(accountFile()->contains(test::kKitchenQueue));
    EXPECT_TRUE(runUntil([&] { return vc().registerButton()->isEnabled(); }, 3s))
        << "the window does not show Counter as unregistered";
    EXPECT_EQ(captureOn(kCounterQueue), std::optional<bool>(false));
    EXPECT_TRUE(test::fileExists(spool + "set-aside/counter-1.json"));
    EXPECT_FALSE(test::fileExists(spool + "counter-1.json"));

    EXPECT_TRUE(runUntil([&] { return !test::fileExists(spool + "kitchen-1.json"); }, 15s))
        << "Kitchen's receipt still waits: " << test::readFile(dir_.file("ferryd.err"));
    EXPECT_TRUE(test::fileExists(spool + "set-aside/counter-1.json"));
    EXPECT_EQ(standin_->answered("POST", "/Service1.svc/UploadPngFile001"), 1u)
        << test::readFile(dir_.file("ferryd.err"));
    test::removeTree(spool);
    test::makeDirectories(spool);
}

// With the helper down, Forget This Printer cannot save: the window says so,
// and the record stays in the window and in the account file, with the
// queue's capture switched on again.
TEST_F(CupsSandboxTroubleOnDisplay, DISABLED_AForgetThatCannotBeSavedKeepsThePrinter) {
    launchFocused();
    registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(runUntil([&] { return captureOn(kCounterQueue) == true; }, 10s))
        << "the registration did not switch capture on";
    selectQueue(kCounterQueue);
    const json::Value registered = vc().printerSettings()[kCounterQueue];
    stopHelper();

    answerNextAlert(0);  // Forget
    answerNextAlert(0);  // OK to the failure
    press("alt+n");
    press("f");
    const std::vector<ShownAlert> shown = waitForAlerts(2, 15s);
    ASSERT_EQ(shown.size(), 2u) << shownTexts(shown);
    EXPECT_EQ(shown[1].messageText.toStdString(), "\"Front Counter\" is not forgotten")
        << shownTexts(shown);
    EXPECT_TRUE(runUntil([&] { return !vc().registerButton()->isEnabled(); }, 3s))
        << "the window no longer shows Counter as registered";
    EXPECT_EQ(vc().printerSettings()[kCounterQueue], registered);
    const std::optional<json::Value> file = accountFile();
    ASSERT_TRUE(file && file->contains(kCounterQueue));
    EXPECT_EQ((*file)[kCounterQueue], registered);
    EXPECT_TRUE(runUntil([&] { return captureOn(kCounterQueue) == true; }, 10s))
        << "the queue's capture stayed off";
}

// With the helper down the registration's save fails: the window says "Not
// saved" in place, and Retry, once the helper is back, stores the record
// and switches the queue's capture on.
TEST_F(CupsSandboxTroubleOnDisplay, DISABLED_AFailedRegistrationSaveIsShownAndRetried) {
    ASSERT_EQ(captureOn(kCounterQueue), std::optional<bool>(false));
    stopHelper();
    launchFocused();
    typeTheRetailer();
    answerNextAlert(0);
    press("Return");
    const std::vector<ShownAlert> shown = waitForAlerts(1, 15s);
    ASSERT_EQ(shown.size(), 1u) << shownTexts(shown);
    EXPECT_EQ(shown[0].messageText.toStdString(), "Unable to save the account file");

    ASSERT_NE(vc().saveStateLabel(), nullptr);
    EXPECT_TRUE(runUntil([&] { return vc().saveStateLabel()->isVisible(); }, 3s))
        << "no \"Not saved\" line for the unsaved record";
    EXPECT_EQ(vc().saveStateLabel()->text().toStdString(), "Not saved");
    EXPECT_TRUE(vc().retrySaveButton()->isVisible());
    EXPECT_FALSE(accountFile() && accountFile()->contains(kCounterQueue));
    EXPECT_EQ(captureOn(kCounterQueue), std::optional<bool>(false));

    helper_.emplace();
    ASSERT_TRUE(helper_->waitUntilListening()) << helper_->log();
    ASSERT_TRUE(vc().retrySaveButton()->isEnabled());
    clickOn(vc().retrySaveButton());
    ASSERT_TRUE(savedAtLeast(1, 10s)) << shownTexts(takeShownAlerts()) << helper_->log();
    const std::optional<json::Value> file = accountFile();
    ASSERT_TRUE(file && file->contains(kCounterQueue));
    EXPECT_EQ((*file)[kCounterQueue], vc().printerSettings()[kCounterQueue]);
    EXPECT_TRUE(runUntil([&] { return !vc().saveStateLabel()->isVisible(); }, 3s))
        << "\"Not saved\" stayed after the retried save";
    EXPECT_TRUE(runUntil([&] { return captureOn(kCounterQueue) == true; }, 10s))
        << "the retried save did not switch capture on";
    EXPECT_TRUE(takeShownAlerts().empty());
}

// ---- in the parent: one child per case -----------------------------------------

class CupsSandboxTroubleOnDisplayRun : public ::testing::TestWithParam<const char*> {};

TEST_P(CupsSandboxTroubleOnDisplayRun, RunsWithRealInput) {
    test::runOnDisplay(std::string("CupsSandboxTroubleOnDisplay.DISABLED_") + GetParam());
}

// The prefix keeps the cases under the scheduler's and the sandbox's lock.
INSTANTIATE_TEST_SUITE_P(CupsSandbox, CupsSandboxTroubleOnDisplayRun,
                         ::testing::Values("AServiceThatCannotBeReachedIsSaidToBeDown",
                                           "RegisterAgainGivesTheQueueANewDevice",
                                           "RegisterAgainFromTheMenu",
                                           "ForgetThisPrinterSetsItsReceiptsAside",
                                           "AForgetThatCannotBeSavedKeepsThePrinter",
                                           "AFailedRegistrationSaveIsShownAndRetried"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tallyra::app
