#include "FlowTestSupport.h"

#include <InstallationConstants.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

#include "AccountFile.h"
#include "AppDelegate.h"
#include "CipherManager.h"
#include "PrinterManager.h"

namespace tallyra::test {

namespace {

const std::string kAccount = constants::kAccountFile;

// Removes the whole directory that holds the account file, not the file alone. The result of
// unlink is ignored, so a socket that does not exist is no error.
void clearSandbox() {
    removeTree(kAccount.substr(0, kAccount.rfind('/')));
    ::unlink(constants::kHelperSocket);
}

}  // namespace

std::string confirmationText(const std::string& retailer, const std::string& deviceId) {
    return "Device registration successful\n\nRetailer : " + retailer + "\nDeviceID : " + deviceId;
}

std::optional<CommandResult> runInNetworkNamespace(const std::string& filter) {
    if (runCommand({"unshare", "-n", "true"}).status != 0) return std::nullopt;
    char self[PATH_MAX] = {0};
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return std::nullopt;
    TempDir dir;
    const std::string cupsd = sourcePath("scripts/private-cupsd");
    // Loopback starts down in a new namespace, so it is raised before the scheduler starts. Exit
    // codes 3 and 4 tell those two setup steps apart from the test's own result, which is kept in
    // status so that stopping the scheduler does not replace it.
    const std::string script =
        "ip link set lo up || exit 3\n'" + cupsd + "' start '" + dir.file("cupsd") +
        "' --address-file '" + dir.file("cupsd.address") +
        "' --watch-parent >/dev/null || exit 4\n"
        "TALLYRA_TEST_NETNS_CHILD=1 TALLYRA_TEST_CUPS_ADDRESS_FILE='" +
        dir.file("cupsd.address") + "' '" + self +
        "' --gtest_also_run_disabled_tests --gtest_filter=" + filter + "\nstatus=$?\n'" + cupsd +
        "' stop '" + dir.file("cupsd") + "'\nexit $status\n";
    return runCommand({"unshare", "-n", "sh", "-c", script});
}

// A zero exit status is not enough: googletest also exits with zero when the filter matches
// nothing or the test skips itself.
void expectTheChildTestPassed(const CommandResult& child) {
    EXPECT_EQ(child.status, 0) << child.output << child.errors;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
    EXPECT_EQ(child.output.find("SKIPPED"), std::string::npos) << child.output;
}

void WindowFlowTest::SetUp() {
    ASSERT_TRUE(cups_.connect());
    ASSERT_TRUE(cups_.addQueue(kCounterQueue, kFixtureMakeAndModel, std::string("Front Counter")));
    ASSERT_TRUE(cups_.addQueue(kKitchenQueue, "Corvel", std::string("Kitchen Printer")));
    ASSERT_TRUE(cups_.addQueue("Office", "Generic Text", std::string("Office Laser")));

    // Must come before the helper starts, because it deletes the socket path as well as old
    // account data.
    clearSandbox();
    helper_.emplace();
    ASSERT_TRUE(helper_->waitUntilListening()) << helper_->log();

    standin_.emplace(dir_, std::vector<std::string>{"--inbox", dir_.file("inbox"), "--retailer",
                                                    std::string(kRetailerUser) + ":" +
                                                        kRetailerPassword + ":" + kRetailerName});
    ASSERT_FALSE(standin_->origin().empty()) << standin_->log();

    installation_ = sandboxInstallation();
    installation_.config.cloudApiOrigin = standin_->origin();

    queue_ = std::make_unique<app::QtMainQueue>();
    previousQueue_ = setMainQueue(queue_.get());
}

void WindowFlowTest::TearDown() {
    // The window goes first, while the queue it is bound to still exists.
    ui_.reset();
    // Saves and pauses still running may post; from now on that goes nowhere.
    shutDownMainQueue();
    queue_.reset();
    EXPECT_EQ(app::discardAlertAnswers(), 0) << "a prepared answer was not used";
    // Drops alerts no test collected, so the next test's waitForAlerts does not count them.
    app::takeShownAlerts();
    app::AppDelegate::resetTerminationRequest();
    standin_.reset();
    helper_.reset();
    clearSandbox();
}

app::MainInterface& WindowFlowTest::launch() { return launchWith({}); }

app::MainInterface& WindowFlowTest::launchWith(
    const std::function<void(app::ViewController::LaunchState&)>& adjust) {
    ui_ = std::make_unique<app::MainInterface>(installation_);
    app::ViewController::LaunchState state = app::ViewController::readLaunchState(installation_);
    if (adjust) adjust(state);
    ui_->viewController().awakeFromNib(std::move(state));
    ui_->window().show();
    ui_->window().activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&ui_->window()));
    // A snapshot taken at launch; selectQueue looks up its positions here.
    printerIDs_ = ui_->viewController().printerIDs();
    return *ui_;
}

// The position in the launch snapshot serves as the combo box index: with Counter and Kitchen
// listed in that order, Kitchen gives 1. The last assertion catches a combo box ordered
// differently.
void WindowFlowTest::selectQueue(const std::string& printerID) {
    const auto it = std::find(printerIDs_.begin(), printerIDs_.end(), printerID);
    ASSERT_NE(it, printerIDs_.end()) << printerID << " is not listed";
    chooseItem(vc().printerComboBox(), static_cast<int>(it - printerIDs_.begin()));
    ASSERT_EQ(vc().selectedPrinterID(), printerID);
}

// Nothing is cleared first, so text already in a field is not removed by a second call.
void WindowFlowTest::typeCredentials(const std::string& user, const std::string& password) {
    QTest::keyClicks(vc().usernameTextField(), QString::fromStdString(user));
    QLineEdit* field = vc().passwordTextField()->isHidden() ? vc().insecurePasswordTextField()
                                                            : vc().passwordTextField();
    QTest::keyClicks(field, QString::fromStdString(password));
}

void WindowFlowTest::click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

void WindowFlowTest::pressRegister(const std::string& user, const std::string& password) {
    typeCredentials(user, password);
    // Prepared before the click, since the alert may appear while the click is handled. An answer
    // left unused fails the test in TearDown.
    app::answerNextAlert(0);
    click(vc().registerButton());
}

bool WindowFlowTest::runUntil(const std::function<bool()>& predicate,
                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate is tested before the deadline, so it runs at least once even with a zero
    // timeout, and once more after the final wait.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QTest::qWait(10);
    }
    return true;
}

void WindowFlowTest::runFor(std::chrono::milliseconds duration) {
    QTest::qWait(static_cast<int>(duration.count()));
}

std::vector<app::ShownAlert> WindowFlowTest::waitForAlerts(std::size_t count,
                                                           std::chrono::milliseconds timeout) {
    std::vector<app::ShownAlert> shown;
    // Each poll takes the alerts shown so far and adds them to the list. On timeout the list is
    // shorter than count; it is longer if several alerts arrive together.
    runUntil(
        [&] {
            for (app::ShownAlert& a : app::takeShownAlerts()) shown.push_back(std::move(a));
            return shown.size() >= count;
        },
        timeout);
    return shown;
}

json::Value WindowFlowTest::registerQueue(const std::string& printerID) {
    selectQueue(printerID);
    // Counted before the click so that only a new save satisfies the wait below: after 2 earlier
    // saves it waits for 3.
    const std::size_t saves = savesMade();
    typeCredentials(kRetailerUser, kRetailerPassword);
    app::answerNextAlert(0);
    click(vc().registerButton());
    const std::vector<app::ShownAlert> shown = waitForAlerts(1);
    if (shown.size() != 1) {
        ADD_FAILURE() << shown.size()
                      << " alerts after Register Device, not the confirmation alone";
        return json::Value::object();
    }
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(shown[0].informativeText.toStdString().rfind("Device registration successful", 0), 0u)
        << shown[0].informativeText.toStdString();
    EXPECT_TRUE(waitForSaves(saves + 1)) << helper_->log();
    const std::optional<json::Value> file = accountFile();
    if (!file || !file->contains(printerID)) {
        ADD_FAILURE() << "no record for " << printerID << " in the account file";
        return json::Value::object();
    }
    return (*file)[printerID];
}

// Reading also registers each session and key found as forbidden in logs, so a later leak of them
// can be noticed.
std::optional<json::Value> WindowFlowTest::accountFile() const {
    const AccountFileRead read = readAccountFile(kAccount, CipherManager::sharedManager());
    if (read.outcome != AccountFileRead::kRead) return std::nullopt;
    // The service's sessions and keys are secrets as much as the password.
    for (const auto& [queue, record] : read.dictionary.items()) {
        for (const char* key : {"retailer_session", "device_session", "retailer_key"}) {
            if (record.is_object() && record.contains(key) && record[key].is_string()) {
                forbidInLogs(record[key].get<std::string>());
            }
        }
    }
    return read.dictionary;
}

// The count is a total, not an increase. Once the helper is stopped savesMade returns 0, so any
// count above 0 runs to the timeout.
bool WindowFlowTest::waitForSaves(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitFor([&] { return savesMade() >= count; }, timeout);
}

void WindowFlowTest::stopHelper() {
    if (!helper_) return;
    helper_->signalAndWait(SIGTERM);
    helper_.reset();
}

}  // namespace tallyra::test
