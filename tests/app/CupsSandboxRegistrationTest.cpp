// Registration of a queue from the real window: the stand-in's retailer signs
// in, a device is created, the record is saved through the real helper and
// confirmed; and every way the attempt can fail ends in an alert and a form
// the user can use again.
#include <InstallationConstants.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cstdlib>

#include "CloudTestSupport.h"
#include "FlowTestSupport.h"
#include "QueuePpd.h"

namespace tallyra::app {
namespace {

using test::kCounterQueue;
using test::kKitchenQueue;
using test::kRetailerName;
using test::kRetailerPassword;
using test::kRetailerUser;

// The order matters as well as the names: the success test collects the record's keys in iteration
// order and compares the two lists element by element. The order is not alphabetical, so a JSON
// type that sorted its members would fail here too. A member added to the record has to be added
// here at the same position.
const char* const kRecordKeys[] = {"username",         "password",     "device_id",
                                   "device_session",   "device_name",  "retailer_name",
                                   "retailer_session", "retailer_key", "retailer_id",
                                   "upload",           "qr_code_size", "micro_receipt_setting"};

using CupsSandboxRegistration = test::WindowFlowTest;

// ---- success ----------------------------------------------------------------

struct TypedCase {
    const char* name;
    bool plainFieldShown;  // the password is typed while the show-password box is on
};
// GoogleTest finds this overload through the argument's namespace and prints the case name;
// without it a failing case would be reported as the raw bytes of the struct.
void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxRegistrationTyped : public test::WindowFlowTest,
                                     public ::testing::WithParamInterface<TypedCase> {};

// Runs a full registration once per password field, then compares four views of the result: the
// saved file, the window's settings, the alert text and the visible form. Both fields must lead to
// the same record, so the parameter affects just the steps before the typing.
TEST_P(CupsSandboxRegistrationTyped, StoresTheTwelveMembersSavesOnceAndConfirms) {
    launch();
    ASSERT_EQ(vc().selectedPrinterID(), vc().printerIDs().front());
    const std::string queue = vc().selectedPrinterID();
    if (GetParam().plainFieldShown) vc().showPasswordButton()->click();
    // Confirms that the click on the box took effect before anything is typed; otherwise the
    // plain-field case could silently repeat the masked one. isHidden() reads the field's own hide
    // flag and does not depend on whether its parents are on screen.
    ASSERT_EQ(vc().insecurePasswordTextField()->isHidden(), !GetParam().plainFieldShown);
    typeCredentials(kRetailerUser, kRetailerPassword);

    // The answer is queued before the click, because the alert needs a reply when it appears.
    // Index 0 is the first button, here the lone OK.
    answerNextAlert(0);
    click(vc().registerButton());
    // Checked straight after the click, with no wait in between, while the attempt is still under
    // way. Once the alert wait below has run, the attempt may be over and the state would prove
    // nothing.
    EXPECT_FALSE(vc().registerButton()->isEnabled())
        << "the button stays enabled during the attempt";
    const std::vector<ShownAlert> shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_TRUE(waitForSaves(1)) << helper_->log();

    const std::optional<json::Value> file = accountFile();
    ASSERT_TRUE(file.has_value());
    // One member means the file holds this queue and no entry for the others the window lists.
    ASSERT_EQ(file->size(), 1u) << file->dump();
    const json::Value& record = (*file)[queue];
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, std::vector<std::string>(std::begin(kRecordKeys), std::end(kRecordKeys)));
    EXPECT_EQ(record["username"], kRetailerUser);
    EXPECT_EQ(record["password"], kRetailerPassword);
    EXPECT_EQ(record["retailer_name"], kRetailerName);
    for (const char* key : {"device_id", "device_session", "device_name", "retailer_session",
                            "retailer_key", "retailer_id"}) {
        EXPECT_TRUE(record[key].is_string() && !record[key].get<std::string>().empty()) << key;
    }
    // The type is checked apart from the value, so that a number written as a string, a boolean or
    // a fraction is reported as such.
    EXPECT_TRUE(record["upload"].is_number_integer());
    EXPECT_EQ(record["upload"], 1);
    EXPECT_TRUE(record["qr_code_size"].is_number_integer());
    EXPECT_EQ(record["qr_code_size"], 4);
    EXPECT_TRUE(record["micro_receipt_setting"].is_number_integer());
    EXPECT_EQ(record["micro_receipt_setting"], 0);
    EXPECT_EQ(vc().printerSettings(), *file) << "the window and the file disagree";

    EXPECT_EQ(shown[0].messageText.toStdString(), "Register Device");
    // The expected text is built from the device_id read back from the file, which ties the
    // confirmation to the record that was really stored.
    EXPECT_EQ(shown[0].informativeText.toStdString(),
              test::confirmationText(kRetailerName, record["device_id"].get<std::string>()));
    EXPECT_EQ(shown[0].style, Alert::kInformationalStyle);
    EXPECT_EQ(shown[0].buttons, QStringList{QStringLiteral("OK")});

    EXPECT_EQ(standin_->answered("GET", "/retailers/login"), 1u);
    EXPECT_EQ(standin_->answered("POST", "/devices"), 1u);
    // Lets events run on for a while before counting, so that a second save set off by the
    // confirmation or a view refresh has time to show up.
    runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(savesMade(), 1u) << "the account file was saved more than once";
    // The last three arguments are the stored settings as the form shows them: upload 1 is a
    // ticked box, qr_code_size 4 is entry 1 of the size list (4 - 3 = 1), and
    // micro_receipt_setting 0 is entry 0.
    EXPECT_EQ(test::captureViewState(ui()),
              test::registeredState(queue, kRetailerName, record["device_name"],
                                    record["device_id"], kRetailerUser, true, 1, 0));
}

INSTANTIATE_TEST_SUITE_P(CupsSandbox, CupsSandboxRegistrationTyped,
                         ::testing::Values(TypedCase{"InTheMaskedField", false},
                                           TypedCase{"InThePlainField", true}),
                         test::CaseName{});

// The attempt belongs to the queue selected when the button was pressed:
// the list refuses another queue until the attempt has ended.
TEST_F(CupsSandboxRegistration, TheRecordGoesToTheQueueSelectedWhenTheButtonWasPressed) {
    // The Counter queue is selected explicitly, so that the later attempt to move to Kitchen is a
    // real change of selection.
    launch();
    selectQueue(kCounterQueue);
    // The position in printerIDs() is used as the combo box index, so both must list the queues in
    // the same order. The begin and end iterators come from separate calls, which requires
    // printerIDs() to hand out the same container each time.
    const int kitchen = static_cast<int>(
        std::find(vc().printerIDs().begin(), vc().printerIDs().end(), kKitchenQueue) -
        vc().printerIDs().begin());
    pressRegister();
    // Before any answer can arrive (the answers come through the event loop).
    test::chooseItem(vc().printerComboBox(), kitchen);
    // The refused choice must leave the selection untouched, not merely direct the record to the
    // right queue later.
    EXPECT_EQ(vc().selectedPrinterID(), kCounterQueue);
    ASSERT_EQ(waitForAlerts(1).size(), 1u);
    ASSERT_TRUE(waitForSaves(1));

    const std::optional<json::Value> file = accountFile();
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(file->contains(kCounterQueue)) << file->dump();
    EXPECT_FALSE(file->contains(kKitchenQueue)) << file->dump();
    const json::Value& record = (*file)[kCounterQueue];
    EXPECT_EQ(test::captureViewState(ui()),
              test::registeredState(kCounterQueue, kRetailerName, record["device_name"],
                                    record["device_id"], kRetailerUser, true, 1, 0));
    // Over: the list takes another queue again.
    selectQueue(kKitchenQueue);
    EXPECT_EQ(test::captureViewState(ui()), test::unregisteredState(kKitchenQueue));
}

// ---- the receipt producer ------------------------------------------------------

// The PPD of `queue` as the scheduler keeps it.
std::string schedulerPpd(const std::string& queue) {
    // Reads the file anew on each call, so polling it shows the change as soon as the scheduler's
    // copy has been replaced. For Kitchen the path ends in "/cupsd/root/ppd/Kitchen.ppd".
    return test::readFile(std::string(TALLYRA_TEST_RUNTIME_DIR) + "/cupsd/root/ppd/" + queue +
                          ".ppd");
}

TEST_F(CupsSandboxRegistration, TheRegisteredQueuesPpdRunsTheReceiptProducer) {
    launch();
    // The producer must start switched off; if it were already on, the wait after the registration
    // would succeed at once and prove nothing.
    ASSERT_FALSE(producer::producerIsOn(schedulerPpd(kCounterQueue)));
    registerQueue(kCounterQueue);
    // Switched on in the background, after the save.
    EXPECT_TRUE(test::waitFor([] { return producer::producerIsOn(schedulerPpd(kCounterQueue)); }))
        << schedulerPpd(kCounterQueue);
    EXPECT_FALSE(producer::producerIsOn(schedulerPpd(kKitchenQueue))) << "another queue changed";
    runFor(std::chrono::milliseconds(200));
    // registerQueue() has dealt with the confirmation by now, so an alert found here would be an
    // extra one, such as a complaint about switching the producer on.
    EXPECT_TRUE(takeShownAlerts().empty()) << "an alert followed the confirmation";
}

// The device URI of `queue` as the scheduler shows it.
std::string deviceUri(const std::string& address, const std::string& queue) {
    const test::CommandResult shown = test::runCommand({"lpstat", "-h", address, "-v", queue});
    const std::size_t at = shown.output.find(": ");
    if (shown.status != 0 || at == std::string::npos) return {};
    std::string uri = shown.output.substr(at + 2);
    while (!uri.empty() && (uri.back() == '\n' || uri.back() == ' ')) uri.pop_back();
    // lpstat shows a file: URI as its bare path.
    if (uri.starts_with("/")) uri = "file:" + uri;
    return uri;
}

// A queue that lost its PPD after the window listed it (the window lists no
// raw queue) still registers. Its raw jobs are captured through the receipt
// backend when its device URI can be wrapped; when it cannot (a URI that may
// carry a password the scheduler does not show), the alert after the
// confirmation says why its receipts are not captured.
TEST_F(CupsSandboxRegistration, ARawQueueRegistersWithItsRawJobsCapturedThroughTheBackend) {
    launch();
    // A receipt printer on the network's raw port.
    const std::string original = "socket://10.0.0.5:9100";
    const test::CommandResult raw = test::runCommand(
        {"lpadmin", "-h", cups_.address(), "-p", kKitchenQueue, "-m", "raw", "-v", original});
    ASSERT_EQ(raw.status, 0) << raw.errors;
    ASSERT_EQ(deviceUri(cups_.address(), kKitchenQueue), original);
    selectQueue(kKitchenQueue);
    typeCredentials(kRetailerUser, kRetailerPassword);
    answerNextAlert(0);
    click(vc().registerButton());

    ASSERT_EQ(waitForAlerts(1).size(), 1u);
    EXPECT_TRUE(test::waitFor([&] {
        return deviceUri(cups_.address(), kKitchenQueue) == "tallyra:" + original;
    })) << deviceUri(cups_.address(), kKitchenQueue);
    runFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(takeShownAlerts().empty()) << "an alert followed the confirmation";
    EXPECT_TRUE(vc().reloadButton()->isVisible()) << "the queue is not shown as registered";
}

TEST_F(CupsSandboxRegistration, ARawQueueThatCannotBeWrappedRegistersAndAnAlertSaysWhy) {
    launch();
    const std::string uri = "ipp://127.0.0.1:1/printers/Far";
    const test::CommandResult raw = test::runCommand(
        {"lpadmin", "-h", cups_.address(), "-p", kKitchenQueue, "-m", "raw", "-v", uri});
    ASSERT_EQ(raw.status, 0) << raw.errors;
    selectQueue(kKitchenQueue);
    typeCredentials(kRetailerUser, kRetailerPassword);
    answerNextAlert(0);
    answerNextAlert(0);
    click(vc().registerButton());

    const std::vector<ShownAlert> shown = waitForAlerts(2);
    ASSERT_EQ(shown.size(), 2u);
    const std::optional<json::Value> file = accountFile();
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->contains(kKitchenQueue)) << file->dump();
    EXPECT_EQ(shown[0].informativeText.toStdString(),
              test::confirmationText(kRetailerName,
                                     (*file)[kKitchenQueue]["device_id"].get<std::string>()));
    EXPECT_EQ(shown[1].messageText.toStdString(), "Receipts of this printer cannot be captured");
    const std::string reason = shown[1].informativeText.toStdString();
    EXPECT_NE(reason.find("queue 'Kitchen'"), std::string::npos) << reason;
    EXPECT_NE(reason.find(producer::kRawQueueReason), std::string::npos) << reason;
    EXPECT_NE(reason.find("may carry a user name or password"), std::string::npos) << reason;
    EXPECT_EQ(shown[1].style, Alert::kWarningStyle);
    EXPECT_EQ(shown[1].buttons, QStringList{QStringLiteral("OK")});
    EXPECT_EQ(deviceUri(cups_.address(), kKitchenQueue), uri) << "the device URI changed";
    EXPECT_TRUE(vc().reloadButton()->isVisible()) << "the queue is not shown as registered";
}

// ---- nothing to send ----------------------------------------------------------

TEST_F(CupsSandboxRegistration, AnEmptyFieldSendsNothingAndShowsNothing) {
    launch();
    // Covers the three ways a form can be incomplete: no user name, no password, and neither.
    const struct {
        const char* user;
        const char* password;
    } cases[] = {{"", "secret"}, {kRetailerUser, ""}, {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("user '") + c.user + "', password '" + c.password + "'");
        // Empties what the previous round left behind, in the field and in the delegate's copy of
        // the password. Without this, "secret" from the first case would still be there in the
        // second, which types a user name and no password; the form would then be complete and a
        // sign-in would be sent.
        vc().usernameTextField()->clear();
        vc().winDelegate()->setPassword("");
        typeCredentials(c.user, c.password);
        click(vc().registerButton());
        runFor(std::chrono::milliseconds(300));
        // An enabled button after the wait shows that no attempt is in progress, since a running
        // one keeps it disabled.
        EXPECT_TRUE(vc().registerButton()->isEnabled());
        EXPECT_TRUE(takeShownAlerts().empty());
    }
    // Counted after the loop, so a request from one of the three cases is enough to fail the test.
    EXPECT_EQ(standin_->answered("GET", "/retailers/login"), 0u);
    EXPECT_EQ(savesMade(), 0u);
}

// ---- refusals -----------------------------------------------------------------

TEST_F(CupsSandboxRegistration, ARefusedSignInShowsTheCommonAlertAndSendsNoDeviceRequest) {
    launch();
    typeCredentials(kRetailerUser, "not the password");
    answerNextAlert(0);
    click(vc().registerButton());
    const std::vector<ShownAlert> shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    // Compared with the window's own alert object instead of a literal, so the test checks which
    // alert was chosen and not how it is worded.
    EXPECT_EQ(shown[0].informativeText, vc().commonAlert()->informativeText());
    EXPECT_EQ(shown[0].style, Alert::kWarningStyle);

    EXPECT_EQ(standin_->answered("GET", "/retailers/login"), 1u);
    // The device is created with values from the sign-in answer, so a refused sign-in must end the
    // attempt before this request.
    EXPECT_EQ(standin_->answered("POST", "/devices"), 0u);
    EXPECT_EQ(savesMade(), 0u);
    EXPECT_FALSE(accountFile().has_value());
    // The form is ready again, emptied.
    EXPECT_EQ(test::captureViewState(ui()), test::unregisteredState(vc().printerIDs().front()));
}

// Answers of a cloud of the test's own: each one leaves the attempt without a
// usable record, so the common alert shows, nothing is stored and the form
// comes back.
struct OddCloudCase {
    const char* name;
    const char* login;     // body of the sign-in answer (status 200)
    const char* creation;  // body of the device creation answer
    // Separates the two places where an attempt can stop: false when the sign-in answer already
    // rules out the device request, true when the request goes out and the failure is found
    // afterwards.
    bool deviceRequestSent;
};
void PrintTo(const OddCloudCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxRegistrationOddCloud : public test::WindowFlowTest,
                                        public ::testing::WithParamInterface<OddCloudCase> {};

// Serves both canned answers from a local server and checks that a bad one leaves no trace in the
// window's settings, in the file or on the form.
TEST_P(CupsSandboxRegistrationOddCloud, ShowsTheCommonAlertAndStoresNothing) {
    const OddCloudCase& c = GetParam();
    test::LoopbackServer cloud;
    cloud.routes().Get("/retailers/login", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(c.login, "application/json");
    });
    cloud.routes().Post("/devices", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(c.creation, "application/json");
    });
    cloud.start();
    // Set after start(), when the server has an origin to give, and before launch(), so that the
    // window works with this cloud from the beginning.
    useCloudOrigin(cloud.origin());
    launch();
    pressRegister();

    const std::vector<ShownAlert> shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].informativeText, vc().commonAlert()->informativeText());
    // Tells a sign-in that was turned down from a creation answer that was: both show the same
    // alert, so the request count is what distinguishes them.
    EXPECT_EQ(cloud.countTo("/devices"), c.deviceRequestSent ? 1u : 0u);
    runFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(takeShownAlerts().empty());
    EXPECT_EQ(savesMade(), 0u);
    // An empty object means that not even a partial record stayed in the window, where a later
    // save could have written it out.
    EXPECT_EQ(vc().printerSettings(), json::Value::object());
    EXPECT_EQ(test::captureViewState(ui()), test::unregisteredState(vc().printerIDs().front()));
}

// A complete sign-in answer. Cases below use it as it is or repeat it with one member left out, so
// that the missing member is the sole difference.
constexpr char kGoodLogin[] =
    R"({"result":{"key":"k1","name":"Odd Shop","retailer_id":"r1","session":"s1"}})";
constexpr char kGoodCreation[] =
    R"({"result":{"device_id":"d1","name":"Counter 1","session":"ds1"}})";

// Each case spoils one answer and pairs it with a good one for the other request. For example,
// CreationErrorMember signs in with kGoodLogin, so the device request is sent and its error answer
// alone must cause the alert.
INSTANTIATE_TEST_SUITE_P(
    CupsSandbox, CupsSandboxRegistrationOddCloud,
    ::testing::Values(
        OddCloudCase{"SignInErrorMemberNull", R"({"error":null})", kGoodCreation, false},
        OddCloudCase{"SignInNotAnObject", R"([1,2,3])", kGoodCreation, false},
        // The client declines the device request: no retailer name.
        OddCloudCase{"SignInWithoutRetailerName",
                     R"({"result":{"key":"k1","retailer_id":"r1","session":"s1"}})", kGoodCreation,
                     false},
        OddCloudCase{"CreationErrorMember", kGoodLogin, R"({"error":{"code":401}})", true},
        OddCloudCase{"CreationNotAnObject", kGoodLogin, R"("device")", true},
        // The record would lack "retailer_id".
        OddCloudCase{"SignInWithoutRetailerId",
                     R"({"result":{"key":"k1","name":"Odd Shop","session":"s1"}})", kGoodCreation,
                     true},
        OddCloudCase{"CreationWithoutDeviceSession", kGoodLogin,
                     R"({"result":{"device_id":"d1","name":"Counter 1"}})", true}),
    test::CaseName{});

// ---- saving -------------------------------------------------------------------

TEST_F(CupsSandboxRegistration, WithTheHelperStoppedTheSaveFailureIsShownInsteadOfTheConfirmation) {
    // The helper is stopped after the launch, so the window starts normally and the failure
    // appears at the save, once the sign-in and the device creation have succeeded.
    launch();
    stopHelper();
    const std::string queue = vc().selectedPrinterID();
    pressRegister();

    const std::vector<ShownAlert> shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].messageText.toStdString(), "Unable to save the account file");
    const std::string text = shown[0].informativeText.toStdString();
    EXPECT_NE(text.find("is not running"), std::string::npos) << text;
    // The alert must name the socket it tried, which lets the user or an administrator see which
    // helper could not be reached.
    EXPECT_NE(text.find(constants::kHelperSocket), std::string::npos) << text;
    EXPECT_EQ(text.find("Device registration successful"), std::string::npos);
    EXPECT_EQ(shown[0].style, Alert::kWarningStyle);
    runFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(takeShownAlerts().empty()) << "a confirmation followed";

    // The record stays in the window, so the next successful save writes it.
    EXPECT_FALSE(accountFile().has_value());
    // The window keeps the record and shows the queue as registered although the file does not
    // exist, so at this point the two disagree on purpose.
    const json::Value settings = vc().printerSettings();
    ASSERT_TRUE(settings.contains(queue));
    EXPECT_EQ(settings[queue]["username"], kRetailerUser);
    EXPECT_TRUE(vc().reloadButton()->isVisible());
}

// ---- not connected ------------------------------------------------------------

// Inside a network namespace with only loopback (and a scheduler of its own,
// since the test run's one is out of reach there), the sign-in cannot reach
// the cloud. Only the parent test below runs this, inside the namespace.
TEST_F(CupsSandboxRegistration, DISABLED_OfflineChild) {
    // The DISABLED_ prefix keeps the test out of ordinary runs, and this check covers a run that
    // includes disabled tests. Outside the namespace the network may be reachable, and the
    // expected offline alert would not be certain.
    if (!std::getenv("TALLYRA_TEST_NETNS_CHILD")) GTEST_SKIP() << "runs only inside unshare -n";
    useCloudOrigin("https://cloud.example.test");
    launch();
    pressRegister();
    const std::vector<ShownAlert> shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    // The offline alert is expected here and not the common one that a refused sign-in shows.
    EXPECT_EQ(shown[0].informativeText, vc().internetOfflineAlert()->informativeText());
    EXPECT_EQ(shown[0].style, Alert::kWarningStyle);
    // The form is emptied and ready again.
    EXPECT_EQ(test::captureViewState(ui()), test::unregisteredState(vc().printerIDs().front()));
    EXPECT_EQ(savesMade(), 0u);
}

// A plain TEST without the window fixture: the child run sets up its own window and scheduler
// inside the namespace, and the parent just starts it and judges its result.
TEST(CupsSandboxRegistrationOffline, NotConnectedShowsTheOfflineAlertAndEmptiesTheForm) {
    // The string has to match the suite and test name of the child exactly. The suite name comes
    // from the alias used in TEST_F, so renaming the alias or the test means changing this string
    // as well.
    const std::optional<test::CommandResult> child =
        test::runInNetworkNamespace("CupsSandboxRegistration.DISABLED_OfflineChild");
    // An empty result means the namespace could not be made, which says nothing about the window;
    // it is therefore handled apart from a child test that ran and failed.
    if (!child) return test::skipOrFail("cannot make a network namespace here");
    test::expectTheChildTestPassed(*child);
}

}  // namespace
}  // namespace tallyra::app
