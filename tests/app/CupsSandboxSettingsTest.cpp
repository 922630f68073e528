// The per-printer settings of a registered queue from the real window: the
// upload check box and the two pop-ups change the selected queue's record at
// once, the whole account dictionary is saved through the real helper, and
// the control is disabled until a second after its save; a failed save shows
// why and keeps the change in the window.
#include <InstallationConstants.h>
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QTest>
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

// How a control fared after a change: when it went disabled, when the
// helper's save was seen, the window at that moment and when the control
// came back (also by the wall clock, to compare with the file's time).
struct Settling {
    std::optional<Clock::time_point> disabledAt, savedAt, backAt;
    std::chrono::system_clock::time_point backAtWall;
    test::ViewState atSave;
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

    // Runs events until every control in `controls` has been disabled and
    // then enabled again; `savesBefore` dates the first save after it (no
    // save is expected without one).
    std::vector<Settling> waitUntilBack(const std::vector<Control>& controls,
                                        std::optional<std::size_t> savesBefore) {
        std::vector<Settling> s(controls.size());
        runUntil(
            [&] {
                const auto now = Clock::now();
                bool allBack = true;
                for (std::size_t i = 0; i < controls.size(); ++i) {
                    const bool enabled = widget(controls[i])->isEnabled();
                    if (!s[i].disabledAt && !enabled) s[i].disabledAt = now;
                    if (savesBefore && !s[i].savedAt && savesMade() > *savesBefore + i) {
                        s[i].savedAt = now;
                        s[i].atSave = test::captureViewState(ui());
                    }
                    if (s[i].disabledAt && !s[i].backAt && enabled) {
                        s[i].backAt = now;
                        s[i].backAtWall = std::chrono::system_clock::now();
                    }
                    allBack = allBack && s[i].backAt;
                }
                return allBack;
            },
            20s);
        for (std::size_t i = 0; i < controls.size(); ++i) {
            EXPECT_TRUE(s[i].disabledAt) << nameOf(controls[i]) << " was never disabled";
            if (savesBefore) {
                EXPECT_TRUE(s[i].savedAt) << "no save for the change of " << nameOf(controls[i]);
            }
            EXPECT_TRUE(s[i].backAt) << nameOf(controls[i]) << " did not come back";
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

TEST_P(CupsSandboxSettingsMapping, SavesTheValueAndBringsTheControlBackAfterAPause) {
    const MappingCase& c = GetParam();
    launch();
    const json::Value registeredFile = registerBoth();
    json::Value before = registeredFile;
    if (c.uploadOffFirst) {
        const std::size_t saves = savesMade();
        act({Control::kUpload});
        waitUntilBack({Control::kUpload}, saves);
        before = accountFile().value_or(json::Value());
        ASSERT_EQ(before[kCounterQueue]["upload"], 0);
    }
    const test::ViewState viewBefore = test::captureViewState(ui());
    const std::size_t saves = savesMade();

    const auto start = Clock::now();
    act(c.action);
    // The record changes at once, before any event runs.
    EXPECT_EQ(vc().printerSettings()[kCounterQueue][c.key], c.value);
    const Settling s = waitUntilBack({c.action.control}, saves).front();
    ASSERT_TRUE(s.disabledAt && s.savedAt && s.backAt);
    EXPECT_LT(*s.disabledAt - start, 1s) << "the control was not disabled soon after the change";
    EXPECT_GE(s.backAtWall - accountFileWritten(), kShortestPause)
        << "the control came back too soon after the save";
    EXPECT_LT(*s.backAt - *s.savedAt, kLongestPause);
    // Until the pause ends the other controls keep their state.
    test::ViewState expectedAtSave = viewBefore;
    if (c.action.control == Control::kUpload) {
        expectedAtSave.uploadOn = c.upload;
        expectedAtSave.uploadEnabled = false;
    } else if (c.action.control == Control::kQrCode) {
        expectedAtSave.qrItem = c.action.item;
        expectedAtSave.qrEnabled = false;
    } else {
        expectedAtSave.microItem = c.action.item;
        expectedAtSave.microEnabled = false;
    }
    EXPECT_EQ(s.atSave, expectedAtSave);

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
        waitUntilBack({control}, saves);
        EXPECT_EQ(savesMade(), saves + 1);
        EXPECT_EQ(box->currentIndex(), item);
        EXPECT_EQ(accountFile(), before);
    }
}

// ---- changes that overlap -------------------------------------------------------

struct TwoChangesCase {
    const char* name;
    Action first, second;  // the second while the first control is disabled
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
    ASSERT_TRUE(runUntil([&] { return !widget(c.first.control)->isEnabled(); }, 1s));
    act(c.second);
    // A pop-up comes back only while upload is on: after upload went off
    // meanwhile, only the check box comes back.
    const bool firstComesBack = c.upload == 1;
    if (firstComesBack) {
        waitUntilBack({c.first.control, c.second.control}, saves);
    } else {
        waitUntilBack({c.second.control}, saves);
    }
    runFor(1200ms);
    EXPECT_EQ(widget(c.first.control)->isEnabled(), firstComesBack);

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
        // The view shown after the upload change keeps the pop-up's choice,
        // and the pop-up stays disabled.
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
    waitUntilBack({c.action.control}, saves);
    runFor(200ms);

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
// control comes back, the unregistered view stays as it is, its controls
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
    ASSERT_TRUE(runUntil([&] { return !widget(c.action.control)->isEnabled(); }, 1s));
    selectQueue(kKitchenQueue);
    typeCredentials("someone@example.test", "typed");
    ASSERT_TRUE(waitForSaves(saves + 1));
    runFor(1500ms);  // past the control's comeback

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
        waitUntilBack({change.action.control}, std::nullopt);
        const std::vector<ShownAlert> shown = waitForAlerts(1);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].messageText.toStdString(), "Unable to save the account file");
        const std::string text = shown[0].informativeText.toStdString();
        EXPECT_NE(text.find("is not running"), std::string::npos) << text;
        EXPECT_EQ(shown[0].style, Alert::kWarningStyle);

        expected[change.key] = change.value;
        EXPECT_EQ(vc().printerSettings()[kCounterQueue], expected);
        EXPECT_EQ(accountFile().value_or(json::Value())[kCounterQueue], registeredRecord);
    }
    runFor(200ms);
    EXPECT_TRUE(takeShownAlerts().empty());
    EXPECT_EQ(test::captureViewState(ui()),
              registered(kCounterQueue, registeredRecord, false, 2, 1));
}

}  // namespace
}  // namespace tallyra::app
