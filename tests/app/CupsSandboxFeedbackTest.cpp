// What the real window tells the user beyond its alerts: the busy line and
// the wait cursor while a registration or a save runs, the technical cause
// of a failed sign-in in the alert's details and the diagnostic log, and a
// launch where this user may not read or save the account.
#include <InstallationConstants.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <string>

#include "FlowTestSupport.h"
#include "GatedCloud.h"
#include "LoopbackServer.h"
#include "SilentHelper.h"

namespace tallyra::app {
namespace {

using namespace std::chrono_literals;
using test::kCounterQueue;

class CupsSandboxFeedback : public test::WindowFlowTest {
  protected:
    bool busyShown() {
        BusyFeedback* busy = vc().busyFeedback();
        return busy && busy->isVisible() && busy->indicator()->isVisible();
    }
    std::string busyLine() { return vc().busyFeedback()->activity().toStdString(); }
    bool waitCursor() { return ui().window().cursor().shape() == Qt::WaitCursor; }
    void expectIdle(const char* when) {
        SCOPED_TRACE(when);
        EXPECT_FALSE(vc().busyFeedback()->isVisible());
        EXPECT_EQ(busyLine(), "");
        EXPECT_NE(ui().window().cursor().shape(), Qt::WaitCursor) << "the wait cursor stayed";
    }
    bool logHas(const std::string& text) const {
        const std::vector<std::string> lines = log_.lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
};

TEST_F(CupsSandboxFeedback, ARegistrationShowsItsStepAndTheWaitCursorUntilItEnds) {
    test::GatedCloud cloud;
    useCloudOrigin(cloud.origin());
    launch();
    expectIdle("at launch");
    EXPECT_EQ(vc().busyFeedback()->accessibleName(), QStringLiteral("Activity"));
    cloud.close();
    pressRegister();
    ASSERT_TRUE(runUntil([&] { return cloud.countTo(test::kLoginPath) >= 1; }));
    runFor(50ms);
    EXPECT_TRUE(busyShown());
    EXPECT_EQ(busyLine(), "Signing in to Corvel Cloud Services\u2026");
    EXPECT_TRUE(waitCursor());
    // No override cursor: the alerts that come keep their own pointer.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    cloud.open();
    const std::vector<ShownAlert> shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].informativeText.toStdString().rfind("Device registration successful", 0),
              0u);
    expectIdle("after the confirmation");
}

TEST_F(CupsSandboxFeedback, ASettingsSaveShowsTheSavingLineWhileTheHelperHoldsIt) {
    launch();
    registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());
    stopHelper();
    test::SilentHelper silent(installation_.paths.helperSocket);
    ASSERT_TRUE(runUntil([&] { return vc().printDataUploadButton()->isEnabled(); }, 3s));
    answerNextAlert(0);
    click(vc().printDataUploadButton());
    ASSERT_TRUE(runUntil([&] { return silent.accepted() >= 1; }, 5s));
    EXPECT_TRUE(busyShown());
    EXPECT_EQ(busyLine(), "Saving the account file\u2026");
    EXPECT_TRUE(waitCursor());

    silent.release();
    const std::vector<ShownAlert> shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].messageText.toStdString(), "Unable to save the account file");
    expectIdle("after the failed save");
    EXPECT_TRUE(vc().unsavedChanges());
}

// A registration that fails below the alert's words. Where no answer came
// from the service (nothing listens, nothing is ever answered, the service's
// front says it is down) the alert says the service cannot be reached; an
// answer the flow cannot use stays the common alert. Either way the cause
// is in the details and the diagnostic log, without the error domain's name.
enum class Cloud { kNothingListens, kNeverAnswers, kAnswers };
struct CauseCase {
    const char* name;
    Cloud cloud;
    const char* failingPath;  // kAnswers: the call answered with `status`
    int status;
    bool offline;       // the offline alert, else the common one
    const char* cause;  // found in the details and in a log line
};
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxSignInCause : public CupsSandboxFeedback,
                               public ::testing::WithParamInterface<CauseCase> {
  protected:
    void TearDown() override {
        TallyraManager::setTotalTimeoutForTesting(std::nullopt);
        CupsSandboxFeedback::TearDown();
    }
};

TEST_P(CupsSandboxSignInCause, TheAlertSaysWhetherTheServiceAnsweredAndTheDetailsWhy) {
    const CauseCase& c = GetParam();
    std::optional<test::LoopbackServer> cloud;
    switch (c.cloud) {
        case Cloud::kNothingListens:
            useCloudOrigin("http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()));
            break;
        case Cloud::kNeverAnswers:
            cloud.emplace(test::LoopbackServer::Raw{});
            useCloudOrigin(cloud->start());
            // The real limit is half a minute.
            TallyraManager::setTotalTimeoutForTesting(1500ms);
            break;
        case Cloud::kAnswers:
            cloud.emplace();
            for (const char* path : {test::kLoginPath, test::kDevicesPath}) {
                const std::string good =
                    path == test::kLoginPath ? test::kGoodLogin : test::kGoodCreation;
                auto answer = [&c, path, good](const httplib::Request&, httplib::Response& res) {
                    const bool failing = std::string(path) == c.failingPath;
                    res.status = failing ? c.status : 200;
                    res.set_content(failing ? std::string("{}") : good, "application/json");
                };
                if (path == test::kLoginPath) {
                    cloud->routes().Get(path, answer);
                } else {
                    cloud->routes().Post(path, answer);
                }
            }
            useCloudOrigin(cloud->start());
            break;
    }
    launch();
    typeCredentials(test::kRetailerUser, test::kRetailerPassword);
    answerNextAlert(0);
    click(vc().registerButton());
    const std::vector<ShownAlert> shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    const Alert* expected = c.offline ? vc().internetOfflineAlert() : vc().commonAlert();
    EXPECT_EQ(shown[0].informativeText.toStdString(), expected->informativeText().toStdString());
    const std::string details = shown[0].detailedText.toStdString();
    EXPECT_NE(details.find(c.cause), std::string::npos) << details;
    EXPECT_EQ(details.find(kURLErrorDomain), std::string::npos) << details;
    EXPECT_TRUE(logHas(c.cause)) << testing::PrintToString(log_.lines());
    expectIdle("after the alert");
}

INSTANTIATE_TEST_SUITE_P(
    CupsSandbox, CupsSandboxSignInCause,
    ::testing::Values(CauseCase{"ServiceDown", Cloud::kNothingListens, "", 0, true,
                                "Could not connect to the server."},
                      CauseCase{"ServiceSilent", Cloud::kNeverAnswers, "", 0, true,
                                "The request timed out."},
                      CauseCase{"ServiceUnavailable", Cloud::kAnswers, test::kLoginPath, 503, true,
                                "HTTP status 503"},
                      CauseCase{"DeviceCreationUnavailable", Cloud::kAnswers, test::kDevicesPath,
                                500, true, "HTTP status 500"},
                      CauseCase{"SignInNotFound", Cloud::kAnswers, test::kLoginPath, 404, false,
                                "HTTP status 404"},
                      CauseCase{"DeviceCreationForbidden", Cloud::kAnswers, test::kDevicesPath, 403,
                                false, "HTTP status 403"}),
    test::CaseName{});

// A launch that found this user may not read or save the account: the
// window says so under the form and in the log, and Register stays off with
// the reason as its tooltip.
TEST_F(CupsSandboxFeedback, ARightsProblemAtLaunchIsShownAndKeepsRegisterOff) {
    const std::string problem =
        "You may not save the account file: the file-writing helper's socket refuses your user.";
    launchWith([&](ViewController::LaunchState& state) { state.accessProblem = problem; });
    ASSERT_NE(vc().accessNoticeLabel(), nullptr);
    EXPECT_TRUE(vc().accessNoticeLabel()->isVisible());
    EXPECT_EQ(vc().accessNoticeLabel()->text().toStdString(), problem);
    EXPECT_TRUE(logHas(problem));
    EXPECT_FALSE(vc().registerButton()->isEnabled());
    EXPECT_EQ(vc().registerButton()->toolTip().toStdString(), problem);
    // Enter in the form does not register either.
    typeCredentials(test::kRetailerUser, test::kRetailerPassword);
    QTest::keyClick(vc().passwordTextField(), Qt::Key_Return);
    runFor(200ms);
    EXPECT_TRUE(takeShownAlerts().empty());
    EXPECT_EQ(standin_->answered("GET", test::kLoginPath), 0u);

    // Without a problem the line stays hidden and Register is on.
    launch();
    EXPECT_FALSE(vc().accessNoticeLabel()->isVisible());
    EXPECT_TRUE(vc().registerButton()->isEnabled());
    EXPECT_TRUE(vc().registerButton()->toolTip().isEmpty());
}

// A user outside the printer administrators, for real: a child process as
// nobody saves through the real helper, which refuses it. The alert names
// the group and says to log in again; its details say "Permission denied".
TEST_F(CupsSandboxFeedback, AUserOutsideTheAdminGroupIsToldToJoinIt) {
    if (::geteuid() != 0) return test::skipOrFail("needs root to run a save as another user");
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        Error failure;
        const bool dropped =
            ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
        const bool saved =
            dropped && TallyraManager::writeParam(json::Value::object(), installation_, &failure);
        const std::string out = (dropped ? std::string() : std::string("not dropped")) +
                                (saved ? "saved" : "") + "\n" + std::to_string(failure.code) +
                                "\n" + failure.description;
        (void)!::write(channel[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(out.rfind('\n', 0), 0u) << out;
    const std::size_t codeEnd = out.find('\n', 1);
    ASSERT_NE(codeEnd, std::string::npos) << out;
    const Error failure{kSaveErrorDomain, std::stol(out.substr(1, codeEnd - 1)),
                        out.substr(codeEnd + 1)};

    const Alert alert = ViewController::saveFailedAlert(failure);
    const std::string text = alert.informativeText().toStdString();
    EXPECT_NE(text.find(std::string("members of group ") + constants::kAdminGroup),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("log in again"), std::string::npos) << text;
    EXPECT_NE(alert.detailedText().toStdString().find("Permission denied"), std::string::npos)
        << alert.detailedText().toStdString();
    EXPECT_EQ(savesMade(), 0u) << helper_->log();
}

}  // namespace
}  // namespace tallyra::app
