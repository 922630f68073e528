// Helpers of the setup window tests: a catcher for the addresses handed to
// the browser, a way to run the real event loop until the application ends,
// choosing a combo box item as a user does, answering a real message box
// once it is up, and a snapshot of every control and property that the view
// states decide.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class QComboBox;
class QMessageBox;
class QTimer;
class QWidget;

namespace tallyra::app {
class MainInterface;
}

namespace tallyra::test {

// While it lives, every http and https address that the application opens
// through QDesktopServices lands in opened() instead of a browser.
class UrlCatcher : public QObject {
    Q_OBJECT

  public:
    UrlCatcher();
    ~UrlCatcher() override;
    const std::vector<std::string>& opened() const { return opened_; }

  public slots:
    void open(const QUrl& url);

  private:
    std::vector<std::string> opened_;
};

// While it lives, what the application announces to assistive tools: the
// name each control had when a name change of it was reported (the busy
// row's line does this for every new line). One at a time.
class Announcements {
  public:
    Announcements();
    ~Announcements();
    Announcements(const Announcements&) = delete;
    Announcements& operator=(const Announcements&) = delete;

    // The names announced so far, oldest first.
    std::vector<std::string> names() const;
};

// Status exec() returns when the application did not end within the limit.
inline constexpr int kEventLoopTimedOut = 99;

// Runs the application's real event loop until something ends it, or until
// `limit` passes (then kEventLoopTimedOut). Clears the termination request
// afterwards, so the next test starts afresh.
int runEventLoopUntilQuit(std::chrono::milliseconds limit = std::chrono::seconds(10));

// Chooses item `index` of a non-editable combo box with the keyboard, so the
// box sends its action as for a user's choice.
void chooseItem(QComboBox* box, int index);

// Answers the next application-modal message box as a user does, once it is
// up. Armed on construction (before the call that runs the box), it looks at
// every turn of the event loop, from a zero-delay timer that re-arms itself,
// for QApplication::activeModalWidget() to be a message box that `accept`
// takes (any, without it), and hands that box to `answer`, once. When none
// is up within `limit`, the test fails naming `what`, and a box that comes
// later is closed with Esc, so that the modal call cannot wait until the
// test's time runs out. Destroying it stops the looking.
class MessageBoxAnswer {
  public:
    MessageBoxAnswer(std::string what, std::function<void(QMessageBox*)> answer,
                     std::function<bool(QMessageBox*)> accept = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(10));
    ~MessageBoxAnswer();
    MessageBoxAnswer(const MessageBoxAnswer&) = delete;
    MessageBoxAnswer& operator=(const MessageBoxAnswer&) = delete;

    // The box was up and `answer` has been called.
    bool answered() const { return answered_; }

  private:
    void look();

    std::string what_;
    std::function<void(QMessageBox*)> answer_;
    std::function<bool(QMessageBox*)> accept_;
    std::chrono::milliseconds limit_;
    std::chrono::steady_clock::time_point deadline_;
    std::unique_ptr<QTimer> timer_;
    bool answered_ = false;
    bool late_ = false;
};

// For the whole test run: a message box that stays up unanswered for
// `limit` (a test that expected another alert, or none, and prepared no
// answer for this one) fails the running test, naming the box's texts, and
// is closed with Esc, so that no modal call waits until the test's time runs
// out. main() makes one.
class UnansweredAlertGuard {
  public:
    explicit UnansweredAlertGuard(std::chrono::milliseconds limit = std::chrono::seconds(5));
    ~UnansweredAlertGuard();
    UnansweredAlertGuard(const UnansweredAlertGuard&) = delete;
    UnansweredAlertGuard& operator=(const UnansweredAlertGuard&) = delete;

  private:
    void look();

    std::chrono::milliseconds limit_;
    std::unique_ptr<QTimer> timer_;
    const QWidget* seen_ = nullptr;
    std::chrono::steady_clock::time_point since_;
};

// What is on screen now, for a failure message: the shown windows (modal
// ones marked) with their titles, and a message box's texts and buttons.
std::string describeScreen();

// Every control and property that a view state decides.
struct ViewState {
    bool comboShown = false;
    std::string retailerName, deviceName, deviceId;
    bool usernameEnabled = false;
    std::string username;
    std::string password;      // WinDelegate's password
    std::string secureText;    // what the masked field holds
    std::string insecureText;  // what the plain field holds
    bool secureShown = false, secureEnabled = false;
    bool insecureShown = false, insecureEnabled = false;
    bool showPasswordEnabled = false, showPasswordOn = false;
    bool registerEnabled = false;
    bool reloadShown = false, reloadEnabled = false;
    bool uploadEnabled = false, uploadOn = false;
    bool qrEnabled = false;
    int qrItem = -1;
    bool microEnabled = false;
    int microItem = -1;
    std::string selectedPrinterID;

    friend bool operator==(const ViewState&, const ViewState&) = default;
};
void PrintTo(const ViewState& state, std::ostream* out);

ViewState captureViewState(app::MainInterface& ui);

// Reading order: a control lies before another when it is in an earlier row
// (its middle above the other's top), or in the same row further left.
bool readsBefore(const QWidget* a, const QWidget* b);
// "objectName (ClassName)", for messages.
std::string nameOf(const QObject* object);
// The names (nameOf) of every control of `window` that Tab should reach now
// (shown, enabled, taking the focus by Tab), in reading order.
std::vector<std::string> stopsInReadingOrder(QWidget& window);

// The expected states of the two views with the values that vary.
ViewState unregisteredState(const std::string& printerId);
ViewState registeredState(const std::string& printerId, const std::string& retailer,
                          const std::string& deviceName, const std::string& deviceId,
                          const std::string& username, bool upload, int qrItem, int microItem);

}  // namespace tallyra::test
