// The real window on a real X display (Xvfb), driven by real key presses
// (xdotool), as a user without a mouse drives it: Tab walks the controls in
// reading order, Enter in the form registers, an attempt shows that it is
// busy, and keys pressed meanwhile start nothing.
//
// Each case runs in a child process of this executable on the xcb platform
// (the rest of the suite runs offscreen), on a display of the parent's own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "CupsTestSupport.h"
#include "DisplayTestSupport.h"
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

class CupsSandboxKeyboard : public test::OnDisplayFlowTest {
  protected:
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

class CupsSandboxKeyboardOnDisplay : public ::testing::TestWithParam<const char*> {};

TEST_P(CupsSandboxKeyboardOnDisplay, RunsWithRealKeyPresses) {
    test::runOnDisplay(std::string("CupsSandboxKeyboard.DISABLED_") + GetParam());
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
