// Re-login of a registered queue from the real window: the reload button
// signs in again with the stored credentials after a pause of a second,
// connects the stored device and saves the refreshed record through the real
// helper. A refused password asks for the correct one in the re-enter-password
// sheet; a new password is stored only after the service accepted it, and
// every way out leaves a window the user can use again.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "CloudTestSupport.h"
#include "FlowTestSupport.h"
#include "HttpAsync.h"

namespace tallyra::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::kConnectPath;
using test::kCounterQueue;
using test::kDevicesPath;
using test::kKitchenQueue;
using test::kLoginPath;
using test::kRetailerName;
using test::kRetailerPassword;
using test::kRetailerUser;

using test::kLongestPause;
using test::kShortestPause;

// A password the stand-in refuses.
constexpr char kStalePassword[] = "an old password";
const bool kStalePasswordNeverLogged = test::forbidInLogs(kStalePassword);

constexpr char kQuestionText[] =
    "Unable to login to Corvel Cloud Services\n\nPassword is incorrect.\n"
    "Please confirm then enter correct password.";

// Answers of a cloud of the test's own.
constexpr char kGoodLogin[] =
    R"({"result":{"key":"k1","name":"Own Shop","retailer_id":"r1","session":"s1"}})";
constexpr char kGoodCreation[] =
    R"({"result":{"device_id":"d1","name":"Counter 1","session":"ds1"}})";
constexpr char kGoodConnection[] = R"({"result":{"name":"Counter 1","session":"ds2"}})";

const std::set<std::string> kRecordKeys = {
    "username",    "password",      "device_id",        "device_session",
    "device_name", "retailer_name", "retailer_session", "retailer_key",
    "retailer_id", "upload",        "qr_code_size",     "micro_receipt_setting"};

struct CloudAnswer {
    int status;
    const char* body;
};

// A request as the window handed it to the network layer.
struct SentRequest {
    std::string method;
    std::string path;
    QUrlQuery query;
    Clock::time_point at;
    std::string param(const char* name) const {
        return query.queryItemValue(QString::fromUtf8(name), QUrl::FullyDecoded).toStdString();
    }
};

class ReloginFlowTest : public test::WindowFlowTest {
  protected:
    void SetUp() override {
        test::WindowFlowTest::SetUp();
        HttpAsyncObserver observer;
        observer.willSend = [this](const HttpRequest& request) {
            const QUrl url(QString::fromStdString(request.url));
            std::lock_guard lock(sentMutex_);
            sent_.push_back(
                {request.method, url.path().toStdString(), QUrlQuery(url), Clock::now()});
        };
        setHttpAsyncObserver(std::move(observer));
    }
    void TearDown() override {
        setHttpAsyncObserver({});
        // A failed test may leave its guard's answer unused.
        if (guarded_ && HasFailure()) discardAlertAnswers();
        test::WindowFlowTest::TearDown();
    }

    // A test that expects no alert answers one anyway, so that an alert that
    // should not come fails the test instead of waiting for a user.
    void guardAgainstAlerts() {
        answerNextAlert(0);
        guarded_ = true;
    }
    // Runs events until the helper has made `saves` saves in all or an alert
    // has shown.
    bool runUntilSavedOrAlerted(std::size_t saves) {
        return runUntil([&] {
            for (ShownAlert& a : takeShownAlerts()) alerts_.push_back(std::move(a));
            return savesMade() >= saves || !alerts_.empty();
        });
    }
    // No alert has shown; drops the guard's answer.
    void expectNoAlert() {
        for (ShownAlert& a : takeShownAlerts()) alerts_.push_back(std::move(a));
        for (const ShownAlert& a : alerts_) {
            ADD_FAILURE() << "an alert was shown: " << a.messageText.toStdString() << "\n"
                          << a.informativeText.toStdString();
        }
        alerts_.clear();
        if (guarded_) discardAlertAnswers();
        guarded_ = false;
    }

    // The requests to `path` the window has sent so far, oldest first.
    std::vector<SentRequest> sent(const std::string& path) const {
        std::lock_guard lock(sentMutex_);
        std::vector<SentRequest> found;
        for (const SentRequest& r : sent_) {
            if (r.path == path) found.push_back(r);
        }
        return found;
    }

    // Serves the registration through `cloud`: its sign-in and the device
    // creation answer well; every later sign-in answers `relogin` and the
    // connection answers `connection`.
    void startOwnCloud(test::LoopbackServer& cloud, CloudAnswer relogin, CloudAnswer connection) {
        cloud.routes().Get(
            kLoginPath, [&cloud, relogin](const httplib::Request&, httplib::Response& res) {
                const bool registering = cloud.countTo(kLoginPath) == 1;
                res.status = registering ? 200 : relogin.status;
                res.set_content(registering ? kGoodLogin : relogin.body, "application/json");
            });
        cloud.routes().Post(kDevicesPath, [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kGoodCreation, "application/json");
        });
        cloud.routes().Post(kConnectPath,
                            [connection](const httplib::Request&, httplib::Response& res) {
                                res.status = connection.status;
                                res.set_content(connection.body, "application/json");
                            });
        cloud.start();
        useCloudOrigin(cloud.origin());
    }

    QDialog* sheet() { return qobject_cast<QDialog*>(vc().reEnterPasswordWindow()); }
    QPushButton* sheetButton(const char* name) {
        return vc().reEnterPasswordWindow()->findChild<QPushButton*>(name);
    }

    // The queue's record as the window holds it (null when there is none).
    json::Value stored(const std::string& queue) {
        const json::Value settings = vc().printerSettings();
        return settings.contains(queue) ? settings[queue] : json::Value();
    }
    void changeStored(const std::string& queue, const std::function<void(json::Value&)>& change) {
        vc().withPrinterSettings([&](json::Value& settings) { change(settings[queue]); });
    }
    // The queue's record in the account file (null when there is none).
    json::Value saved(const std::string& queue) const {
        const std::optional<json::Value> file = accountFile();
        return file && file->contains(queue) ? (*file)[queue] : json::Value();
    }

    // The registered view of `record`, the reload button enabled.
    void expectRegisteredView(const std::string& queue, const json::Value& record) {
        auto text = [&](const char* key) {
            const auto it = record.find(key);
            return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        auto number = [&](const char* key, int absent) {
            const auto it = record.find(key);
            return it != record.end() && it->is_number() ? it->get<int>() : absent;
        };
        EXPECT_EQ(test::captureViewState(ui()),
                  test::registeredState(queue, text("retailer_name"), text("device_name"),
                                        text("device_id"), text("username"),
                                        number("upload", 0) == 1, number("qr_code_size", 4) - 3,
                                        number("micro_receipt_setting", 0)));
    }

    static void expectQuestion(const ShownAlert& shown) {
        EXPECT_EQ(shown.messageText.toStdString(), "Corvel Cloud Services");
        EXPECT_EQ(shown.informativeText.toStdString(), kQuestionText);
        EXPECT_EQ(shown.buttons, (QStringList{QStringLiteral("YES"), QStringLiteral("NO")}));
        EXPECT_EQ(shown.style, Alert::kWarningStyle);
    }

    // Registers the Counter queue with the stand-in, makes its stored
    // password one the stand-in refuses, presses reload and answers the
    // question YES. Returns the record as the window then holds it.
    json::Value openSheet() {
        launch();
        registered_ = registerQueue(kCounterQueue);
        changeStored(kCounterQueue, [](json::Value& r) { r["password"] = kStalePassword; });
        answerNextAlert(0);
        click(vc().reloadButton());
        const std::vector<ShownAlert> shown = waitForAlerts(1);
        if (shown.size() != 1) {
            ADD_FAILURE() << shown.size()
                          << " alerts after the refused sign-in, not the question alone";
            return stored(kCounterQueue);
        }
        expectQuestion(shown[0]);
        EXPECT_TRUE(runUntil([&] { return sheet()->isVisible(); })) << "the sheet did not open";
        return stored(kCounterQueue);
    }

    json::Value registered_;

  private:
    bool guarded_ = false;
    std::vector<ShownAlert> alerts_;
    mutable std::mutex sentMutex_;
    std::vector<SentRequest> sent_;
};

using CupsSandboxRelogin = ReloginFlowTest;

// ---- accepted ---------------------------------------------------------------

TEST_F(CupsSandboxRelogin, SignsInAfterAPauseConnectsTheStoredDeviceAndSavesTheRefreshedRecord) {
    launch();
    const json::Value registered = registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());
    // Values the refreshed record must take from the answers again, and
    // settings it must copy rather than default.
    changeStored(kCounterQueue, [](json::Value& r) {
        r["retailer_name"] = "Stale Shop";
        r["retailer_key"] = "stale key";
        r["retailer_id"] = "stale id";
        r["device_name"] = "Stale Name";
        r["upload"] = 0;
        r["qr_code_size"] = 5;
        r["micro_receipt_setting"] = 2;
    });

    std::optional<std::pair<bool, std::size_t>> duringPause;  // reload enabled, sign-ins sent
    QObject timerScope;                                       // the timer goes with the test
    QTimer::singleShot(500ms, &timerScope, [&] {
        duringPause.emplace(vc().reloadButton()->isEnabled(), sent(kLoginPath).size());
    });
    guardAgainstAlerts();
    const Clock::time_point clicked = Clock::now();
    click(vc().reloadButton());
    ASSERT_TRUE(runUntilSavedOrAlerted(2)) << helper_->log();
    runFor(300ms);
    expectNoAlert();

    ASSERT_TRUE(duringPause.has_value()) << "the window was not live during the pause";
    EXPECT_FALSE(duringPause->first) << "the reload button stayed enabled";
    EXPECT_EQ(duringPause->second, 1u) << "signed in before the pause ended";

    const std::vector<SentRequest> signIns = sent(kLoginPath);
    ASSERT_EQ(signIns.size(), 2u);
    EXPECT_GE(signIns[1].at - clicked, kShortestPause);
    EXPECT_LT(signIns[1].at - clicked, kLongestPause);
    EXPECT_EQ(signIns[1].param("user_name"), kRetailerUser);
    EXPECT_EQ(signIns[1].param("password"), kRetailerPassword);
    const std::vector<SentRequest> connections = sent(kConnectPath);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].method, "POST");
    EXPECT_EQ(connections[0].param("device_id"), registered["device_id"].get<std::string>());
    EXPECT_EQ(standin_->answered("GET", kLoginPath), 2u);
    EXPECT_EQ(standin_->answered("POST", kConnectPath), 1u);

    const std::optional<json::Value> file = accountFile();
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(file->size(), 1u) << file->dump();
    const json::Value& record = (*file)[kCounterQueue];
    std::set<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.insert(key);
    EXPECT_EQ(keys, kRecordKeys);
    for (const char* kept :
         {"username", "password", "device_id", "retailer_key", "retailer_id", "device_name"}) {
        EXPECT_EQ(record[kept], registered[kept]) << kept;
    }
    EXPECT_EQ(record["retailer_name"], kRetailerName);
    for (const char* fresh : {"retailer_session", "device_session"}) {
        EXPECT_TRUE(record[fresh].is_string() && !record[fresh].get<std::string>().empty())
            << fresh;
        EXPECT_NE(record[fresh], registered[fresh]) << fresh << " was not refreshed";
    }
    EXPECT_EQ(record["upload"], 0);
    EXPECT_EQ(record["qr_code_size"], 5);
    EXPECT_EQ(record["micro_receipt_setting"], 2);
    EXPECT_EQ(vc().printerSettings(), *file) << "the window and the file disagree";

    EXPECT_EQ(savesMade(), 2u);
    expectRegisteredView(kCounterQueue, record);
}

// The window stays live during the pause, and the user tries another queue
// meanwhile: the list refuses it until the re-login has ended, and the
// refreshed record goes to the queue the reload began with.
TEST_F(CupsSandboxRelogin, TheRecordGoesToTheQueueTheReloadBeganWith) {
    launch();
    const json::Value registered = registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());
    const int kitchen = static_cast<int>(
        std::find(vc().printerIDs().begin(), vc().printerIDs().end(), kKitchenQueue) -
        vc().printerIDs().begin());
    std::optional<std::string> selectedDuringPause;
    QObject timerScope;  // the timer goes with the test
    QTimer::singleShot(300ms, &timerScope, [&] {
        test::chooseItem(vc().printerComboBox(), kitchen);
        selectedDuringPause = vc().selectedPrinterID();
    });
    guardAgainstAlerts();
    click(vc().reloadButton());
    runUntilSavedOrAlerted(2);
    runFor(300ms);
    expectNoAlert();
    ASSERT_EQ(savesMade(), 2u);
    EXPECT_EQ(selectedDuringPause, std::optional<std::string>(kCounterQueue));

    const std::optional<json::Value> file = accountFile();
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(file->contains(kKitchenQueue)) << file->dump();
    ASSERT_TRUE(file->contains(kCounterQueue)) << file->dump();
    EXPECT_NE((*file)[kCounterQueue]["retailer_session"], registered["retailer_session"]);
    expectRegisteredView(kCounterQueue, (*file)[kCounterQueue]);
    // Over: the list takes another queue again.
    selectQueue(kKitchenQueue);
    EXPECT_EQ(test::captureViewState(ui()), test::unregisteredState(kKitchenQueue));
}

TEST_F(CupsSandboxRelogin, WithoutAStoredUserNameOrPasswordNothingHappens) {
    launch();
    const json::Value registered = registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());
    const struct {
        const char* name;
        std::function<void(json::Value&)> change;
    } cases[] = {
        {"empty user name", [](json::Value& r) { r["username"] = ""; }},
        {"empty password", [](json::Value& r) { r["password"] = ""; }},
        {"no password", [](json::Value& r) { r.erase("password"); }},
        {"user name not a string", [](json::Value& r) { r["username"] = 7; }},
    };
    guardAgainstAlerts();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        changeStored(kCounterQueue, [&](json::Value& r) {
            r = registered;
            c.change(r);
        });
        const json::Value before = stored(kCounterQueue);
        click(vc().reloadButton());
        EXPECT_TRUE(vc().reloadButton()->isEnabled());
        EXPECT_EQ(stored(kCounterQueue), before);
    }
    // Longer than the pause: an attempt started above would have signed in.
    runFor(1500ms);
    EXPECT_EQ(sent(kLoginPath).size(), 1u);
    expectNoAlert();
    EXPECT_EQ(savesMade(), 1u);
}

// ---- the sign-in answer -------------------------------------------------------

// Only an "error" object whose "code" is the number 401 asks for the
// password; every other refusal is the common alert, without a connection
// (the client has no retailer values to connect with); a status that says
// the service is down is the offline alert.
enum class Shown { kQuestion, kCommon, kOffline, kRefusedDevice };
struct SignInCase {
    const char* name;
    CloudAnswer answer;
    Shown shown;
};
void PrintTo(const SignInCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxReloginSignInAnswer : public ReloginFlowTest,
                                       public ::testing::WithParamInterface<SignInCase> {};

TEST_P(CupsSandboxReloginSignInAnswer, AsksOnlyForTheNumber401AndElseShowsAnAlert) {
    const SignInCase& c = GetParam();
    test::LoopbackServer cloud;
    startOwnCloud(cloud, c.answer, {200, kGoodConnection});
    launch();
    const json::Value registered = registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());

    answerNextAlert(c.shown == Shown::kQuestion ? 1 : 0);  // the question answered NO
    guardAgainstAlerts();
    click(vc().reloadButton());
    const std::vector<ShownAlert> shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    if (c.shown == Shown::kQuestion) {
        expectQuestion(shown[0]);
    } else {
        const Alert* alert =
            c.shown == Shown::kOffline ? vc().internetOfflineAlert() : vc().commonAlert();
        EXPECT_EQ(shown[0].informativeText.toStdString(), alert->informativeText().toStdString());
    }
    runFor(300ms);
    expectNoAlert();
    EXPECT_FALSE(sheet()->isVisible());

    EXPECT_EQ(cloud.countTo(kLoginPath), 2u);
    EXPECT_EQ(cloud.countTo(kConnectPath), 0u);
    EXPECT_EQ(savesMade(), 1u);
    EXPECT_EQ(stored(kCounterQueue), registered);
    EXPECT_EQ(saved(kCounterQueue), registered);
    expectRegisteredView(kCounterQueue, registered);
}

INSTANTIATE_TEST_SUITE_P(
    CupsSandbox, CupsSandboxReloginSignInAnswer,
    ::testing::Values(
        SignInCase{"Code401",
                   {401, R"({"error":{"code":401,"message":"wrong password"}})"},
                   Shown::kQuestion},
        SignInCase{"Code401WithStatus200", {200, R"({"error":{"code":401}})"}, Shown::kQuestion},
        SignInCase{"Code401AsFraction", {401, R"({"error":{"code":401.0}})"}, Shown::kQuestion},
        SignInCase{"Code401AsString", {401, R"({"error":{"code":"401"}})"}, Shown::kCommon},
        SignInCase{
            "Code400", {400, R"({"error":{"code":400,"message":"missing"}})"}, Shown::kCommon},
        SignInCase{
            "ErrorWithoutCode", {401, R"({"error":{"message":"wrong password"}})"}, Shown::kCommon},
        SignInCase{"ErrorNotAnObject", {401, R"({"error":401})"}, Shown::kCommon},
        SignInCase{"ErrorNull", {200, R"({"error":null})"}, Shown::kCommon},
        SignInCase{"NotAnObject", {200, R"([{"error":{"code":401}}])"}, Shown::kCommon},
        SignInCase{"NotJson", {200, "<html>busy</html>"}, Shown::kCommon},
        SignInCase{"Status500", {500, R"({"error":{"code":401}})"}, Shown::kOffline},
        SignInCase{"Status403", {403, R"({"error":{"code":401}})"}, Shown::kCommon}),
    test::CaseName{});

// ---- the connection answer ------------------------------------------------------

// Every connection that gives no usable record is an alert: the service's
// refusal of the device offers Register Again (answered Cancel here), a
// status that says the service is down is the offline alert, the rest the
// common alert. The stored record and the file stay as they were.
struct ConnectionCase {
    const char* name;
    CloudAnswer answer;
    const char* droppedSetting;  // removed from the stored record first, or null
    Shown shown = Shown::kCommon;
};
void PrintTo(const ConnectionCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxReloginConnectionAnswer : public ReloginFlowTest,
                                           public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(CupsSandboxReloginConnectionAnswer, ShowsItsAlertAndKeepsTheRecord) {
    const ConnectionCase& c = GetParam();
    test::LoopbackServer cloud;
    startOwnCloud(cloud, {200, kGoodLogin}, c.answer);
    launch();
    const json::Value registered = registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());
    if (c.droppedSetting) {
        changeStored(kCounterQueue, [&](json::Value& r) { r.erase(c.droppedSetting); });
    }
    const json::Value before = stored(kCounterQueue);

    answerNextAlert(c.shown == Shown::kRefusedDevice ? 1 : 0);
    guardAgainstAlerts();
    click(vc().reloadButton());
    const std::vector<ShownAlert> shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    if (c.shown == Shown::kRefusedDevice) {
        EXPECT_EQ(shown[0].messageText.toStdString(),
                  "The service refused this printer's cloud device");
        EXPECT_EQ(shown[0].buttons, (QStringList{"Register Again", "Cancel"}));
        EXPECT_NE(shown[0].detailedText.toStdString().find("error code 404"), std::string::npos)
            << shown[0].detailedText.toStdString();
    } else {
        const Alert* alert =
            c.shown == Shown::kOffline ? vc().internetOfflineAlert() : vc().commonAlert();
        EXPECT_EQ(shown[0].informativeText.toStdString(), alert->informativeText().toStdString());
    }
    runFor(300ms);
    expectNoAlert();

    const std::vector<test::RecordedRequest> requests = cloud.requests();
    ASSERT_EQ(cloud.countTo(kConnectPath), 1u);
    for (const test::RecordedRequest& r : requests) {
        if (r.path == kConnectPath) {
            EXPECT_EQ(r.param("device_id"), "d1");
        }
    }
    EXPECT_EQ(savesMade(), 1u);
    EXPECT_EQ(stored(kCounterQueue), before);
    EXPECT_EQ(saved(kCounterQueue), registered);
    expectRegisteredView(kCounterQueue, before);
}

INSTANTIATE_TEST_SUITE_P(
    CupsSandbox, CupsSandboxReloginConnectionAnswer,
    ::testing::Values(
        ConnectionCase{"ErrorMember",
                       {200, R"({"error":{"code":404,"message":"unknown"}})"},
                       nullptr,
                       Shown::kRefusedDevice},
        ConnectionCase{"ErrorMemberNull",
                       {200, R"({"error":null,"result":{"name":"n","session":"s"}})"},
                       nullptr},
        ConnectionCase{"Status500", {500, kGoodConnection}, nullptr, Shown::kOffline},
        ConnectionCase{"Status404", {404, kGoodConnection}, nullptr},
        ConnectionCase{"NotAnObject", {200, R"(["Counter 1","ds2"])"}, nullptr},
        ConnectionCase{"WithoutSession", {200, R"({"result":{"name":"Counter 1"}})"}, nullptr},
        ConnectionCase{"WithoutName", {200, R"({"result":{"session":"ds2"}})"}, nullptr},
        ConnectionCase{"StoredRecordWithoutQrCodeSize", {200, kGoodConnection}, "qr_code_size"},
        ConnectionCase{"StoredRecordWithoutUpload", {200, kGoodConnection}, "upload"}),
    test::CaseName{});

// ---- the question and the sheet -------------------------------------------------

TEST_F(CupsSandboxRelogin, ARefusedPasswordAsksAndNoLeavesEverythingAsItWas) {
    launch();
    const json::Value registered = registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());
    changeStored(kCounterQueue, [](json::Value& r) { r["password"] = kStalePassword; });
    const json::Value before = stored(kCounterQueue);

    answerNextAlert(1);
    guardAgainstAlerts();
    click(vc().reloadButton());
    const std::vector<ShownAlert> shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    expectQuestion(shown[0]);
    // Longer than the pause: a second attempt would have signed in by now.
    runFor(1500ms);
    expectNoAlert();
    EXPECT_FALSE(sheet()->isVisible());

    const std::vector<SentRequest> signIns = sent(kLoginPath);
    ASSERT_EQ(signIns.size(), 2u);
    EXPECT_EQ(signIns[1].param("password"), kStalePassword);
    EXPECT_EQ(standin_->answered("GET", kLoginPath), 2u);
    EXPECT_EQ(standin_->answered("POST", kConnectPath), 0u);
    EXPECT_EQ(savesMade(), 1u);
    EXPECT_EQ(stored(kCounterQueue), before);
    EXPECT_EQ(saved(kCounterQueue), registered);
    expectRegisteredView(kCounterQueue, before);
}

TEST_F(CupsSandboxRelogin, YesOpensTheSheetOverTheWindowWithEmptyFields) {
    openSheet();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(sheet()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet()->parentWidget(), vc().window());
    EXPECT_EQ(vc().winDelegate()->password(), "");
    EXPECT_EQ(vc().reEnterPasswordTextField()->text(), QString());
    EXPECT_EQ(vc().insecureReEnterPasswordTextField()->text(), QString());
    EXPECT_TRUE(vc().reEnterPasswordTextField()->isVisible());
    EXPECT_FALSE(vc().insecureReEnterPasswordTextField()->isVisible());
}

TEST_F(CupsSandboxRelogin, ConfirmingAnEmptyPasswordKeepsTheSheetOpenAndSendsNothing) {
    const json::Value before = openSheet();
    ASSERT_FALSE(HasFailure());
    guardAgainstAlerts();
    click(sheetButton("okButton"));
    QTest::keyClick(vc().reEnterPasswordTextField(), Qt::Key_Return);
    // Longer than the pause: an attempt started above would have signed in.
    runFor(1500ms);
    EXPECT_TRUE(sheet()->isVisible());
    EXPECT_EQ(sent(kLoginPath).size(), 2u);
    expectNoAlert();
    EXPECT_EQ(stored(kCounterQueue), before);
    EXPECT_EQ(savesMade(), 1u);
}

// Every way to cancel the sheet ends it the same: nothing is sent and the
// stored record stays as it was, even with a password typed.
struct CancelCase {
    const char* name;
    std::function<void(QDialog* sheet, QPushButton* cancelButton, QLineEdit* field)> cancel;
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxReloginCancel : public ReloginFlowTest,
                                 public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CupsSandboxReloginCancel, SendsNothingAndLeavesTheRecord) {
    const json::Value before = openSheet();
    ASSERT_FALSE(HasFailure());
    QTest::keyClicks(vc().reEnterPasswordTextField(), QString::fromUtf8(kRetailerPassword));
    guardAgainstAlerts();
    GetParam().cancel(sheet(), sheetButton("cancelButton"), vc().reEnterPasswordTextField());
    EXPECT_FALSE(sheet()->isVisible());
    // Longer than the pause: an attempt started above would have signed in.
    runFor(1500ms);

    EXPECT_EQ(sent(kLoginPath).size(), 2u);
    EXPECT_EQ(standin_->answered("POST", kConnectPath), 0u);
    expectNoAlert();
    EXPECT_EQ(savesMade(), 1u);
    EXPECT_EQ(stored(kCounterQueue), before);
    EXPECT_EQ(saved(kCounterQueue), registered_);
    expectRegisteredView(kCounterQueue, before);
}

INSTANTIATE_TEST_SUITE_P(
    CupsSandbox, CupsSandboxReloginCancel,
    ::testing::Values(
        CancelCase{"CancelButton", [](QDialog*, QPushButton* button,
                                      QLineEdit*) { QTest::mouseClick(button, Qt::LeftButton); }},
        CancelCase{"EscapeKey", [](QDialog*, QPushButton*,
                                   QLineEdit* field) { QTest::keyClick(field, Qt::Key_Escape); }},
        CancelCase{"ClosingTheSheet",
                   [](QDialog* sheet, QPushButton*, QLineEdit*) { sheet->close(); }}),
    test::CaseName{});

// A password typed into the sheet goes through a whole new re-login; it is
// stored only once the service has accepted it.
struct NewPasswordCase {
    const char* name;
    const char* typed;
    bool accepted;
};
void PrintTo(const NewPasswordCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxReloginNewPassword : public ReloginFlowTest,
                                      public ::testing::WithParamInterface<NewPasswordCase> {};

TEST_P(CupsSandboxReloginNewPassword, IsStoredOnlyOnceTheServiceAcceptedIt) {
    const NewPasswordCase& c = GetParam();
    const json::Value before = openSheet();
    ASSERT_FALSE(HasFailure());
    QTest::keyClicks(vc().reEnterPasswordTextField(), QString::fromUtf8(c.typed));
    if (!c.accepted) answerNextAlert(1);  // asked again: NO
    guardAgainstAlerts();

    std::optional<std::pair<bool, json::Value>> duringPause;  // sheet shown, stored record
    QObject timerScope;                                       // the timer goes with the test
    QTimer::singleShot(500ms, &timerScope,
                       [&] { duringPause.emplace(sheet()->isVisible(), stored(kCounterQueue)); });
    const Clock::time_point pressed = Clock::now();
    click(sheetButton("okButton"));
    ASSERT_TRUE(runUntil([&] { return sent(kLoginPath).size() >= 3; }));

    ASSERT_TRUE(duringPause.has_value()) << "the window was not live during the pause";
    EXPECT_FALSE(duringPause->first) << "the sheet stayed open";
    EXPECT_EQ(duringPause->second, before) << "the record changed before the service answered";
    const SentRequest signIn = sent(kLoginPath)[2];
    EXPECT_GE(signIn.at - pressed, kShortestPause);
    EXPECT_LT(signIn.at - pressed, kLongestPause);
    EXPECT_EQ(signIn.param("user_name"), kRetailerUser);
    EXPECT_EQ(signIn.param("password"), c.typed);

    if (c.accepted) {
        runUntilSavedOrAlerted(2);
        runFor(300ms);
        expectNoAlert();
        ASSERT_EQ(savesMade(), 2u) << helper_->log();
        const json::Value record = saved(kCounterQueue);
        EXPECT_EQ(record["password"], c.typed);
        EXPECT_EQ(record["username"], kRetailerUser);
        EXPECT_EQ(record["device_id"], before["device_id"]);
        EXPECT_NE(record["retailer_session"], before["retailer_session"]);
        EXPECT_EQ(stored(kCounterQueue), record);
        ASSERT_EQ(sent(kConnectPath).size(), 1u);
        EXPECT_EQ(sent(kConnectPath)[0].param("device_id"), before["device_id"].get<std::string>());
        expectRegisteredView(kCounterQueue, record);
    } else {
        const std::vector<ShownAlert> shown = waitForAlerts(1);
        ASSERT_EQ(shown.size(), 1u);
        expectQuestion(shown[0]);
        runFor(300ms);
        expectNoAlert();
        EXPECT_EQ(sent(kConnectPath).size(), 0u);
        EXPECT_EQ(savesMade(), 1u);
        EXPECT_EQ(stored(kCounterQueue), before);
        EXPECT_EQ(saved(kCounterQueue), registered_);
        expectRegisteredView(kCounterQueue, before);
    }
    EXPECT_EQ(standin_->answered("GET", kLoginPath), 3u);
}

INSTANTIATE_TEST_SUITE_P(CupsSandbox, CupsSandboxReloginNewPassword,
                         ::testing::Values(NewPasswordCase{"Accepted", kRetailerPassword, true},
                                           NewPasswordCase{"RefusedAgain", "still & not it",
                                                           false}),
                         test::CaseName{});

TEST_F(CupsSandboxRelogin, TheSheetsShowPasswordBoxTogglesTheVisibleFieldAndKeepsTheText) {
    openSheet();
    ASSERT_FALSE(HasFailure());
    auto* box = vc().reEnterPasswordWindow()->findChild<QCheckBox*>("showReEnteredPasswordButton");
    ASSERT_NE(box, nullptr);
    QLineEdit* masked = vc().reEnterPasswordTextField();
    QLineEdit* plain = vc().insecureReEnterPasswordTextField();
    const QString typed = QStringLiteral("typed 1&2");
    QTest::keyClicks(masked, typed);
    guardAgainstAlerts();
    for (const bool on : {true, false, true}) {
        SCOPED_TRACE(on ? "turned on" : "turned off");
        // On the box's indicator, at its left.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
        EXPECT_EQ(box->isChecked(), on);
        EXPECT_EQ(masked->isVisible(), !on);
        EXPECT_EQ(plain->isVisible(), on);
        EXPECT_EQ(masked->text(), typed);
        EXPECT_EQ(plain->text(), typed);
        EXPECT_EQ(vc().winDelegate()->password(), typed.toStdString());
    }
    EXPECT_TRUE(sheet()->isVisible());
    EXPECT_EQ(sent(kLoginPath).size(), 2u);
    expectNoAlert();
}

// ---- changes made while a re-login runs ------------------------------------------

// The settings stay live during a re-login; the refreshed record carries
// the settings as they are when it is stored, not as they were at the
// sign-in, and the view refresh that follows an upload change keeps the form
// locked while the attempt runs.
TEST_F(CupsSandboxRelogin, ASettingChangedDuringTheConnectionIsKeptInTheRefreshedRecord) {
    std::atomic<bool> connectionMayAnswer{false};
    test::LoopbackServer cloud;
    // Whatever happens below, the held answer goes out before the server stops.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } release{connectionMayAnswer};
    cloud.routes().Get(kLoginPath, [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kGoodLogin, "application/json");
    });
    cloud.routes().Post(kDevicesPath, [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kGoodCreation, "application/json");
    });
    cloud.routes().Post(kConnectPath, [&](const httplib::Request&, httplib::Response& res) {
        const auto limit = Clock::now() + 15s;
        while (!connectionMayAnswer && Clock::now() < limit) std::this_thread::sleep_for(10ms);
        res.set_content(kGoodConnection, "application/json");
    });
    cloud.start();
    useCloudOrigin(cloud.origin());
    launch();
    const json::Value registered = registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(registered["qr_code_size"], 4);

    guardAgainstAlerts();
    click(vc().reloadButton());
    // Signed in: the connection is on its way and its answer is held.
    ASSERT_TRUE(runUntil([&] { return cloud.countTo(kConnectPath) == 1; }));
    test::chooseItem(vc().qrCodePrintSizeButton(), 2);  // Large: 5
    ASSERT_TRUE(runUntil([&] { return savesMade() >= 2; })) << helper_->log();
    ASSERT_EQ(saved(kCounterQueue)["qr_code_size"], 5);
    // Upload off: a second after its save the view is shown anew, the
    // pop-ups following the check box, while the connection is still held.
    click(vc().printDataUploadButton());
    ASSERT_TRUE(runUntil([&] { return savesMade() >= 3; })) << helper_->log();
    ASSERT_TRUE(runUntil([&] { return !vc().qrCodePrintSizeButton()->isEnabled(); }, 5s))
        << "the view did not follow the upload change";
    runFor(100ms);
    ASSERT_EQ(cloud.countTo(kConnectPath), 1u);
    // The refresh kept the form locked: nothing can start another attempt or
    // change its queue.
    for (QWidget* locked : std::vector<QWidget*>{
             vc().printerComboBox(), vc().usernameTextField(), vc().passwordTextField(),
             vc().showPasswordButton(), vc().registerButton(), vc().reloadButton()}) {
        EXPECT_FALSE(locked->isEnabled())
            << test::nameOf(locked) << " is usable during the attempt";
    }

    connectionMayAnswer = true;
    ASSERT_TRUE(runUntilSavedOrAlerted(4)) << helper_->log();
    runFor(300ms);
    expectNoAlert();

    const json::Value record = saved(kCounterQueue);
    EXPECT_EQ(record["qr_code_size"], 5) << "the re-login put back the size of its sign-in";
    EXPECT_EQ(record["upload"], 0) << "the re-login put back the upload of its sign-in";
    EXPECT_EQ(record["micro_receipt_setting"], 0);
    EXPECT_EQ(record["device_session"], "ds2");
    EXPECT_EQ(stored(kCounterQueue), record);
    expectRegisteredView(kCounterQueue, record);
}

// A view refresh (a second after an upload change's save) while the sheet is open
// leaves the sheet's field as the user has it: the mask of the stored
// password never goes into it, and OK signs in with what was typed.
TEST_F(CupsSandboxRelogin, AViewRefreshWhileTheSheetIsOpenLeavesItsFieldsEmpty) {
    launch();
    registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());
    changeStored(kCounterQueue, [](json::Value& r) { r["password"] = kStalePassword; });

    QObject timerScope;  // the timer goes with the test
    // Half-way through the pause: upload is turned off, and a second after
    // its save the view is refreshed, when the sheet is open.
    QTimer::singleShot(500ms, &timerScope, [&] { vc().printDataUploadButton()->click(); });
    answerNextAlert(0);  // the question: YES
    click(vc().reloadButton());
    const std::vector<ShownAlert> shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    expectQuestion(shown[0]);
    ASSERT_TRUE(runUntil([&] { return sheet()->isVisible(); }));
    // The refresh a second after the upload change's save turns the pop-ups
    // off with the check box.
    ASSERT_TRUE(vc().qrCodePrintSizeButton()->isEnabled())
        << "the view followed the upload change before the sheet opened";
    ASSERT_TRUE(runUntil([&] { return !vc().qrCodePrintSizeButton()->isEnabled(); }));
    ASSERT_TRUE(sheet()->isVisible());
    EXPECT_EQ(vc().reEnterPasswordTextField()->text(), QString());
    EXPECT_EQ(vc().insecureReEnterPasswordTextField()->text(), QString());

    QTest::keyClicks(vc().reEnterPasswordTextField(), QString::fromUtf8(kRetailerPassword));
    guardAgainstAlerts();
    click(sheetButton("okButton"));
    ASSERT_TRUE(runUntil([&] { return sent(kLoginPath).size() >= 3; }));
    EXPECT_EQ(sent(kLoginPath)[2].param("password"), kRetailerPassword);
    runUntilSavedOrAlerted(3);
    runFor(300ms);
    expectNoAlert();
    const json::Value record = saved(kCounterQueue);
    EXPECT_EQ(record["password"], kRetailerPassword);
    EXPECT_EQ(record["upload"], 0);
    expectRegisteredView(kCounterQueue, record);
}

// ---- saving -------------------------------------------------------------------

TEST_F(CupsSandboxRelogin, AFailedSaveIsShownAndTheRefreshedRecordStaysInTheWindow) {
    launch();
    const json::Value registered = registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());
    stopHelper();
    answerNextAlert(0);
    guardAgainstAlerts();
    click(vc().reloadButton());
    const std::vector<ShownAlert> shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].messageText.toStdString(), "Unable to save the account file");
    EXPECT_EQ(shown[0].style, Alert::kWarningStyle);
    runFor(300ms);
    expectNoAlert();

    const json::Value kept = stored(kCounterQueue);
    EXPECT_EQ(kept["password"], registered["password"]);
    EXPECT_EQ(kept["device_id"], registered["device_id"]);
    EXPECT_NE(kept["retailer_session"], registered["retailer_session"]);
    EXPECT_NE(kept["device_session"], registered["device_session"]);
    EXPECT_EQ(saved(kCounterQueue), registered);
    expectRegisteredView(kCounterQueue, kept);
}

// ---- not connected --------------------------------------------------------------

// Inside a network namespace with only loopback, a refused connection counts
// as not connected. The cloud answers the registration and the reload's
// sign-in, and stops right then: the connection that follows reaches nothing;
// a second reload's sign-in reaches nothing either. Both are the offline
// alert. Only the parent test below runs this.
TEST_F(CupsSandboxRelogin, DISABLED_OfflineChild) {
    if (!std::getenv("TALLYRA_TEST_NETNS_CHILD")) GTEST_SKIP() << "runs only inside unshare -n";
    test::LoopbackServer cloud;
    cloud.routes().Get(kLoginPath, [&cloud](const httplib::Request&, httplib::Response& res) {
        res.set_content(kGoodLogin, "application/json");
        // The listening socket closes now; this answer still goes out.
        if (cloud.countTo(kLoginPath) == 2) cloud.routes().stop();
    });
    cloud.routes().Post(kDevicesPath, [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kGoodCreation, "application/json");
    });
    cloud.routes().Post(kConnectPath, [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kGoodConnection, "application/json");
    });
    cloud.start();
    useCloudOrigin(cloud.origin());
    launch();
    const json::Value registered = registerQueue(kCounterQueue);
    ASSERT_FALSE(HasFailure());

    const struct {
        const char* step;
        const Alert* expected;
    } attempts[] = {{"not connected at the connection", vc().internetOfflineAlert()},
                    {"not connected at the sign-in", vc().internetOfflineAlert()}};
    for (const auto& attempt : attempts) {
        SCOPED_TRACE(attempt.step);
        answerNextAlert(0);
        click(vc().reloadButton());
        const std::vector<ShownAlert> shown = waitForAlerts(1);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].informativeText, attempt.expected->informativeText());
        EXPECT_EQ(shown[0].style, Alert::kWarningStyle);
        expectRegisteredView(kCounterQueue, registered);
    }
    EXPECT_TRUE(runUntil([&] { return !cloud.routes().is_running(); }));
    EXPECT_EQ(sent(kLoginPath).size(), 3u);
    EXPECT_EQ(sent(kConnectPath).size(), 1u);
    EXPECT_EQ(cloud.countTo(kLoginPath), 2u);
    EXPECT_EQ(cloud.countTo(kConnectPath), 0u);
    EXPECT_EQ(savesMade(), 1u);
    EXPECT_EQ(stored(kCounterQueue), registered);
}

TEST(CupsSandboxReloginOffline, NotConnectedAtEitherStepShowsTheOfflineAlert) {
    const std::optional<test::CommandResult> child =
        test::runInNetworkNamespace("CupsSandboxRelogin.DISABLED_OfflineChild");
    if (!child) return test::skipOrFail("cannot make a network namespace here");
    test::expectTheChildTestPassed(*child);
}

}  // namespace
}  // namespace tallyra::app
