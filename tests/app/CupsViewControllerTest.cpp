// The setup window's view states with the real ViewController, real widgets
// offscreen and real queues in the private CUPS scheduler: loading the queues
// and the account file, the registered and unregistered views, switching
// queues, the show-password check box, queues deleted while the window is
// open, no supported queue at launch, and the dashboard link of a registered
// queue.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <optional>

#include "Alert.h"
#include "AppDelegate.h"
#include "CupsTestSupport.h"
#include "MainInterface.h"
#include "PrinterManager.h"
#include "PrinterRecord.h"
#include "TestSupport.h"
#include "ViewController.h"
#include "WinDelegate.h"
#include "WindowTestSupport.h"

namespace tallyra::app {
namespace {

using test::registeredState;
using test::unregisteredState;
using test::ViewState;

// A printer record of the account file with the members that the window shows.
json::Value printerRecord(const std::string& username, const std::string& retailer,
                          const std::string& deviceName, const std::string& deviceId,
                          json::Value upload, json::Value qr, json::Value micro) {
    // The last three members are taken as json::Value rather than as int or bool, so that a case
    // can store the wrong type: upload may be 1, 1.0, "1" or true, and the file then holds just
    // that.
    return test::printerRecord({{"username", username},
                                {"device_id", deviceId},
                                {"device_name", deviceName},
                                {"retailer_name", retailer},
                                {"upload", upload},
                                {"qr_code_size", qr},
                                {"micro_receipt_setting", micro}});
}

// Each test works in three steps: it puts queues into the scheduler and records into the account
// file, calls launch(), then acts on the widgets and compares state() with an expected ViewState.
// Queues and records come first because the window takes its list of queues at launch and does not
// extend it later.
class CupsViewControllerTest : public ::testing::Test {
  protected:
    // connect() deletes the queues that an earlier test left in the shared scheduler, so a test
    // sees only what it adds. The installation's paths lie under this test's own temporary
    // directory, so there is no account file until a test writes one.
    void SetUp() override {
        ASSERT_TRUE(cups_.connect());
        installation_ = test::installationUnder(dir_.path());
    }

    void TearDown() override {
        // The window goes first, while the directory, the scheduler connection and the log capture
        // it was used with still exist. The calls below then clear state that lives outside the
        // window and would otherwise reach the next test of the process.
        ui_.reset();
        EXPECT_EQ(discardAlertAnswers(), 0) << "a prepared answer was not used";
        takeShownAlerts();
        // The request is static state of AppDelegate. The test without a supported queue leaves it
        // set, and a later test in the same process would start with it.
        AppDelegate::resetTerminationRequest();
    }

    // Two supported queues and one of another printer, in the scheduler.
    void addStandardQueues() {
        // An ASSERT in a helper returns from the helper only, and the calling test runs on. If a
        // queue cannot be added, ids_ may be empty or short when the caller reads ids_[0] and
        // ids_[1], so the first failure reported is the one to look at.
        ASSERT_TRUE(
            cups_.addQueue("Counter", "Corvel RC-80 Receipt", std::string("Front Counter")));
        ASSERT_TRUE(cups_.addQueue("Kitchen", "Corvel", std::string("Kitchen Printer")));
        ASSERT_TRUE(cups_.addQueue("Office", "Generic Text", std::string("Office Laser")));
        // Office is in the scheduler but its make and model is not a supported one, hence two IDs
        // from three queues. Tests use ids_[0] and ids_[1] instead of "Counter" and "Kitchen",
        // because the order is the scheduler's and matches the items of the combo box.
        ids_ = PrinterManager::sharedManager().printerIDs();
        ASSERT_EQ(ids_.size(), 2u);
    }

    // The dictionary maps a queue ID to its record. The tests call this before launch(), so that
    // the first view shown already depends on the content.
    void writeAccount(const json::Value& dictionary) {
        test::writeAccountFile(installation_.paths.accountFile, dictionary);
    }

    // As the application starts: the interface, awakeFromNib, then the
    // window shown and active.
    MainInterface& launch() {
        // The assignment builds the new interface before it destroys an old one. Loops that launch
        // once per case therefore call ui_.reset() at the end of each turn, so that two windows
        // never exist side by side.
        ui_ = std::make_unique<MainInterface>(installation_);
        ui_->viewController().awakeFromNib();
        ui_->window().show();
        ui_->window().activateWindow();
        // EXPECT and not ASSERT, since an ASSERT needs a function that returns void and this one
        // returns a reference. A window that does not become active is reported, and the test goes
        // on.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&ui_->window()));
        return *ui_;
    }

    // This dereferences ui_, so it may be used only between the creation of the interface and
    // ui_.reset(). The same holds for state(), usernameFocused() and comboItems().
    ViewController& vc() { return ui_->viewController(); }
    ViewState state() { return test::captureViewState(*ui_); }
    // Asks the window, not the application, for its focus widget: the answer is the child that has
    // or would get the focus in this window, whichever window is active.
    bool usernameFocused() { return ui_->window().focusWidget() == vc().usernameTextField(); }

    QStringList comboItems() {
        QStringList items;
        for (int i = 0; i < vc().printerComboBox()->count(); ++i) {
            items << vc().printerComboBox()->itemText(i);
        }
        return items;
    }

    void clickShowPassword() {
        QCheckBox* box = vc().showPasswordButton();
        // The click goes near the left edge, onto the box itself. A QCheckBox reacts only over its
        // indicator and label, so the centre of a widget wider than its text could miss.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
    }

    test::PrivateCupsServer cups_;
    test::TempDir dir_;
    Installation installation_;
    std::vector<std::string> ids_;
    test::LogCapture log_;
    // Declared last and so destroyed first, before the log capture, the directory and the other
    // members above.
    std::unique_ptr<MainInterface> ui_;
};

// Five queues, three of them supported. Alpha begins with "Corvel" but belongs to the VK series,
// and Echo is a raw queue without a PPD, so neither may appear in the list.
TEST_F(CupsViewControllerTest, LoadListsTheQueuesByDisplayNameInTheOrderOfPrinterIDs) {
    ASSERT_TRUE(cups_.addQueue("Delta", "Corvel RC-80 Receipt", std::string("Front Counter")));
    ASSERT_TRUE(cups_.addQueue("Alpha", "Corvel VK-2 Series", std::string("Old One")));
    ASSERT_TRUE(cups_.addQueue("Bravo", "Corvel RC-80 Receipt"));  // no description
    ASSERT_TRUE(cups_.addQueue("Charlie", "Corvel", std::string("Kitchen Printer")));
    ASSERT_TRUE(cups_.addRawQueue("Echo", std::string("Raw")));
    launch();

    // The queues of supported printers, in the order the scheduler lists them.
    std::vector<std::string> expectedIds;
    // The expected order is read from CUPS and not written down, because the test is about
    // following the scheduler's order and not about a certain one. The size check after the loop
    // catches a listing that lacks one of the three.
    const auto destinations = cups_.destinations();
    ASSERT_TRUE(destinations.has_value());
    for (const std::string& d : *destinations) {
        if (d == "Delta" || d == "Bravo" || d == "Charlie") expectedIds.push_back(d);
    }
    ASSERT_EQ(expectedIds.size(), 3u);
    EXPECT_EQ(vc().printerIDs(), expectedIds);

    QStringList expectedItems;
    for (const std::string& id : expectedIds) {
        // Bravo was added without a description, so CUPS gives the queue name in its place, and
        // that is the item's text.
        expectedItems << (id == "Delta"     ? QStringLiteral("Front Counter")
                          : id == "Charlie" ? QStringLiteral("Kitchen Printer")
                                            : QStringLiteral("Bravo"));
    }
    EXPECT_EQ(comboItems(), expectedItems);
    EXPECT_EQ(vc().printerComboBox()->currentIndex(), 0);
    EXPECT_FALSE(vc().printerComboBox()->isEditable()) << "the list offers only its items";
    EXPECT_EQ(vc().selectedPrinterID(), expectedIds[0]);
    EXPECT_EQ(state(), unregisteredState(expectedIds[0]));

    // The link title in the link colour, the view in the desktop's palette.
    EXPECT_EQ(vc().hereButton()->text(), QStringLiteral("Here"));
    const QColor link = vc().hereButton()->palette().color(QPalette::ButtonText);
    EXPECT_EQ(link, QApplication::palette().color(QPalette::Link));
    EXPECT_GT(link.blue(), std::max(link.red(), link.green())) << "the title is blue";
    EXPECT_FALSE(vc().view()->autoFillBackground());
    EXPECT_EQ(vc().view()->palette().color(QPalette::Window),
              QApplication::palette().color(QPalette::Window));
    EXPECT_TRUE(takeShownAlerts().empty());

    // A queue added while the window is open does not appear.
    ASSERT_TRUE(cups_.addQueue("Foxtrot", "Corvel RC-80 Receipt", std::string("New One")));
    // Choosing an item makes the window handle a selection with Foxtrot already in the scheduler.
    // Item 1 must still be expectedIds[1]: the positions in the combo box and in printerIDs() have
    // to stay in step.
    test::chooseItem(vc().printerComboBox(), 1);
    EXPECT_EQ(comboItems(), expectedItems);
    EXPECT_EQ(vc().printerIDs(), expectedIds);
    EXPECT_EQ(vc().selectedPrinterID(), expectedIds[1]);
}

TEST_F(CupsViewControllerTest, AQueueWhoseNameCannotBeFoundStillGetsItsItem) {
    ASSERT_TRUE(cups_.addQueue("Counter", "Corvel RC-80 Receipt", std::string("Front Counter")));
    launch();
    // "Gone" is not in the scheduler, so no display name can be found for it and its ID becomes
    // the item's text. Leaving the item out would move Front Counter from position 1 to 0, and a
    // position would no longer lead to the right ID.
    vc().setPrinterIDs({"Gone", "Counter"});
    vc().loadPrinters();
    EXPECT_EQ(comboItems(), (QStringList{QStringLiteral("Gone"), QStringLiteral("Front Counter")}));
    EXPECT_EQ(vc().printerComboBox()->currentIndex(), 0);
}

TEST_F(CupsViewControllerTest, TheLoginAlertsAreBuiltOnceWithTheirTexts) {
    addStandardQueues();
    launch();
    // The addresses are kept to compare them at the end: equal texts would not show whether an
    // alert was built a second time, equal pointers do.
    const Alert* common = vc().commonAlert();
    const Alert* offline = vc().internetOfflineAlert();
    ASSERT_NE(common, nullptr);
    ASSERT_NE(offline, nullptr);
    EXPECT_EQ(common->messageText(), QStringLiteral("Register Device"));
    EXPECT_EQ(common->informativeText(),
              QStringLiteral("Unable to login to Corvel Cloud Services\n\nUsername(E-mail) and/or "
                             "Password is incorrect.\nPlease try again or confirm them on your "
                             "dashboard."));
    EXPECT_EQ(offline->messageText(), QStringLiteral("Register Device"));
    EXPECT_EQ(offline->informativeText(),
              QStringLiteral("Unable to login to Corvel Cloud Services\n\nYou are not connected to "
                             "the internet or Corvel Cloud Services is down.Please check your "
                             "internet connection or try again later."));
    for (const Alert* alert : {common, offline}) {
        EXPECT_EQ(alert->style(), Alert::kWarningStyle);
        EXPECT_EQ(alert->buttons(), QStringList{QStringLiteral("OK")});
    }
    test::chooseItem(vc().printerComboBox(), 1);
    vc().showNeededView();
    EXPECT_EQ(vc().commonAlert(), common) << "built once and reused";
    EXPECT_EQ(vc().internetOfflineAlert(), offline);
    EXPECT_TRUE(takeShownAlerts().empty());
}

// The view that each kind of account content gives the queue shown, over
// every control and property the view states decide.
TEST_F(CupsViewControllerTest, ViewStates) {
    addStandardQueues();
    const std::string first = ids_[0];
    const std::string second = ids_[1];
    struct Case {
        const char* name;
        std::function<void()> account;  // writes the account file
        std::function<void()> steps;    // after the launch
        ViewState expected;
        std::optional<bool> usernameFocused;  // nothing: not decided by the view
    };
    // The inner lambda captures the dictionary by value, since it runs in the loop below, long
    // after the temporary passed in here is gone.
    auto account = [this](const json::Value& d) { return [this, d] { writeAccount(d); }; };
    auto none = [] {};
    // The first queue is shown at launch, then the second is chosen. The cases about former items
    // need this order: the first record sets the pop-ups, and a value of the second that matches
    // no item must leave them as they are.
    auto chooseSecond = [this] { test::chooseItem(vc().printerComboBox(), 1); };
    auto recordOf = [](json::Value upload, json::Value qr, json::Value micro) {
        return printerRecord("owner@shop.example", "Corvel Mart", "Front Till", "D-100",
                             std::move(upload), std::move(qr), std::move(micro));
    };
    // The queues are deleted only after the launch, so the window goes on showing the first
    // queue's unregistered view, and its selected ID stays too. Only the visibility of the combo
    // box differs.
    ViewState noQueue = unregisteredState(first);
    noQueue.comboShown = false;

    // The last two numbers of registeredState are pop-up positions. qr_code_size 3, 4, 5 give 0,
    // 1, 2, and micro_receipt_setting 0, 1, 2 gives the same number. So recordOf(1, 5, 2) expects
    // 2 and 2, and 4.9 counts as 4 and expects 1. Size 7 has no item: after a first record with 5
    // the pop-up stays at 2. Upload is on only for a number equal to 1: 1.0 is on, while "1" and
    // true are off.
    const std::vector<Case> cases = {
        {"no account file", none, none, unregisteredState(first), true},
        {"a record for another queue only", account({{second, recordOf(1, 4, 0)}}), none,
         unregisteredState(first), true},
        {"an account file that does not decrypt",
         [this] { test::writeFile(installation_.paths.accountFile, "not ciphertext at all"); },
         none, unregisteredState(first), true},
        {"a record that is not an object", account({{first, "registered"}}), none,
         unregisteredState(first), true},
        {"a record, upload on", account({{first, recordOf(1, 5, 2)}}), none,
         registeredState(first, "Corvel Mart", "Front Till", "D-100", "owner@shop.example", true, 2,
                         2),
         false},
        {"a record, upload 0: pop-ups disabled but with the stored items",
         account({{first, recordOf(0, 3, 1)}}), none,
         registeredState(first, "Corvel Mart", "Front Till", "D-100", "owner@shop.example", false,
                         0, 1),
         false},
        {"upload as 1.0 is on", account({{first, recordOf(1.0, 4, 0)}}), none,
         registeredState(first, "Corvel Mart", "Front Till", "D-100", "owner@shop.example", true, 1,
                         0),
         false},
        {"upload as text \"1\" is off", account({{first, recordOf("1", 4, 0)}}), none,
         registeredState(first, "Corvel Mart", "Front Till", "D-100", "owner@shop.example", false,
                         1, 0),
         false},
        {"text members missing show empty text",
         account({{first,
                   json::Value{{"upload", 1}, {"qr_code_size", 4}, {"micro_receipt_setting", 1}}}}),
         none, registeredState(first, "", "", "", "", true, 1, 1), false},
        {"the registered view of the second queue", account({{second, recordOf(1, 3, 2)}}),
         chooseSecond,
         registeredState(second, "Corvel Mart", "Front Till", "D-100", "owner@shop.example", true,
                         0, 2),
         false},
        {"qr_code_size 7 and micro_receipt_setting 3 keep the former items",
         account({{first, recordOf(1, 5, 2)}, {second, recordOf(1, 7, 3)}}), chooseSecond,
         registeredState(second, "Corvel Mart", "Front Till", "D-100", "owner@shop.example", true,
                         2, 2),
         false},
        {"upload true is off", account({{first, recordOf(true, 4, 0)}}), none,
         registeredState(first, "Corvel Mart", "Front Till", "D-100", "owner@shop.example", false,
                         1, 0),
         false},
        {"fractional values count by their integer part", account({{first, recordOf(1, 4.9, 2.0)}}),
         none,
         registeredState(first, "Corvel Mart", "Front Till", "D-100", "owner@shop.example", true, 1,
                         2),
         false},
        {"negative and text values keep the former items",
         account({{first, recordOf(1, 3, 1)}, {second, recordOf(1, "5", -1)}}), chooseSecond,
         registeredState(second, "Corvel Mart", "Front Till", "D-100", "owner@shop.example", true,
                         0, 1),
         false},
        {"no supported queue left: only the combo box is hidden", none,
         [this] {
             // A failure here leaves only this lambda, and the state comparison in the loop still
             // runs. The selection that follows is what makes the window notice that the queues
             // are gone.
             ASSERT_TRUE(cups_.deleteAllQueues());
             test::chooseItem(vc().printerComboBox(), 1);
         },
         noQueue, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the case before. Cases whose account step does nothing rely on this,
        // the last one too, which comes after a case that wrote records.
        test::removeTree(installation_.paths.accountFile);
        // Adds the queues again if a case has deleted them; a listing that fails counts as empty
        // here. The expected states were built before the loop and hold the IDs of that time, so
        // they rely on the queues coming back under the same names and in the same order.
        if (cups_.destinations().value_or(std::vector<std::string>{}).empty()) addStandardQueues();
        c.account();
        launch();
        c.steps();
        EXPECT_EQ(state(), c.expected);
        // This asks whether the optional holds a value, not whether that value is true. A case
        // with false is still checked, and only std::nullopt skips the check.
        if (c.usernameFocused) {
            EXPECT_EQ(usernameFocused(), *c.usernameFocused);
        }
        EXPECT_TRUE(takeShownAlerts().empty());
        ui_.reset();
    }
}

TEST_F(CupsViewControllerTest, SwitchingBetweenARegisteredAndAnUnregisteredQueue) {
    addStandardQueues();
    // Only the first queue gets a record, so the window opens registered and each change of item
    // crosses between the two views.
    writeAccount({{ids_[0], printerRecord("owner@shop.example", "Corvel Mart", "Front Till",
                                          "D-100", 1, 3, 1)}});
    launch();
    const ViewState registered = registeredState(ids_[0], "Corvel Mart", "Front Till", "D-100",
                                                 "owner@shop.example", true, 0, 1);
    EXPECT_EQ(state(), registered);

    test::chooseItem(vc().printerComboBox(), 1);
    EXPECT_EQ(state(), unregisteredState(ids_[1]));
    // The user is going through the list: the focus stays there.
    EXPECT_EQ(ui_->window().focusWidget(), vc().printerComboBox());
    // An unregistered queue shown at launch does put the focus into the user name field, as
    // ViewStates checks. A change made through the combo box must not, or someone stepping through
    // the list would be thrown out of it.
    EXPECT_FALSE(usernameFocused());

    // What the user types here is gone after a switch and back.
    QTest::keyClicks(vc().usernameTextField(), QStringLiteral("someone@else.example"));
    QTest::keyClicks(vc().passwordTextField(), QStringLiteral("typed"));
    test::chooseItem(vc().printerComboBox(), 0);
    EXPECT_EQ(state(), registered);
    EXPECT_EQ(vc().winDelegate()->password(), "********") << "the stored password is never shown";

    test::chooseItem(vc().printerComboBox(), 1);
    EXPECT_EQ(state(), unregisteredState(ids_[1]));
}

TEST_F(CupsViewControllerTest, SwitchingTurnsShowPasswordOffAndShowsTheMaskedField) {
    addStandardQueues();
    struct Case {
        const char* name;
        json::Value account;
        ViewState expected;
    };
    // Neither case has a record for ids_[0], so the window opens in the unregistered view, where a
    // password can be typed. The two differ only in the view that the switch leads to.
    const std::vector<Case> cases = {
        {"to a queue without record", json::Value::object(), unregisteredState(ids_[1])},
        {"to a queue with record",
         {{ids_[1], printerRecord("u@x.example", "R", "N", "D-7", 1, 4, 0)}},
         registeredState(ids_[1], "R", "N", "D-7", "u@x.example", true, 1, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeAccount(c.account);
        launch();
        clickShowPassword();
        ASSERT_TRUE(vc().showPasswordButton()->isChecked());
        ASSERT_TRUE(vc().passwordTextField()->isHidden());
        // Typed into the visible plain field so that there is a password in clear to lose: the
        // state compared after the switch must have the check box off and the masked field back.
        QTest::keyClicks(vc().insecurePasswordTextField(), QStringLiteral("visible"));
        test::chooseItem(vc().printerComboBox(), 1);
        EXPECT_EQ(state(), c.expected);
        ui_.reset();
    }
}

TEST_F(CupsViewControllerTest, ShowPasswordKeepsOneTextInBothFields) {
    addStandardQueues();
    launch();
    QTest::keyClicks(vc().passwordTextField(), QStringLiteral("s3cret"));
    // Taken after the typing, so it includes the text. The expected state below is this copy with
    // three members changed, and so a change to any other captured member fails the comparison.
    ViewState before = state();

    clickShowPassword();
    ViewState shown = before;
    shown.showPasswordOn = true;
    shown.secureShown = false;
    shown.insecureShown = true;
    ViewState now = state();
    EXPECT_EQ(now, shown) << "only the visibility changes";
    EXPECT_EQ(vc().insecurePasswordTextField()->text(), QStringLiteral("s3cret"));

    // Typed while the plain field is visible: the masked field's text too.
    QTest::keyClicks(vc().insecurePasswordTextField(), QStringLiteral("X"));
    // No click lies between the typing and this check, so the text has to be carried over while
    // typing and not when the check box changes. The delegate's password, checked next, has to
    // follow as well.
    EXPECT_EQ(vc().passwordTextField()->text(), QStringLiteral("s3cretX"));
    EXPECT_EQ(vc().winDelegate()->password(), "s3cretX");

    clickShowPassword();
    EXPECT_FALSE(vc().showPasswordButton()->isChecked());
    EXPECT_FALSE(vc().passwordTextField()->isHidden());
    EXPECT_TRUE(vc().insecurePasswordTextField()->isHidden());
    // Turning the check box off only swaps the two fields back. Unlike a change of queue, it must
    // not lose what was typed.
    EXPECT_EQ(vc().passwordTextField()->text(), QStringLiteral("s3cretX")) << "never cleared";
    EXPECT_EQ(vc().insecurePasswordTextField()->text(), QStringLiteral("s3cretX"));
}

TEST_F(CupsViewControllerTest, EveryQueueDeletedWhileOpenHidesTheComboBoxAndLogs) {
    addStandardQueues();
    struct Case {
        const char* name;
        json::Value account;
        bool showPasswordFirst;
    };
    const std::vector<Case> cases = {
        {"registered view",
         {{ids_[0], printerRecord("u@x.example", "R", "N", "D-7", 0, 5, 2)}},
         false},
        {"unregistered view with the password in clear", json::Value::object(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before has deleted every queue. They have to be back before launch(), since a
        // window that finds no supported queue opens with the "Error" box instead.
        if (cups_.destinations().value_or(std::vector<std::string>{}).empty()) addStandardQueues();
        writeAccount(c.account);
        launch();
        if (c.showPasswordFirst) {
            clickShowPassword();
            QTest::keyClicks(vc().insecurePasswordTextField(), QStringLiteral("typed"));
        }
        QTest::keyClicks(vc().usernameTextField(), QStringLiteral("x"));
        const QStringList items = comboItems();
        // The expected state is read from the window after the typing and before the deletion.
        // Whatever the user name field and the other controls hold at that moment must outlast the
        // loss of the queues, apart from the members changed below.
        ViewState expected = state();
        expected.comboShown = false;
        // changedSelectedPrinter still resets the password fields.
        expected.showPasswordOn = false;
        expected.secureShown = true;
        expected.insecureShown = false;

        ASSERT_TRUE(cups_.deleteAllQueues());
        // Cleared right before the selection, so that the count below covers this one step: "No
        // printer queue" must be logged exactly once for it, not once per queue.
        log_.clear();
        test::chooseItem(vc().printerComboBox(), 1);
        EXPECT_EQ(state(), expected);
        // The combo box is hidden but not emptied, and its items stay as they were.
        EXPECT_EQ(comboItems(), items);
        const std::vector<std::string> lines = log_.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "No printer queue"), 1);
        EXPECT_TRUE(takeShownAlerts().empty());
        ui_.reset();
    }
}

// With no supported queue at launch, a real "Error" box comes before the
// window is usable, and dismissing it ends the application.
TEST_F(CupsViewControllerTest, NoSupportedQueueAtLaunchShowsTheErrorAndEndsTheApplication) {
    ASSERT_TRUE(cups_.addQueue("Old", "Corvel VK-2 Series", std::string("Old One")));
    ASSERT_TRUE(cups_.addQueue("Office", "Generic Text"));
    // launch() does not fit here: awakeFromNib() stays inside the message box until it is
    // dismissed, and the application is then to end, so there is no window to wait for.
    ui_ = std::make_unique<MainInterface>(installation_);
    // Optionals tell a box that never came from one with an empty text: if the handler below does
    // not run they stay without a value, and the comparisons fail.
    std::optional<QString> text, informative, details;
    QStringList buttons;
    std::optional<bool> terminatingWhileShown;
    // Set up before awakeFromNib(), because that call returns only after the box is answered. The
    // handler reads everything from the box before it clicks, while the box is still open.
    const test::MessageBoxAnswer user("the \"Error\" message box", [&](QMessageBox* box) {
        text = box->text();
        informative = box->informativeText();
        details = box->detailedText();
        // The alert's own buttons: the box adds one that shows the details.
        for (QAbstractButton* b : box->buttons()) {
            if (box->buttonRole(b) != QMessageBox::ActionRole) buttons << b->text();
        }
        terminatingWhileShown = AppDelegate::terminationRequested();
        // button(QMessageBox::Ok) is null when the box's button was not added as the standard OK
        // button. The default button is clicked then, so that the box closes either way.
        box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click()
                                     : box->defaultButton()->click();
    });
    vc().awakeFromNib();
    ASSERT_TRUE(user.answered());
    EXPECT_EQ(text, QStringLiteral("Error"));
    EXPECT_EQ(informative,
              QStringLiteral("Please create the printer queue of Corvel printer, first.Close "
                             "application."));
    EXPECT_EQ(buttons, QStringList{QStringLiteral("OK")});
    // The details say which queues were found, why none counts, and how to
    // add one.
    ASSERT_TRUE(details.has_value());
    const std::string said = details->toStdString();
    for (const std::string part :
         {"Old: its make and model \"Corvel VK-2 Series\": the Corvel VK series is not supported",
          "Office: its make and model \"Generic Text\" does not begin with \"Corvel\"", "lpinfo -m",
          "lpadmin -p"}) {
        EXPECT_NE(said.find(part), std::string::npos) << part << " in:\n" << said;
    }
    // The optional equals false only if the handler ran and saw no request, so a box that never
    // appeared fails here too. The next check then shows that the request was made between the
    // click and the return of awakeFromNib().
    EXPECT_EQ(terminatingWhileShown, false) << "the application ends only once it is dismissed";
    EXPECT_TRUE(AppDelegate::terminationRequested());
    EXPECT_TRUE(vc().printerIDs().empty());
    EXPECT_EQ(vc().printerComboBox()->count(), 0);
    EXPECT_EQ(test::runEventLoopUntilQuit(), 0) << "the event loop ends at its first turn";
}

TEST_F(CupsViewControllerTest, TheDashboardLinkOfARegisteredQueueCarriesTheStoredUserName) {
    addStandardQueues();
    // Only the second queue has a record, so the user name can get into the link only if the
    // button follows the queue chosen below and not the one shown at launch.
    writeAccount(
        {{ids_[1], printerRecord("till-2.owner@corvel-mart.example", "R", "N", "D-7", 1, 4, 0)}});
    launch();
    // Has to exist before the click, so that the address the button opens is recorded here.
    test::UrlCatcher browser;
    test::chooseItem(vc().printerComboBox(), 1);
    QTest::mouseClick(ui_->dashboardButton(), Qt::LeftButton);
    // Comparing the whole list also checks that one click opens one address. The "@", the dot and
    // the hyphens of the user name are expected in the query just as they are stored.
    EXPECT_EQ(browser.opened(),
              std::vector<std::string>{
                  "https://dashboard.example.test/login?login=till-2.owner@corvel-mart.example"});
}

}  // namespace
}  // namespace tallyra::app
