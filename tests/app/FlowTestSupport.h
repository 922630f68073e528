// The fixture of the window's flows (registration, re-login, settings): the
// real window offscreen, bound to the Qt main queue, over two supported
// queues and one other in the private CUPS scheduler, talking to the real
// cloud stand-in on loopback and saving through the real file-writing helper
// of this build's sandbox. Suites that use it are named CupsSandbox*.
//
//   TEST_F(CupsSandboxRegistration, ...) {
//       launch();
//       pressRegister();
//       auto shown = waitForAlerts(1);
//       ... accountFile() ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Alert.h"
#include "CupsTestSupport.h"
#include "Installation.h"
#include "Json.h"
#include "MainInterface.h"
#include "Programs.h"
#include "QtMainQueue.h"
#include "TestSupport.h"
#include "ViewController.h"
#include "WindowTestSupport.h"

namespace tallyra::test {

// The stand-in's retailer. The password holds characters that a query can
// mangle, so a password that arrives as typed is a password escaped right.
inline constexpr const char kRetailerUser[] = "shop@example.test";
inline constexpr const char kRetailerPassword[] = "p&ss=w+rd %x";
inline constexpr const char kRetailerName[] = "Example Shop";
inline const bool kRetailerPasswordNeverLogged = forbidInLogs(kRetailerPassword);

// The queues of the scheduler: two of supported printers (display names
// "Front Counter" and "Kitchen Printer") and one of another printer.
inline constexpr const char kCounterQueue[] = "Counter";
inline constexpr const char kKitchenQueue[] = "Kitchen";

// The paths of the cloud REST calls, for tests that answer them themselves.
inline constexpr const char kLoginPath[] = "/retailers/login";
inline constexpr const char kDevicesPath[] = "/devices";
inline constexpr const char kConnectPath[] = "/devices/connect";

// The window's pauses of about a second (a re-login signs in a second after
// the press; the pop-ups follow an upload change a second after its save): not
// sooner, and not much later either (a pause of two seconds is a fault; the
// sanitizer build runs slower, but not a second slower).
inline constexpr std::chrono::milliseconds kShortestPause{900};
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::milliseconds kLongestPause{2400};
#else
inline constexpr std::chrono::milliseconds kLongestPause{2000};
#endif

// The confirmation text a registration shows.
std::string confirmationText(const std::string& retailer, const std::string& deviceId);

// Runs the test `filter` of this executable (a DISABLED_ child test, which
// sees TALLYRA_TEST_NETNS_CHILD=1) inside a network namespace that has only
// loopback, and there a CUPS scheduler of its own, since the test run's
// scheduler is out of reach. Nothing when no namespace can be made here.
std::optional<CommandResult> runInNetworkNamespace(const std::string& filter);
// Expects of such a run that its one test ran and passed, not skipped.
void expectTheChildTestPassed(const CommandResult& child);

class WindowFlowTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the stand-in, the helper and the queues; a test that needs
    // another cloud (a server of its own) sets the origin after SetUp with
    // useCloudOrigin().
    void useCloudOrigin(const std::string& origin) { installation_.config.cloudApiOrigin = origin; }

    // As the application starts: the interface, awakeFromNib, then the
    // window shown and active.
    app::MainInterface& launch();
    // The same with what the launch read changed by `adjust` first, as a
    // launch on a machine where that is so would read it.
    app::MainInterface& launchWith(
        const std::function<void(app::ViewController::LaunchState&)>& adjust);
    app::ViewController& vc() { return ui_->viewController(); }
    app::MainInterface& ui() { return *ui_; }

    // Chooses the queue by printer ID in the combo box, as a user does.
    void selectQueue(const std::string& printerID);
    // Types into the user name field and into the visible password field.
    void typeCredentials(const std::string& user, const std::string& password);
    void click(QAbstractButton* button);
    // Types the credentials and presses Register Device, with the next
    // alert (the confirmation) to be answered with its first button.
    void pressRegister(const std::string& user = kRetailerUser,
                       const std::string& password = kRetailerPassword);

    // Processes events until `predicate` holds or `timeout` passes.
    bool runUntil(const std::function<bool()>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void runFor(std::chrono::milliseconds duration);

    // Runs events until `count` alerts have been shown since the last call
    // (at most `timeout`), and returns every alert shown since then.
    std::vector<app::ShownAlert> waitForAlerts(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // A whole registration of `printerID` with the stand-in's retailer,
    // confirmation answered; expects it to succeed and returns the record
    // the account file holds for the queue.
    json::Value registerQueue(const std::string& printerID);

    // The decrypted account file of the sandbox; nothing when it is missing
    // or unreadable.
    std::optional<json::Value> accountFile() const;
    // How many saves the helper has made so far.
    std::size_t savesMade() const { return helper_ ? helper_->logCount("saved ") : 0; }
    // Waits until the helper has made `count` saves in all.
    bool waitForSaves(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Ends the helper, so that saves fail as they do when it is not running.
    void stopHelper();

    PrivateCupsServer cups_;
    TempDir dir_;
    std::optional<HelperProcess> helper_;
    std::optional<StandinProcess> standin_;
    Installation installation_;
    LogCapture log_;

  private:
    std::unique_ptr<app::QtMainQueue> queue_;
    MainQueue* previousQueue_ = nullptr;
    std::unique_ptr<app::MainInterface> ui_;
    std::vector<std::string> printerIDs_;
};

}  // namespace tallyra::test
