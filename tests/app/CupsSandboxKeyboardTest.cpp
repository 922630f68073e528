// The real window on a real X display (Xvfb), driven by real key presses
// (xdotool), as a user without a mouse drives it: Tab walks the controls in
// reading order, Enter in the form registers, an attempt shows that it is
// busy, and keys pressed meanwhile start nothing.
//
// Each case runs in a child process of this executable on the xcb platform
// (the rest of the suite runs offscreen), on a display of the parent's own.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CupsTestSupport.h"
#include "FlowTestSupport.h"
#include "GatedCloud.h"
#include "PrinterRecord.h"
#include "TestSupport.h"

namespace tallyra::app {
namespace {

using namespace std::chrono_literals;
using test::kDevicesPath;
using test::kLoginPath;
using test::kRetailerPassword;
using test::kRetailerUser;

// ---- in the child: the window on the display ---------------------------------

class CupsSandboxKeyboard : public test::WindowFlowTest {
  protected:
    void SetUp() override {
        if (!std::getenv("TALLYRA_TEST_KEYBOARD_CHILD")) {
            GTEST_SKIP() << "runs only inside CupsSandboxKeyboardOnDisplay";
        }
        WindowFlowTest::SetUp();
    }

    // The window on the display with the keyboard focus, as a window manager
    // would give it.
    void launchFocused() {
        launch();
        QWidget& window = ui().window();
        const std::string id = std::to_string(window.winId());
        xdotool({"mousemove", "--window", id, "20", "20", "windowfocus", "--sync", id});
        ASSERT_TRUE(runUntil([&] { return QApplication::activeWindow() == &window; }, 5s));
    }

    // Runs xdotool with `arguments`; the keys are in the display's queue
    // when it returns.
    void xdotool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        const test::CommandResult run = test::runCommand(arguments);
        ASSERT_EQ(run.status, 0) << run.errors;
    }
    void press(const std::string& key) { xdotool({"key", "--clearmodifiers", key}); }
    void type(const std::string& text) { xdotool({"type", "--delay", "10", text}); }

    // Lets the window take every event already sent: a settle for checks
    // that something did NOT happen.
    void settle() { runFor(400ms); }

    QWidget* focused() const { return QApplication::focusWidget(); }

    // Presses Tab until `widget` has the focus, at most once around the
    // window.
    bool tabTo(QWidget* widget) {
        for (int i = 0; i < 20 && focused() != widget; ++i) {
            QWidget* before = focused();
            press("Tab");
            runUntil([&] { return focused() != before; }, 3s);
        }
        return focused() == widget;
    }

    bool busyShown() {
        const auto bars = ui().window().findChildren<QProgressBar*>();
        return std::any_of(bars.begin(), bars.end(),
                           [](QProgressBar* bar) { return bar->isVisible(); });
    }
};

using test::nameOf;
using test::readsBefore;

TEST_F(CupsSandboxKeyboard, DISABLED_TabWalksEveryControlInReadingOrder) {
    launchFocused();
    ASSERT_NE(focused(), nullptr) << "nothing has the focus at start";

    std::vector<QWidget*> walked{focused()};
    for (int i = 0; i < 30; ++i) {
        QWidget* before = focused();
        press("Tab");
        ASSERT_TRUE(runUntil([&] { return focused() != before; }, 3s))
            << "Tab left the focus on " << nameOf(before);
        if (focused() == walked.front()) break;
        walked.push_back(focused());
    }
    ASSERT_EQ(focused(), walked.front()) << "Tab did not come round to the first control";

    // Tab goes round every control once, in reading order from the one that
    // reads first.
    std::rotate(walked.begin(), std::min_element(walked.begin(), walked.end(), readsBefore),
                walked.end());
    std::vector<std::string> names;
    for (QWidget* w : walked) names.push_back(nameOf(w));
    EXPECT_EQ(names, test::stopsInReadingOrder(ui().window()));
}

TEST_F(CupsSandboxKeyboard, DISABLED_EnterInThePasswordFieldRegisters) {
    launchFocused();
    ASSERT_TRUE(tabTo(vc().usernameTextField()));
    type(kRetailerUser);
    press("Tab");
    ASSERT_TRUE(runUntil([&] { return focused() == vc().passwordTextField(); }, 3s));
    type(kRetailerPassword);
    ASSERT_TRUE(
        runUntil([&] { return vc().passwordTextField()->text() == kRetailerPassword; }, 5s));

    answerNextAlert(0);
    press("Return");
    const auto shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(
        shown[0].informativeText.startsWith(QStringLiteral("Device registration successful")))
        << shown[0].informativeText.toStdString();
    const auto file = accountFile();
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)[test::kCounterQueue]["username"], kRetailerUser);
}

TEST_F(CupsSandboxKeyboard, DISABLED_AnAttemptShowsItIsBusyAndKeysStartNoOther) {
    test::GatedCloud cloud;
    useCloudOrigin(cloud.origin());
    cloud.close();
    launchFocused();
    ASSERT_TRUE(tabTo(vc().usernameTextField()));
    type(kRetailerUser);
    press("Tab");
    type(kRetailerPassword);
    ASSERT_TRUE(
        runUntil([&] { return vc().passwordTextField()->text() == kRetailerPassword; }, 5s));
    press("Return");
    ASSERT_TRUE(runUntil([&] { return cloud.countTo(kLoginPath) == 1; }, 10s));

    EXPECT_TRUE(runUntil([&] { return busyShown(); }, 3s)) << "no busy indicator while signing in";
    EXPECT_EQ(ui().window().cursor().shape(), Qt::WaitCursor);

    // Register again, typing, another queue, Enter: none of it may start a
    // second attempt or change the form.
    press("alt+r");
    type("zz");
    press("Down");
    press("Return");
    settle();
    EXPECT_EQ(vc().usernameTextField()->text().toStdString(), kRetailerUser);
    EXPECT_EQ(vc().selectedPrinterID(), test::kCounterQueue);
    EXPECT_EQ(cloud.countTo(kLoginPath), 1u);

    answerNextAlert(0);
    cloud.open();
    const auto shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(
        shown[0].informativeText.startsWith(QStringLiteral("Device registration successful")));
    EXPECT_EQ(cloud.countTo(kLoginPath), 1u);
    EXPECT_EQ(cloud.countTo(kDevicesPath), 1u);
    EXPECT_TRUE(runUntil([&] { return !busyShown(); }, 3s)) << "the busy indicator stayed";
    EXPECT_NE(ui().window().cursor().shape(), Qt::WaitCursor);
}

// Arrow keys on a settings pop-up change that pop-up only: a key pressed
// while its save runs goes to the same pop-up (the last choice is the one
// saved), never to the next control, and the focus stays where the user put
// it, also once the save is over.
TEST_F(CupsSandboxKeyboard, DISABLED_ArrowKeysChangeOnlyTheFocusedSetting) {
    // QR code size Large (5), micro receipt Mode 1 (1): room to move both.
    test::writeAccountFile(
        installation_.paths.accountFile,
        {{test::kCounterQueue, test::printerRecord({{"username", kRetailerUser},
                                                    {"upload", 1},
                                                    {"qr_code_size", 5},
                                                    {"micro_receipt_setting", 1}})}});
    launchFocused();
    struct Case {
        const char* name;
        QWidget* control;
        std::vector<const char*> keys;
        int qrCodeSize, microReceipt;  // in the file afterwards
    };
    const std::vector<Case> cases = {
        {"two presses of Up on the QR code size", vc().qrCodePrintSizeButton(), {"Up", "Up"}, 3, 1},
        {"Down on the micro receipt", vc().microReceiptSettingButton(), {"Down"}, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(tabTo(c.control)) << "Tab does not reach " << nameOf(c.control);
        const std::size_t saves = savesMade();
        // Each key once the save of the one before has begun, as a user's
        // second press comes while the first change is being saved.
        for (std::size_t k = 0; k < c.keys.size(); ++k) {
            press(c.keys[k]);
            ASSERT_TRUE(runUntil([&] { return savesMade() >= saves + k + 1; }, 10s))
                << "no save for key " << k + 1 << " (" << c.keys[k] << "); the focus is on "
                << (focused() ? nameOf(focused()) : "nothing");
        }
        // Past the second after the last save, when a disabled control
        // would have come back.
        runFor(1500ms);
        EXPECT_EQ(focused(), c.control)
            << "the focus went to " << (focused() ? nameOf(focused()) : "nothing");
        const std::optional<json::Value> file = accountFile();
        ASSERT_TRUE(file.has_value());
        const json::Value& record = (*file)[test::kCounterQueue];
        EXPECT_EQ(record["qr_code_size"], c.qrCodeSize) << record.dump();
        EXPECT_EQ(record["micro_receipt_setting"], c.microReceipt) << record.dump();
        EXPECT_EQ(record["upload"], 1) << record.dump();
        EXPECT_EQ(vc().printerSettings(), *file);
    }
    EXPECT_TRUE(takeShownAlerts().empty());
}

// ---- in the parent: a display of its own, one child per case --------------------

// A virtual display for the children, on a display number nobody uses.
class VirtualDisplay {
  public:
    VirtualDisplay() {
        for (int number = 50 + ::getpid() % 200, tries = 0; tries < 50; ++number, ++tries) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            struct stat st {};
            if (::stat(socket.c_str(), &st) == 0) continue;
            name_ = ":" + std::to_string(number);
            server_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", name_, "-screen", "0",
                                                     "1280x900x24", "-nolisten", "tcp"});
            for (int i = 0; i < 200 && server_->running(); ++i) {
                if (::stat(socket.c_str(), &st) == 0) return;
                std::this_thread::sleep_for(50ms);
            }
            server_.reset();
        }
        name_.clear();
    }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::optional<test::ChildProcess> server_;
};

class CupsSandboxKeyboardOnDisplay : public ::testing::TestWithParam<const char*> {};

TEST_P(CupsSandboxKeyboardOnDisplay, RunsWithRealKeyPresses) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0 ||
        test::runCommand({"xdotool", "--version"}).status != 0) {
        return test::skipOrFail("Xvfb or xdotool is missing (scripts/bootstrap installs them)");
    }
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    char self[PATH_MAX] = {0};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const test::CommandResult child = test::runCommand(
        {"env", "DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", "TALLYRA_TEST_KEYBOARD_CHILD=1",
         "LSAN_OPTIONS=suppressions=" + test::sourcePath("tests/lsan.supp"), self,
         "--gtest_also_run_disabled_tests",
         std::string("--gtest_filter=CupsSandboxKeyboard.DISABLED_") + GetParam()});
    test::expectTheChildTestPassed(child);
}

// The prefix keeps the cases under the scheduler's and the sandbox's lock.
INSTANTIATE_TEST_SUITE_P(CupsSandbox, CupsSandboxKeyboardOnDisplay,
                         ::testing::Values("TabWalksEveryControlInReadingOrder",
                                           "EnterInThePasswordFieldRegisters",
                                           "AnAttemptShowsItIsBusyAndKeysStartNoOther",
                                           "ArrowKeysChangeOnlyTheFocusedSetting"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tallyra::app
