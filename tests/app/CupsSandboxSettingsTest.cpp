// The per-printer settings of a registered queue from the real window: the
// upload check box and the two pop-ups change the selected queue's record at
// once and the whole account dictionary is saved through the real helper,
// one save per change in the order of the changes; the control stays usable
// meanwhile (so that it keeps the keyboard focus), and a second after an
// upload change's save the two pop-ups follow the check box; a failed save
// shows why and keeps the change in the window.
#include <InstallationConstants.h>
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

#include "FlowTestSupport.h"

namespace tallyra::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::kCounterQueue;
using test::kKitchenQueue;
using test::kRetailerName;
using test::kRetailerUser;

using test::kLongestPause;
using test::kShortestPause;

enum class Control { kUpload, kQrCode, kMicroReceipt };

const char* nameOf(Control c) {
    switch (c) {
        case Control::kUpload:
            return "upload";
        case Control::kQrCode:
            return "QR code size";
        case Control::kMicroReceipt:
            return "micro receipt";
    }
    return "?";
}

// One user action: a click on the check box, or an item chosen in a pop-up.
struct Action {
    Control control;
    int item = -1;  // pop-ups only
};

// How a change fared: when its save was seen and the window at that moment,
// when (after an upload change) the pop-ups followed the check box, also by
// the wall clock to compare with the file's time, and whether the control was
// ever disabled on the way.
struct Settling {
    std::optional<Clock::time_point> savedAt, followedAt;
    std::chrono::system_clock::time_point followedAtWall;
    test::ViewState atSave;
    bool disabled = false;
};

// When the account file was last written.
std::chrono::system_clock::time_point accountFileWritten() {
    return std::chrono::file_clock::to_sys(
        std::filesystem::last_write_time(constants::kAccountFile));
}

class SettingsTest : public test::WindowFlowTest {
  protected:
    QWidget* widget(Control c) {
        switch (c) {
            case Control::kUpload:
                return vc().printDataUploadButton();
            case Control::kQrCode:
                return vc().qrCodePrintSizeButton();
            case Control::kMicroReceipt:
                return vc().microReceiptSettingButton();
        }
        return nullptr;
    }

    // Performs `a` as a user does: a click on the check box's indicator, or
    // one choice from the pop-up's open list.
    void act(const Action& a) {
        if (a.control == Control::kUpload) {
            QCheckBox* box = vc().printDataUploadButton();
            const bool before = box->isChecked();
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
            ASSERT_NE(box->isChecked(), before) << "the click missed the check box";
        } else {
            chooseFromList(static_cast<QComboBox*>(widget(a.control)), a.item);
        }
    }

    // Opens the pop-up's list, moves to `item` with the arrow keys and takes
    // it with Return: one choice, sent also for the item already selected.
    void chooseFromList(QComboBox* box, int item) {
        box->showPopup();
        QAbstractItemView* list = box->view();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(list->window()));
        while (list->currentIndex().row() != item) {
            const int row = list->currentIndex().row();
            QTest::keyClick(list, row < item ? Qt::Key_Down : Qt::Key_Up);
            ASSERT_NE(list->currentIndex().row(), row) << "the list did not move";
        }
        QTest::keyClick(list, Qt::Key_Return);
        ASSERT_FALSE(list->isVisible()) << "the list stayed open";
        ASSERT_EQ(box->currentIndex(), item);
    }

    // Runs events until the change of each control in `controls` (the i-th
    // the i-th save after `savesBefore`) has been saved and, for an upload
    // change, the pop-ups have followed the check box.
    std::vector<Settling> waitUntilSettled(const std::vector<Control>& controls,
                                           std::size_t savesBefore) {
        std::vector<Settling> s(controls.size());
        auto followed = [&] {
            const bool upload = vc().printDataUploadButton()->isChecked();
            return vc().qrCodePrintSizeButton()->isEnabled() == upload &&
                   vc().microReceiptSettingButton()->isEnabled() == upload;
        };
        runUntil(
            [&] {
                const auto now = Clock::now();
                bool allSettled = true;
                for (std::size_t i = 0; i < controls.size(); ++i) {
                    if (!s[i].savedAt && savesMade() > savesBefore + i) {
                        s[i].savedAt = now;
                        s[i].atSave = test::captureViewState(ui());
                    }
                    const bool upload = controls[i] == Control::kUpload;
                    if (upload && s[i].savedAt && !s[i].followedAt && followed()) {
                        s[i].followedAt = now;
                        s[i].followedAtWall = std::chrono::system_clock::now();
                    }
                    allSettled = allSettled && s[i].savedAt && (!upload || s[i].followedAt);
                }
                // Until the pop-ups follow an upload change, nothing that
                // was changed is disabled.
                const bool anyFollowed =
                    std::any_of(s.begin(), s.end(), [](const Settling& x) { return x.followedAt; });
                for (std::size_t i = 0; i < controls.size(); ++i) {
                    if (!widget(controls[i])->isEnabled() && !anyFollowed) s[i].disabled = true;
                }
                return allSettled;
            },
            20s);
        for (std::size_t i = 0; i < controls.size(); ++i) {
            EXPECT_TRUE(s[i].savedAt) << "no save for the change of " << nameOf(controls[i]);
            EXPECT_FALSE(s[i].disabled)
                << nameOf(controls[i]) << " was disabled: the focus would leave it";
            if (controls[i] == Control::kUpload) {
                EXPECT_TRUE(s[i].followedAt) << "the pop-ups did not follow the check box";
            }
        }
        return s;
    }

    // Both supported queues registered, Counter selected; returns the file.
    json::Value registerBoth() {
        registerQueue(kKitchenQueue);
        registerQueue(kCounterQueue);
        EXPECT_EQ(vc().selectedPrinterID(), kCounterQueue);
        EXPECT_EQ(vc().printerSettings(), accountFile().value_or(json::Value()));
        return accountFile().value_or(json::Value::object());
    }

    test::ViewState registered(const std::string& queue, const json::Value& record, bool upload,
                               int qrItem, int microItem) {
        return test::registeredState(queue, kRetailerName, record.value("device_name", ""),
                                     record.value("device_id", ""), kRetailerUser, upload, qrItem,
                                     microItem);
    }

    // Selects the other queue and back, so the view is built anew from the
    // window's dictionary.
    void reselect(const std::string& queue) {
        selectQueue(queue == kCounterQueue ? kKitchenQueue : kCounterQueue);
        selectQueue(queue);
    }
};

// ---- each control's value ---------------------------------------------------

struct MappingCase {
    const char* name;
    bool uploadOffFirst;  // the check box is turned off (and settled) first
    Action action;
    const char* key;
    int value;
    // The window once the control is back.
    bool upload;
    int qrItem, microItem;
};
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxSettingsMapping : public SettingsTest,
                                   public ::testing::WithParamInterface<MappingCase> {};

TEST_P(CupsSandboxSettingsMapping, SavesTheValueAndKeepsTheControlUsable) {
    const MappingCase& c = GetParam();
    launch();
    const json::Value registeredFile = registerBoth();
    json::Value before = registeredFile;
    if (c.uploadOffFirst) {
        const std::size_t saves = savesMade();
        act({Control::kUpload});
        waitUntilSettled({Control::kUpload}, saves);
        before = accountFile().value_or(json::Value());
        ASSERT_EQ(before[kCounterQueue]["upload"], 0);
    }
    const test::ViewState viewBefore = test::captureViewState(ui());
    const std::size_t saves = savesMade();

    act(c.action);
    // The record changes at once, before any event runs.
    EXPECT_EQ(vc().printerSettings()[kCounterQueue][c.key], c.value);
    const Settling s = waitUntilSettled({c.action.control}, saves).front();
    ASSERT_TRUE(s.savedAt);
    // Until the pause ends the other controls keep their state.
    test::ViewState expectedAtSave = viewBefore;
    if (c.action.control == Control::kUpload) {
        expectedAtSave.uploadOn = c.upload;
        ASSERT_TRUE(s.followedAt);
        EXPECT_GE(s.followedAtWall - accountFileWritten(), kShortestPause)
            << "the pop-ups followed too soon after the save";
        EXPECT_LT(*s.followedAt - *s.savedAt, kLongestPause);
    } else if (c.action.control == Control::kQrCode) {
        expectedAtSave.qrItem = c.action.item;
    } else {
        expectedAtSave.microItem = c.action.item;
    }
    EXPECT_EQ(s.atSave, expectedAtSave);
    EXPECT_TRUE(runUntil([&] { return vc().busyFeedback()->activity() == "Saved"; }, 3s))
        << "the busy row says " << vc().busyFeedback()->activity().toStdString();

    runFor(200ms);
    EXPECT_EQ(savesMade(), saves + 1);
    const std::optional<json::Value> file = accountFile();
    ASSERT_TRUE(file.has_value());
    const json::Value& saved = (*file)[kCounterQueue];
    EXPECT_TRUE(saved[c.key].is_number_integer()) << saved.dump();
    EXPECT_EQ(saved[c.key], c.value);
    json::Value expected = before;
    expected[kCounterQueue][c.key] = c.value;
    EXPECT_EQ(*file, expected) << "something besides " << c.key << " changed";
    EXPECT_EQ((*file)[kKitchenQueue], registeredFile[kKitchenQueue]);
    EXPECT_EQ(vc().printerSettings(), *file);
    EXPECT_EQ(test::captureViewState(ui()),
              registered(kCounterQueue, saved, c.upload, c.qrItem, c.microItem));
    EXPECT_TRUE(takeShownAlerts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    CupsSandbox, CupsSandboxSettingsMapping,
    ::testing::Values(
        MappingCase{"UploadOff", false, {Control::kUpload}, "upload", 0, false, 1, 0},
        MappingCase{"UploadOnAgain", true, {Control::kUpload}, "upload", 1, true, 1, 0},
        MappingCase{"QrCodeLargest", false, {Control::kQrCode, 2}, "qr_code_size", 5, true, 2, 0},
        MappingCase{"QrCodeSmallest", false, {Control::kQrCode, 0}, "qr_code_size", 3, true, 0, 0},
        MappingCase{"MicroReceiptSecond",
                    false,
                    {Control::kMicroReceipt, 1},
                    "micro_receipt_setting",
                    1,
                    true,
                    1,
                    1}),
    test::CaseName{});

// ---- the same item again -------------------------------------------------------

using CupsSandboxSettings = SettingsTest;

TEST_F(CupsSandboxSettings, ChoosingTheSelectedItemAgainSavesAgain) {
    launch();
    registerQueue(kCounterQueue);
    const json::Value before = accountFile().value_or(json::Value());
    for (const Control control : {Control::kQrCode, Control::kMicroReceipt}) {
        SCOPED_TRACE(nameOf(control));
        auto* box = static_cast<QComboBox*>(widget(control));
        const int item = box->currentIndex();
        const std::size_t saves = savesMade();
        chooseFromList(box, item);
        waitUntilSettled({control}, saves);
        EXPECT_EQ(savesMade(), saves + 1);
        EXPECT_EQ(box->currentIndex(), item);
        EXPECT_EQ(accountFile(), before);
    }
}

// ---- changes that overlap -------------------------------------------------------

struct TwoChangesCase {
    const char* name;
    Action first, second;  // the second at once after the first, before its save
    int upload, qrCodeSize, microReceipt;
};
void PrintTo(const TwoChangesCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxSettingsTwoChanges : public SettingsTest,
                                      public ::testing::WithParamInterface<TwoChangesCase> {};

TEST_P(CupsSandboxSettingsTwoChanges, TheFileEndsUpHoldingBoth) {
    const TwoChangesCase& c = GetParam();
    launch();
    const json::Value before = registerBoth();
    const std::size_t saves = savesMade();

    act(c.first);
    act(c.second);
    waitUntilSettled({c.first.control, c.second.control}, saves);
    runFor(1200ms);
    // The pop-ups follow the check box.
    EXPECT_EQ(vc().qrCodePrintSizeButton()->isEnabled(), c.upload == 1);
    EXPECT_EQ(vc().microReceiptSettingButton()->isEnabled(), c.upload == 1);

    EXPECT_EQ(savesMade(), saves + 2) << "every change saves";
    json::Value expected = before;
    expected[kCounterQueue]["upload"] = c.upload;
    expected[kCounterQueue]["qr_code_size"] = c.qrCodeSize;
    expected[kCounterQueue]["micro_receipt_setting"] = c.microReceipt;
    EXPECT_EQ(accountFile(), expected);
    EXPECT_EQ(vc().printerSettings(), expected);
    reselect(kCounterQueue);
    EXPECT_EQ(test::captureViewState(ui()),
              registered(kCounterQueue, before[kCounterQueue], c.upload == 1, c.qrCodeSize - 3,
                         c.microReceipt));
}

INSTANTIATE_TEST_SUITE_P(
    CupsSandbox, CupsSandboxSettingsTwoChanges,
    ::testing::Values(
        TwoChangesCase{
            "QrCodeThenMicroReceipt", {Control::kQrCode, 2}, {Control::kMicroReceipt, 2}, 1, 5, 2},
        TwoChangesCase{
            "MicroReceiptThenQrCode", {Control::kMicroReceipt, 1}, {Control::kQrCode, 0}, 1, 3, 1},
        // The same pop-up twice: the last choice is the one saved.
        TwoChangesCase{"QrCodeTwice", {Control::kQrCode, 0}, {Control::kQrCode, 2}, 1, 5, 0},
        // The view shown after the upload change keeps the pop-up's choice,
        // and the pop-up is disabled.
        TwoChangesCase{"QrCodeThenUploadOff", {Control::kQrCode, 0}, {Control::kUpload}, 0, 3, 0}),
    test::CaseName{});

// ---- the queue a change belongs to ------------------------------------------------

struct SwitchCase {
    const char* name;
    Action action;
    const char* key;
    int value;
};
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxSettingsSwitch : public SettingsTest,
                                  public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(CupsSandboxSettingsSwitch, AChangeStaysWithTheQueueItWasMadeFor) {
    const SwitchCase& c = GetParam();
    launch();
    const json::Value before = registerBoth();
    const std::size_t saves = savesMade();

    act(c.action);
    selectQueue(kKitchenQueue);
    ASSERT_TRUE(waitForSaves(saves + 1));
    runFor(1200ms);  // past the second after the save

    EXPECT_EQ(savesMade(), saves + 1);
    json::Value expected = before;
    expected[kCounterQueue][c.key] = c.value;
    EXPECT_EQ(accountFile(), expected);
    EXPECT_EQ(vc().printerSettings(), expected);
    EXPECT_EQ(test::captureViewState(ui()),
              registered(kKitchenQueue, before[kKitchenQueue], true, 1, 0));
    selectQueue(kCounterQueue);
    EXPECT_EQ(
        test::captureViewState(ui()),
        registered(kCounterQueue, before[kCounterQueue], expected[kCounterQueue]["upload"] == 1,
                   expected[kCounterQueue]["qr_code_size"].get<int>() - 3,
                   expected[kCounterQueue]["micro_receipt_setting"].get<int>()));
}

INSTANTIATE_TEST_SUITE_P(
    CupsSandbox, CupsSandboxSettingsSwitch,
    ::testing::Values(SwitchCase{"QrCode", {Control::kQrCode, 2}, "qr_code_size", 5},
                      SwitchCase{
                          "MicroReceipt", {Control::kMicroReceipt, 2}, "micro_receipt_setting", 2},
                      SwitchCase{"Upload", {Control::kUpload}, "upload", 0}),
    test::CaseName{});

// Moving on to a queue without a record right after a change: when the
// save's second is over, the unregistered view stays as it is, its controls
// disabled and what the user has begun to type kept.
class CupsSandboxSettingsToUnregistered : public SettingsTest,
                                          public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(CupsSandboxSettingsToUnregistered, LeavesTheUnregisteredViewAsTheUserHasIt) {
    const SwitchCase& c = GetParam();
    launch();
    registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());
    selectQueue(kCounterQueue);
    const std::size_t saves = savesMade();

    act(c.action);
    selectQueue(kKitchenQueue);
    typeCredentials("someone@example.test", "typed");
    ASSERT_TRUE(waitForSaves(saves + 1));
    runFor(1500ms);  // past the second after the save

    test::ViewState expected = test::unregisteredState(kKitchenQueue);
    expected.username = "someone@example.test";
    expected.password = expected.secureText = expected.insecureText = "typed";
    EXPECT_EQ(test::captureViewState(ui()), expected);
    EXPECT_EQ((*accountFile())[kCounterQueue][c.key], c.value);
}

INSTANTIATE_TEST_SUITE_P(
    CupsSandbox, CupsSandboxSettingsToUnregistered,
    ::testing::Values(SwitchCase{"QrCode", {Control::kQrCode, 2}, "qr_code_size", 5},
                      SwitchCase{"Upload", {Control::kUpload}, "upload", 0}),
    test::CaseName{});

// ---- a save that fails ------------------------------------------------------------

TEST_F(CupsSandboxSettings, WithTheHelperStoppedEachChangeShowsWhyAndStaysInTheWindow) {
    launch();
    const json::Value registeredRecord = registerQueue(kCounterQueue);
    stopHelper();
    const struct {
        Action action;
        const char* key;
        int value;
    } changes[] = {{{Control::kQrCode, 2}, "qr_code_size", 5},
                   {{Control::kMicroReceipt, 1}, "micro_receipt_setting", 1},
                   {{Control::kUpload}, "upload", 0}};
    json::Value expected = registeredRecord;
    for (const auto& change : changes) {
        SCOPED_TRACE(nameOf(change.action.control));
        answerNextAlert(0);
        act(change.action);
        const std::vector<ShownAlert> shown = waitForAlerts(1);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].messageText.toStdString(), "Unable to save the account file");
        const std::string text = shown[0].informativeText.toStdString();
        EXPECT_NE(text.find("is not running"), std::string::npos) << text;
        EXPECT_EQ(shown[0].style, Alert::kWarningStyle);

        expected[change.key] = change.value;
        EXPECT_EQ(vc().printerSettings()[kCounterQueue], expected);
        EXPECT_EQ(accountFile().value_or(json::Value())[kCounterQueue], registeredRecord);
        EXPECT_TRUE(widget(change.action.control)->isEnabled());
        EXPECT_NE(vc().busyFeedback()->activity().toStdString(), "Saved");
    }
    runFor(1200ms);  // past the second after the upload change's save
    EXPECT_TRUE(takeShownAlerts().empty());
    EXPECT_EQ(test::captureViewState(ui()),
              registered(kCounterQueue, registeredRecord, false, 2, 1));
}

}  // namespace
}  // namespace tallyra::app
