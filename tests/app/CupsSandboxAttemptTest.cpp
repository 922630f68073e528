// What the real window lets the user do around a registration or re-login:
// while an attempt runs nothing can start another one; Enter in the form
// registers; texts from the service are shown on one line and bounded; and
// the arrow keys in the printer list keep the focus there.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "CloudTestSupport.h"
#include "FlowTestSupport.h"
#include "GatedCloud.h"

namespace tallyra::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::GatedCloud;
using test::kConnectPath;
using test::kCounterQueue;
using test::kDevicesPath;
using test::kGoodCreation;
using test::kGoodLogin;
using test::kKitchenQueue;
using test::kLoginPath;
using test::kRetailerPassword;
using test::kRetailerUser;

// ---- one attempt at a time ------------------------------------------------------

// What the user tries while the attempt runs, as a user does it: the
// buttons' mnemonics, Enter in the form's fields, typing, and the queue
// list's keys.
struct AttemptCase {
    const char* name;
    bool relogin;  // the attempt is a re-login of the registered Counter queue
};
void PrintTo(const AttemptCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxOneAttempt : public test::WindowFlowTest,
                              public ::testing::WithParamInterface<AttemptCase> {
  protected:
    // Everything that could start an attempt or change its queue.
    void expectFormLocked(const std::string& when) {
        SCOPED_TRACE(when);
        EXPECT_FALSE(vc().printerComboBox()->isEnabled());
        EXPECT_FALSE(vc().usernameTextField()->isEnabled());
        EXPECT_FALSE(vc().passwordTextField()->isEnabled());
        EXPECT_FALSE(vc().insecurePasswordTextField()->isEnabled());
        EXPECT_FALSE(vc().showPasswordButton()->isEnabled());
        EXPECT_FALSE(vc().registerButton()->isEnabled());
        EXPECT_FALSE(vc().reloadButton()->isEnabled());
    }

    // A key pressed while `target` has the keyboard focus: sent to it, as the
    // window sends a key to its focus widget (a disabled one ignores it).
    static void key(QWidget* target, Qt::Key k, Qt::KeyboardModifiers mods = {}) {
        QTest::keyClick(target, k, mods);
    }
};

TEST_P(CupsSandboxOneAttempt, NothingStartsAnotherAttemptUntilItEnds) {
    const bool relogin = GetParam().relogin;
    GatedCloud cloud;
    useCloudOrigin(cloud.origin());
    launch();
    selectQueue(kCounterQueue);
    if (relogin) {
        registerQueue(kCounterQueue);
        ASSERT_FALSE(HasFailure());
    } else {
        typeCredentials(kRetailerUser, kRetailerPassword);
    }
    const std::string typedUser = vc().usernameTextField()->text().toStdString();
    // Answers for every alert that may come, so that none waits for a user.
    for (int i = 0; i < 3; ++i) answerNextAlert(0);

    cloud.close();
    QWidget* window = &ui().window();
    // The attempt starts from the keyboard too: the mnemonic of its button.
    // (A mnemonic clicks its button as a press and a later release.)
    key(window, relogin ? Qt::Key_A : Qt::Key_R, Qt::AltModifier);
    // Past the re-login's pause: its requests are on their way and held.
    ASSERT_TRUE(runUntil([&] { return cloud.countTo(kLoginPath) == (relogin ? 2u : 1u); }, 5s))
        << "the mnemonic started no sign-in";
    expectFormLocked("signing in");

    const struct {
        const char* what;
        std::function<void()> act;
    } tries[] = {
        {"Alt+R, Register Device's mnemonic", [&] { key(window, Qt::Key_R, Qt::AltModifier); }},
        {"Alt+A, Sign In Again's mnemonic", [&] { key(window, Qt::Key_A, Qt::AltModifier); }},
        {"Enter in the user name", [&] { key(vc().usernameTextField(), Qt::Key_Return); }},
        {"Enter in the password", [&] { key(vc().passwordTextField(), Qt::Key_Return); }},
        {"typing into the user name",
         [&] { QTest::keyClicks(vc().usernameTextField(), QStringLiteral("zz")); }},
        {"Down in the queue list", [&] { key(vc().printerComboBox(), Qt::Key_Down); }},
        {"Alt+Q into the queue list, then Down",
         [&] {
             key(window, Qt::Key_Q, Qt::AltModifier);
             key(QApplication::focusWidget() ? QApplication::focusWidget() : window, Qt::Key_Down);
         }},
        {"Alt+Down, opening the queue list",
         [&] { key(vc().printerComboBox(), Qt::Key_Down, Qt::AltModifier); }},
    };
    for (const auto& t : tries) {
        SCOPED_TRACE(t.what);
        t.act();
        runFor(100ms);
        EXPECT_EQ(vc().printerComboBox()->currentIndex(), 0) << "the queue list moved";
        EXPECT_FALSE(vc().printerComboBox()->view()->isVisible()) << "the queue list opened";
        EXPECT_EQ(vc().selectedPrinterID(), kCounterQueue);
        EXPECT_EQ(vc().usernameTextField()->text().toStdString(), typedUser);
        EXPECT_EQ(cloud.countTo(kLoginPath), relogin ? 2u : 1u) << "a second sign-in went out";
        expectFormLocked(t.what);
    }
    // Long enough for a re-login started by a try to have signed in.
    runFor(1500ms);
    EXPECT_EQ(cloud.countTo(kLoginPath), relogin ? 2u : 1u) << "a second sign-in went out";
    expectFormLocked("while the answers are held");

    cloud.open();
    const char* last = relogin ? kConnectPath : kDevicesPath;
    ASSERT_TRUE(runUntil([&] { return cloud.countTo(last) >= 1; }));
    const std::size_t saves = relogin ? 2 : 1;
    ASSERT_TRUE(runUntil([&] { return savesMade() >= saves; })) << helper_->log();
    // Long enough for a second attempt (pause included) to have gone out.
    runFor(2500ms);

    const std::vector<ShownAlert> shown = takeShownAlerts();
    EXPECT_EQ(shown.size(), relogin ? 0u : 1u);
    EXPECT_EQ(discardAlertAnswers(), relogin ? 3 : 2);
    EXPECT_EQ(cloud.countTo(kDevicesPath), 1u) << "a second cloud device was created";
    EXPECT_EQ(cloud.countTo(kLoginPath), relogin ? 2u : 1u);
    EXPECT_EQ(cloud.countTo(kConnectPath), relogin ? 1u : 0u);
    EXPECT_EQ(savesMade(), relogin ? 2u : 1u);
    const std::optional<json::Value> file = accountFile();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->size(), 1u) << file->dump();
    EXPECT_TRUE(file->contains(kCounterQueue)) << file->dump();
    // Over: the form is the registered queue's again.
    EXPECT_TRUE(vc().printerComboBox()->isEnabled());
    EXPECT_TRUE(vc().reloadButton()->isEnabled());
    EXPECT_EQ(vc().selectedPrinterID(), kCounterQueue);
}

INSTANTIATE_TEST_SUITE_P(CupsSandbox, CupsSandboxOneAttempt,
                         ::testing::Values(AttemptCase{"Registration", false},
                                           AttemptCase{"Relogin", true}),
                         test::CaseName{});

// ---- Enter in the form ----------------------------------------------------------

struct EnterCase {
    const char* name;
    bool plainFieldShown;                         // the show-password box is on
    QLineEdit* (ViewController::*field)() const;  // where Enter is pressed
};
void PrintTo(const EnterCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxEnterRegisters : public test::WindowFlowTest,
                                  public ::testing::WithParamInterface<EnterCase> {};

TEST_P(CupsSandboxEnterRegisters, AsRegisterDeviceDoes) {
    const EnterCase& c = GetParam();
    launch();
    const std::string queue = vc().selectedPrinterID();
    if (c.plainFieldShown) vc().showPasswordButton()->click();
    typeCredentials(kRetailerUser, kRetailerPassword);
    answerNextAlert(0);
    QTest::keyClick((vc().*c.field)(), Qt::Key_Return);
    const std::vector<ShownAlert> shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_TRUE(waitForSaves(1)) << helper_->log();
    const json::Value record = accountFile().value_or(json::Value::object())[queue];
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["password"], kRetailerPassword);
    EXPECT_EQ(shown[0].informativeText.toStdString(),
              test::confirmationText(test::kRetailerName, record["device_id"].get<std::string>()));
    EXPECT_EQ(standin_->answered("POST", kDevicesPath), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    CupsSandbox, CupsSandboxEnterRegisters,
    ::testing::Values(EnterCase{"InTheUserNameField", false, &ViewController::usernameTextField},
                      EnterCase{"InTheMaskedField", false, &ViewController::passwordTextField},
                      EnterCase{"InThePlainField", true,
                                &ViewController::insecurePasswordTextField}),
    test::CaseName{});

using CupsSandboxForm = test::WindowFlowTest;

TEST_F(CupsSandboxForm, EnterWithAnEmptyPasswordSendsNothing) {
    launch();
    QTest::keyClicks(vc().usernameTextField(), QString::fromUtf8(kRetailerUser));
    QTest::keyClick(vc().usernameTextField(), Qt::Key_Return);
    QTest::keyClick(vc().passwordTextField(), Qt::Key_Return);
    runFor(500ms);
    EXPECT_TRUE(takeShownAlerts().empty());
    EXPECT_EQ(standin_->answered("GET", kLoginPath), 0u);
    EXPECT_TRUE(vc().registerButton()->isEnabled());
}

// ---- texts from the service -------------------------------------------------------

QString retailerNameOfLines(int lines) {
    QString name;
    for (int i = 0; i < lines; ++i) name += QStringLiteral("Line %1\n").arg(i);
    return name + QStringLiteral("DeviceID : forged");
}

// A retailer name of 300 lines that ends in a "DeviceID" line of its own, a
// device name with control characters and a device ID with a line break: the
// confirmation keeps its three lines, the labels one line each, every value
// cut to 80 characters; the record keeps what the service said.
TEST_F(CupsSandboxForm, TextsFromTheServiceAreShownOnOneLineAndBounded) {
    const QString name = retailerNameOfLines(300);
    json::Value login = *json::parse(kGoodLogin);
    login["result"]["name"] = name.toStdString();
    const std::string deviceId = "d-1\nDeviceID : d-2";
    const std::string deviceName = "Counter\t1\x1b[2J\x07";
    json::Value creation = *json::parse(kGoodCreation);
    creation["result"]["device_id"] = deviceId;
    creation["result"]["name"] = deviceName;
    GatedCloud cloud(login.dump(), creation.dump());
    useCloudOrigin(cloud.origin());
    launch();
    const std::string queue = vc().selectedPrinterID();
    pressRegister();
    const std::vector<ShownAlert> shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_TRUE(waitForSaves(1)) << helper_->log();

    const QString text = shown[0].informativeText;
    const QStringList lines = text.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 4) << text.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("Device registration successful"));
    EXPECT_EQ(lines[1], QString());
    ASSERT_TRUE(lines[2].startsWith(QStringLiteral("Retailer : Line 0"))) << text.toStdString();
    const QString retailer = lines[2].mid(11);
    EXPECT_EQ(retailer.size(), 80);
    EXPECT_TRUE(retailer.endsWith(QChar(0x2026))) << retailer.toStdString();
    // The device ID's line break shows as a sign, on the ID's one line.
    EXPECT_EQ(lines[3], QStringLiteral("DeviceID : d-1\u21b5DeviceID : d-2"));

    auto isOneLine = [](const QString& s) {
        for (const QChar ch : s) {
            if (ch.category() == QChar::Other_Control || ch == QChar::LineSeparator ||
                ch == QChar::ParagraphSeparator) {
                return false;
            }
        }
        return s.size() <= 80;
    };
    for (const QLabel* label :
         {vc().retailerNameLabel(), vc().deviceNameLabel(), vc().deviceIDLabel()}) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_FALSE(label->text().isEmpty());
        EXPECT_TRUE(isOneLine(label->text())) << label->text().toStdString();
    }
    EXPECT_EQ(vc().retailerNameLabel()->text(), retailer);
    EXPECT_TRUE(vc().deviceNameLabel()->text().startsWith(QStringLiteral("Counter")));

    const json::Value record = accountFile().value_or(json::Value::object())[queue];
    EXPECT_EQ(record["retailer_name"], name.toStdString());
    EXPECT_EQ(record["device_id"], deviceId);
    EXPECT_EQ(record["device_name"], deviceName);
}

// ---- the printer list and the keyboard ----------------------------------------------

// Up and down the list over a registered and an unregistered queue: each
// view comes, the focus stays in the list, and Space there opens nothing in
// the browser.
TEST_F(CupsSandboxForm, ArrowKeysInThePrinterListKeepTheFocusThere) {
    launch();
    registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());
    test::UrlCatcher browser;
    QComboBox* list = vc().printerComboBox();
    list->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(runUntil([&] { return QApplication::focusWidget() == list; }));
    const std::vector<std::string>& ids = vc().printerIDs();
    const int counter =
        static_cast<int>(std::find(ids.begin(), ids.end(), kCounterQueue) - ids.begin());
    const int kitchen =
        static_cast<int>(std::find(ids.begin(), ids.end(), kKitchenQueue) - ids.begin());
    ASSERT_EQ(std::abs(counter - kitchen), 1) << "the two queues are not neighbours";
    const Qt::Key toKitchen = kitchen > counter ? Qt::Key_Down : Qt::Key_Up;
    const Qt::Key toCounter = kitchen > counter ? Qt::Key_Up : Qt::Key_Down;
    const struct {
        Qt::Key key;
        const char* queue;
        bool registered;
    } steps[] = {{toKitchen, kKitchenQueue, false},
                 {toCounter, kCounterQueue, true},
                 {toKitchen, kKitchenQueue, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.queue);
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        QTest::keyClick(focused, step.key);
        EXPECT_EQ(vc().selectedPrinterID(), step.queue);
        EXPECT_EQ(vc().reloadButton()->isHidden(), !step.registered);
        EXPECT_EQ(QApplication::focusWidget(), list)
            << "the focus went to "
            << (QApplication::focusWidget()
                    ? QApplication::focusWidget()->objectName().toStdString()
                    : std::string("nothing"));
    }
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    QTest::keyClick(focused, Qt::Key_Space);
    runFor(200ms);
    list->hidePopup();
    EXPECT_TRUE(browser.opened().empty()) << browser.opened().front();
    EXPECT_TRUE(takeShownAlerts().empty());
}

}  // namespace
}  // namespace tallyra::app
