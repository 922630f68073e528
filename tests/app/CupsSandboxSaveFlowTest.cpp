// The saves of a registration and a re-login in the real window, and closing
// it while work is not done: the window stays live while a save waits for the
// helper, and closing it mid-attempt or after a failed save asks first (the
// kept record can be saved again from that question).
#include <InstallationConstants.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "FlowTestSupport.h"
#include "GatedCloud.h"
#include "SaveObstacles.h"
#include "SilentHelper.h"

namespace tallyra::app {
namespace {

using namespace std::chrono_literals;
using test::kCounterQueue;
using test::kKitchenQueue;
using test::SilentHelper;

class CupsSandboxSaveFlow : public test::WindowFlowTest {
  protected:
    // Closes the window as Ctrl+Q does.
    void quitFromTheMenu() { ui().quitAction()->trigger(); }
    bool attemptRunning() { return !vc().printerComboBox()->isEnabled(); }
};

// A settings change and then a registration, each save held by a stuck
// helper: the registration's save waits behind the other without holding the
// main thread, Ctrl+Q meanwhile asks (answered "Wait"), and the save's
// failure is shown when it ends.
TEST_F(CupsSandboxSaveFlow, TheWindowStaysLiveWhileARegistrationSaveWaits) {
    launch();
    registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());
    stopHelper();
    SilentHelper silent(installation_.paths.helperSocket);

    // The settings save goes out first; then the registration's.
    ASSERT_TRUE(runUntil([&] { return vc().printDataUploadButton()->isEnabled(); }, 3s));
    click(vc().printDataUploadButton());
    ASSERT_TRUE(runUntil([&] { return silent.accepted() >= 1; }, 5s));
    // Every alert to come is answered with its first button ("OK", "Wait").
    for (int i = 0; i < 5; ++i) answerNextAlert(0);
    selectQueue(kKitchenQueue);
    typeCredentials(test::kRetailerUser, test::kRetailerPassword);
    click(vc().registerButton());
    ASSERT_TRUE(attemptRunning());

    // The first timer turn that sees the registration's connection held at
    // the helper, with the attempt still running, closes the window.
    bool liveDuringTheSave = false;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (liveDuringTheSave || silent.accepted() < 2 || !attemptRunning()) return;
        liveDuringTheSave = true;
        quitFromTheMenu();
    });
    watcher.start(20);
    runUntil([&] { return liveDuringTheSave || !attemptRunning(); }, 30s);
    EXPECT_TRUE(liveDuringTheSave) << "no timer ran while the registration's save waited";

    silent.release();
    ASSERT_TRUE(runUntil([&] { return !attemptRunning(); }, 20s));
    runFor(300ms);
    const std::vector<ShownAlert> shown = takeShownAlerts();
    std::vector<std::string> titles;
    titles.reserve(shown.size());
    for (const ShownAlert& a : shown) titles.push_back(a.messageText.toStdString());
    ASSERT_GE(shown.size(), 2u);
    // The question came while the save waited, and the registration's own
    // outcome after it.
    const auto question = std::find_if(shown.begin(), shown.end(), [](const ShownAlert& a) {
        return a.buttons.contains(QStringLiteral("Quit Anyway"));
    });
    ASSERT_NE(question, shown.end()) << testing::PrintToString(titles);
    EXPECT_EQ(question->buttons.front(), QStringLiteral("Wait"));
    EXPECT_EQ(shown.back().messageText.toStdString(), "Unable to save the account file")
        << testing::PrintToString(titles);
    EXPECT_FALSE(AppDelegate::terminationRequested()) << "waiting quit the application";
    EXPECT_TRUE(ui().window().isVisible());
    // The record stays in the window for the next save.
    EXPECT_TRUE(vc().printerSettings().contains(kKitchenQueue));
    discardAlertAnswers();
}

// A registration whose save failed keeps its record only in the window:
// closing then asks, and "Retry Save" saves the record once the cause is
// gone and says so; the window stays, and closes afterwards without a word.
TEST_F(CupsSandboxSaveFlow, ClosingAfterAFailedSaveOffersToSaveAgain) {
    // Each alert is waited for a few seconds at most; a failure says what
    // was shown and what is on screen.
    auto alertsWithin = [&](std::size_t count) {
        const std::vector<ShownAlert> shown = waitForAlerts(count, 5s);
        std::vector<std::string> titles;
        for (const ShownAlert& a : shown) titles.push_back(a.messageText.toStdString());
        EXPECT_EQ(shown.size(), count) << "alerts shown: " << testing::PrintToString(titles)
                                       << "; on screen: " << test::describeScreen();
        return shown;
    };
    {
        test::SaveObstacleSite site(constants::kAccountFile,
                                    test::SaveObstacle::kDirectoryAtTheFile);
        launch();
        std::string error;
        ASSERT_TRUE(site.apply(&error)) << error;
        pressRegister();
        const std::vector<ShownAlert> failed = alertsWithin(1);
        ASSERT_EQ(failed.size(), 1u);
        ASSERT_EQ(failed[0].messageText.toStdString(), "Unable to save the account file");
        ASSERT_TRUE(runUntil([&] { return !attemptRunning(); }, 5s)) << test::describeScreen();
        test::removeTree(constants::kAccountFile);
    }

    // Cancel first: nothing happens, the window stays.
    answerNextAlert(2);
    ui().window().close();
    std::vector<ShownAlert> shown = alertsWithin(1);
    ASSERT_EQ(shown.size(), 1u) << "no question when closing after a failed save";
    EXPECT_EQ(shown[0].buttons,
              (QStringList{QStringLiteral("Retry Save"), QStringLiteral("Quit Anyway"),
                           QStringLiteral("Cancel")}));
    EXPECT_TRUE(ui().window().isVisible());
    EXPECT_FALSE(AppDelegate::terminationRequested());
    EXPECT_EQ(savesMade(), 0u);

    // Then Retry Save: the kept record goes to the account file.
    answerNextAlert(0);
    answerNextAlert(0);
    ui().window().close();
    shown = alertsWithin(2);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].buttons.front(), QStringLiteral("Retry Save"));
    EXPECT_EQ(shown[1].style, Alert::kInformationalStyle) << shown[1].messageText.toStdString();
    EXPECT_TRUE(waitForSaves(1, 5s)) << helper_->log();
    const std::optional<json::Value> file = accountFile();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ((*file)[kCounterQueue]["username"], test::kRetailerUser);
    EXPECT_TRUE(ui().window().isVisible());
    EXPECT_FALSE(AppDelegate::terminationRequested());

    // Nothing is left unsaved: closing quits without a question.
    ui().window().close();
    runFor(100ms);
    EXPECT_TRUE(takeShownAlerts().empty());
    EXPECT_TRUE(AppDelegate::terminationRequested());
}

// Closing while a registration waits for the cloud asks first: "Wait" lets
// it finish (the device is stored and confirmed, the window stays), "Quit
// Anyway" ends the application.
struct CloseCase {
    const char* name;
    int answer;  // 0 "Wait", 1 "Quit Anyway"
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxCloseMidAttempt : public CupsSandboxSaveFlow,
                                   public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CupsSandboxCloseMidAttempt, AsksBeforeTheAttemptIsLost) {
    const CloseCase& c = GetParam();
    test::GatedCloud cloud;
    useCloudOrigin(cloud.origin());
    launch();
    cloud.close();
    typeCredentials(test::kRetailerUser, test::kRetailerPassword);
    click(vc().registerButton());
    ASSERT_TRUE(runUntil([&] { return cloud.countTo(test::kLoginPath) >= 1; }));

    answerNextAlert(c.answer);
    quitFromTheMenu();
    std::vector<ShownAlert> shown = waitForAlerts(1, 2s);
    ASSERT_EQ(shown.size(), 1u) << "no question before quitting mid-attempt";
    EXPECT_EQ(shown[0].buttons,
              (QStringList{QStringLiteral("Wait"), QStringLiteral("Quit Anyway")}));
    EXPECT_EQ(AppDelegate::terminationRequested(), c.answer == 1);
    if (c.answer == 1) return;

    EXPECT_TRUE(attemptRunning());
    answerNextAlert(0);
    cloud.open();
    shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].informativeText.toStdString().rfind("Device registration successful", 0),
              0u);
    EXPECT_TRUE(waitForSaves(1)) << helper_->log();
    EXPECT_TRUE(ui().window().isVisible());
    EXPECT_FALSE(AppDelegate::terminationRequested());
}

INSTANTIATE_TEST_SUITE_P(CupsSandbox, CupsSandboxCloseMidAttempt,
                         ::testing::Values(CloseCase{"Wait", 0}, CloseCase{"QuitAnyway", 1}),
                         test::CaseName{});

}  // namespace
}  // namespace tallyra::app
