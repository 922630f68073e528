// ViewController: runs the content of the setup window. It lists the
// supported printer queues (PrinterManager) into the printer combo box, holds
// the account dictionary read once at load (TallyraManager::settings), and
// brings every control into the state of the selected queue (showNeededView,
// the one place that decides what the window shows). It runs the flows of
// the window: registration of a queue, re-login with the re-enter-password
// sheet, one attempt at a time, and the three per-printer settings, each of
// which saves the whole account dictionary through the file-writing helper;
// a saved registration also switches the queue's receipt producer on
// (QueueProducer). It also opens the service's web pages and owns the two
// shared login alerts.
//
// MainInterface creates it with the window and connects its outlets and
// actions; main() (or a test) then calls awakeFromNib() once. The outlets are
// non-owning: the window owns its controls. Everything runs on the GUI thread,
// except the saves (of the settings, a registration and a re-login alike),
// which snapshot the account dictionary under its lock on one serial
// background queue, in order, and report back on the main queue, and the
// producer's switch, which talks to the scheduler on a background thread.
//
// It also answers the window's close question (WinDelegate): while an
// attempt or a save runs, or after a save failed, closing asks first, and a
// failed save can be made again from there. While work runs the view shows
// a BusyFeedback line and the window a wait cursor; a launch-time rights
// problem (LaunchAccess) is a line under the form and keeps Register off.
//
// When the service refuses a re-login's stored device, Register Again gives
// the queue a new one (also a menu item); Forget This Printer takes a queue
// out. A record the last, failed save did not store is shown as "Not saved"
// with Retry.
//
// ViewController.cpp holds the view states, the attempt lifecycle, the save
// queue and the close question; ViewControllerRegistration.cpp the
// registration and Register Again, ViewControllerRelogin.cpp the re-login and
// the re-enter-password sheet, ViewControllerSettings.cpp the settings and
// their saves, ViewControllerForget.cpp Forget This Printer. The alerts'
// texts are in WindowAlerts.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Alert.h"
#include "BusyFeedback.h"
#include "Dispatch.h"
#include "Error.h"
#include "ForgetPrinter.h"
#include "Installation.h"
#include "Json.h"
#include "PrinterManager.h"
#include "TallyraManager.h"
#include "ThreadSafety.h"
#include "WinDelegate.h"
#include "WindowAlerts.h"

class QAbstractButton;
class QAction;

namespace tallyra::app {

class ViewController : public QObject {
    Q_OBJECT

  public:
    // The installation gives the account file (settings) and the addresses
    // of the web pages.
    explicit ViewController(Installation installation, QObject* parent = nullptr);
    ~ViewController() override;

    const Installation& installation() const { return installation_; }

    // ---- outlets ----
    QWidget* view() const { return view_; }
    void setView(QWidget* v) { view_ = v; }
    QPushButton* hereButton() const { return hereButton_; }
    void setHereButton(QPushButton* v) { hereButton_ = v; }
    QComboBox* printerComboBox() const { return printerComboBox_; }
    void setPrinterComboBox(QComboBox* v) { printerComboBox_ = v; }
    QLabel* retailerNameLabel() const { return retailerNameLabel_; }
    void setRetailerNameLabel(QLabel* v) { retailerNameLabel_ = v; }
    QLabel* deviceNameLabel() const { return deviceNameLabel_; }
    void setDeviceNameLabel(QLabel* v) { deviceNameLabel_ = v; }
    QLabel* deviceIDLabel() const { return deviceIDLabel_; }
    void setDeviceIDLabel(QLabel* v) { deviceIDLabel_ = v; }
    QLineEdit* usernameTextField() const { return usernameTextField_; }
    void setUsernameTextField(QLineEdit* v) { usernameTextField_ = v; }
    QLineEdit* passwordTextField() const { return passwordTextField_; }
    void setPasswordTextField(QLineEdit* v) { passwordTextField_ = v; }
    QLineEdit* insecurePasswordTextField() const { return insecurePasswordTextField_; }
    void setInsecurePasswordTextField(QLineEdit* v) { insecurePasswordTextField_ = v; }
    QPushButton* registerButton() const { return registerButton_; }
    void setRegisterButton(QPushButton* v) { registerButton_ = v; }
    QPushButton* reloadButton() const { return reloadButton_; }
    void setReloadButton(QPushButton* v) { reloadButton_ = v; }
    QCheckBox* printDataUploadButton() const { return printDataUploadButton_; }
    void setPrintDataUploadButton(QCheckBox* v) { printDataUploadButton_ = v; }
    QComboBox* qrCodePrintSizeButton() const { return qrCodePrintSizeButton_; }
    void setQrCodePrintSizeButton(QComboBox* v) { qrCodePrintSizeButton_ = v; }
    QComboBox* microReceiptSettingButton() const { return microReceiptSettingButton_; }
    void setMicroReceiptSettingButton(QComboBox* v) { microReceiptSettingButton_ = v; }
    QWidget* window() const { return window_; }
    void setWindow(QWidget* v) { window_ = v; }
    QWidget* reEnterPasswordWindow() const { return reEnterPasswordWindow_; }
    void setReEnterPasswordWindow(QWidget* v) { reEnterPasswordWindow_ = v; }
    QLineEdit* reEnterPasswordTextField() const { return reEnterPasswordTextField_; }
    void setReEnterPasswordTextField(QLineEdit* v) { reEnterPasswordTextField_ = v; }
    QLineEdit* insecureReEnterPasswordTextField() const {
        return insecureReEnterPasswordTextField_;
    }
    void setInsecureReEnterPasswordTextField(QLineEdit* v) {
        insecureReEnterPasswordTextField_ = v;
    }
    WinDelegate* winDelegate() const { return winDelegate_; }
    void setWinDelegate(WinDelegate* v) { winDelegate_ = v; }
    QCheckBox* showPasswordButton() const { return showPasswordButton_; }
    void setShowPasswordButton(QCheckBox* v) { showPasswordButton_ = v; }

    // ---- data ----

    // The printer IDs listed at load; element i belongs to combo box item i.
    const std::vector<std::string>& printerIDs() const { return printerIDs_; }
    void setPrinterIDs(std::vector<std::string> ids) { printerIDs_ = std::move(ids); }

    // The printer ID of the selected item, as the last showNeededView found it.
    const std::string& selectedPrinterID() const { return selectedPrinterID_; }
    void setSelectedPrinterID(std::string id) { selectedPrinterID_ = std::move(id); }

    // The account dictionary (printer ID to printer record), a JSON object.
    // It is shared with the background saves: every access takes its lock.
    // The getter returns a copy; withPrinterSettings() runs `fn` on the
    // dictionary itself under the lock (fn must not call back into the
    // controller, and nothing slow may run under the lock).
    json::Value printerSettings() const;
    void setPrinterSettings(json::Value settings);
    template <class Fn>
    decltype(auto) withPrinterSettings(Fn&& fn) {
        MutexLock lock(printerSettings_->mutex);
        return fn(printerSettings_->value);
    }

    // Built once by awakeFromNib; nothing before.
    const Alert* commonAlert() const { return commonAlert_ ? &*commonAlert_ : nullptr; }
    const Alert* internetOfflineAlert() const {
        return internetOfflineAlert_ ? &*internetOfflineAlert_ : nullptr;
    }

    // ---- set-up and view selection ----

    // What the window shows first from CUPS and the account file: the
    // supported queues, their display names (one per ID) and, when a queue
    // is listed, the account dictionary. Reading it touches no widget, so it
    // may run on another thread while the window is built.
    struct LaunchState {
        std::vector<std::string> printerIDs;
        std::vector<std::string> printerNames;
        json::Value settings = json::Value::object();
        // Why this user cannot read the account file or save it (the
        // helper's socket refuses them), when that is so (LaunchAccess).
        std::optional<std::string> accessProblem;
        // With no supported queue: the queues CUPS has, each with why it
        // does not count.
        std::vector<SkippedQueue> skippedQueues;
    };
    static LaunchState readLaunchState(const Installation& installation);

    // Called once when the interface has been created and connected: lists
    // the queues (ends the application when there is none), loads them and
    // the account dictionary, builds the alerts and shows the first queue.
    void awakeFromNib();
    // The same with what readLaunchState read ahead.
    void awakeFromNib(LaunchState state);
    // Fills the combo box with the queues' display names and reads the
    // account file. Called from awakeFromNib only.
    void loadPrinters();
    // Brings every control into the state of the selected queue: the
    // registered view when it has a printer record, else the unregistered
    // view; with no supported queue left, only hides the combo box.
    void showNeededView();

  public slots:
    // Another queue was chosen: back to the masked password, then the view.
    void changedSelectedPrinter(QObject* sender);
    // The show-password check box: on shows the plain field, off the masked one.
    void changePasswordVisibility(QAbstractButton* sender);
    // Opens the service's public site in the browser.
    void showCorvelCloudServicesSite(QObject* sender);
    // Opens the dashboard's login page for the user name field's text.
    void showWebDashboard(QObject* sender);

    // Registration of the selected queue: signs the retailer in with the
    // typed user name and password, creates a cloud device, stores the new
    // printer record, saves the account file and confirms. The attempt
    // belongs to the queue selected when the button was pressed. Also Enter
    // in the user name or a password field, while Register is enabled.
    void registerDevice(QObject* sender);
    // Re-login of the selected registered queue with its stored user name
    // and password.
    void reload(QObject* sender);
    // Register Again (the menu item): after a question, signs in with the
    // selected queue's stored user name and password, creates a new cloud
    // device and replaces the record, the queue's three settings kept. The
    // same follows the service's refusal of the stored device at a re-login,
    // when the user chooses Register Again there.
    void registerAgain(QObject* sender);
    // Forget This Printer (the menu item): after a question that names the
    // selected queue, switches its capture off and saves the account
    // dictionary without its record; the helper sets its waiting receipts
    // aside. A failed save puts the record and the capture back.
    void forgetPrinter(QObject* sender);

    // The three per-printer settings: the record changes at once and the
    // whole account dictionary is saved in the background, in the order of
    // the changes; the control stays usable and keeps the focus.
    void changedUploadSetting(QAbstractButton* sender);
    void changedQRCodePrintSize(QComboBox* sender);
    void changeMicroReceiptSetting(QComboBox* sender);

    // The re-enter-password sheet: confirm (ends it with code 1 unless the
    // field is empty), cancel (code 0), and its show-password check box.
    void enteredPassword(QObject* sender);
    void canceledReEnterpassword(QObject* sender);
    void changedReEnteredPasswordVisibility(QAbstractButton* sender);

  public:
    // Signs in again with `username` and `password` after a one-second
    // pause during which the window stays live, re-connects the stored
    // device and stores the refreshed record; a refused password brings up
    // the question and the sheet. For the queue selected now; nothing while
    // another attempt runs.
    void reloadWithUserName(const std::string& username, const std::string& password);

    // The alert that says a save failed and why (for the user's eyes), the
    // system's name of the cause in its details.
    static Alert saveFailedAlert(const Error& failure) { return alerts::saveFailed(failure); }

    // The window's close question: true when the window may close now.
    // While an attempt or a save runs it asks "Wait" or "Quit Anyway";
    // after a failed save (the dictionary holds what the file does not) it
    // asks "Retry Save", "Quit Anyway" or "Cancel", and Retry Save saves
    // again while the window stays. Otherwise yes without a question.
    bool windowShouldClose();
    // Whether the last save ended in a failure, so the account file lacks
    // what the window holds.
    bool unsavedChanges() const { return unsaved_; }

    // Built by awakeFromNib below the form: the sign of work in progress,
    // and the line that says why this user cannot read or save the account.
    BusyFeedback* busyFeedback() const { return busyFeedback_; }
    QLabel* accessNoticeLabel() const { return accessNotice_; }
    // Also built there: "Not saved" with its Retry button, shown while the
    // selected queue's record in the window is not the one in the account
    // file because the last save failed. Retry saves again; a registration
    // whose save failed gets its capture switched on once a save succeeds.
    QLabel* saveStateLabel() const { return saveStateLabel_; }
    QPushButton* retrySaveButton() const { return retrySaveButton_; }
    // The menu items that act on the selected queue, enabled for a
    // registered queue while no attempt runs (MainInterface gives them).
    void setRegisterAgainAction(QAction* action) { registerAgainAction_ = action; }
    QAction* registerAgainAction() const { return registerAgainAction_; }
    void setForgetPrinterAction(QAction* action) { forgetPrinterAction_ = action; }
    QAction* forgetPrinterAction() const { return forgetPrinterAction_; }
    // The alert that says receipts of a registered queue cannot be captured
    // (`reason` names the queue and the cause); the registration stays.
    static Alert captureFailedAlert(const std::string& reason) {
        return alerts::captureFailed(reason);
    }

  private:
    // What the busy line says while each step runs.
    static constexpr char kSigningInLine[] = "Signing in to Corvel Cloud Services\u2026";
    static constexpr char kCreatingDeviceLine[] = "Creating the cloud device\u2026";
    static constexpr char kConnectingDeviceLine[] = "Connecting the cloud device\u2026";
    static constexpr char kSavingLine[] = "Saving the account file\u2026";
    static constexpr char kForgettingLine[] = "Forgetting the printer\u2026";

    // Fills the combo box with `names` (one per listed queue) and takes
    // `settings` as the account dictionary.
    void showPrinters(const std::vector<std::string>& names, json::Value settings);

    struct SharedDictionary {
        mutable Mutex mutex;
        json::Value value TALLYRA_GUARDED_BY(mutex) = json::Value::object();
    };

    // The arguments are copies: the pause lets the user choose another
    // queue, and the attempt stays with the one it began with.
    void reloadWithUserName(std::string username, std::string password, std::string printerID);

    // One registration or re-login attempt: its own client, the user name
    // and password it was given, and the queue it began with. `again`: a
    // Register Again, whose new device replaces the queue's stored one with
    // its settings kept and its capture left as it is.
    struct Attempt {
        std::shared_ptr<TallyraManager> client;
        std::string username;
        std::string password;
        std::string printerID;
        bool again = false;
    };
    using AttemptStep = void (ViewController::*)(const Attempt&, const std::optional<json::Value>&,
                                                 const std::optional<Error>&);
    // A completion that hands the answer to `step` with the attempt, while
    // this controller lives.
    CloudCompletion completionFor(Attempt attempt, AttemptStep step);

    void reloadDidSignIn(const Attempt& attempt, const std::optional<json::Value>& result,
                         const std::optional<Error>& error);
    void reloadDidConnect(const Attempt& attempt, const std::optional<json::Value>& result,
                          const std::optional<Error>& error);
    void askForTheCorrectPassword(const std::string& printerID);
    void reEnterPasswordSheetDidEnd(int returnCode, const std::string& printerID);

    // Register Device and Register Again alike: the sign-in, the new device
    // (`attempt.client` signed in) and its answer.
    void registrationDidSignIn(const Attempt& attempt, const std::optional<json::Value>& result,
                               const std::optional<Error>& error);
    void createNewDevice(const Attempt& attempt);
    void registrationDidCreateDevice(const Attempt& attempt,
                                     const std::optional<json::Value>& result,
                                     const std::optional<Error>& error);
    // Stores `record` (a new device's) for the attempt's queue, saves, then
    // confirms; a first registration also switches the queue's capture on,
    // now or after the next save that succeeds.
    void saveNewDevice(const Attempt& attempt, json::Value record, bool firstRegistration);

    // A re-login whose sign-in went through and whose device connection the
    // service refused (`cause` for the details): says so and offers
    // Register Again, which goes on with the attempt's signed-in client.
    void offerRegisterAgain(const Attempt& attempt, const std::string& cause);
    // The end of Forget This Printer, on the main thread: `record` is the
    // one taken out of the window's dictionary.
    void printerForgotten(const ForgetOutcome& outcome, const json::Value& saved,
                          const std::string& printerID, const QString& name,
                          const json::Value& record);
    // The queue's name as the printer list shows it; its ID when not listed.
    QString displayNameOf(const std::string& printerID) const;
    // After a registration was saved: switches the queue's receipt producer
    // on in the background; a failure comes back as captureFailedAlert.
    void switchOnReceiptCapture(const std::string& printerID);

    // Stores `value` under `key` in the record of the selected queue (when
    // there is a value) and saves in the background, after the saves before
    // it; `refreshView` calls settingDidComeBack a second after the save.
    // The control stays enabled and keeps the focus.
    void changeSetting(QWidget* sender, const char* key, std::optional<int> value,
                       bool refreshView);
    // A second after the save of an upload change of `printerID`: the view
    // follows it while that queue is still shown.
    void settingDidComeBack(const std::string& printerID);

    // An attempt begins: the form is locked (attemptRunning) until
    // endAttempt, which shows the view for the selected queue again. `step`
    // is the busy line; setBusyStep names the next one, and an empty step
    // (waiting for the user's answer) shows no sign of work.
    void beginAttempt(const QString& step);
    void endAttempt();
    void setBusyStep(const QString& step);
    // The busy line and the wait cursor as the attempt and the saves have them.
    void showBusyFeedback();
    // Adds the busy feedback and the access line to the view, under the form.
    void buildStatusWidgets();
    // Disables what could start another attempt or change its queue.
    void lockFormForAttempt();
    // Whether the re-enter-password sheet is up: a view refresh then leaves
    // the password alone, which its fields show.
    bool reEnterPasswordSheetShown() const;

    // The alert rule: an error where no answer came from the service (not
    // connected, no connection, no answer in time, a lost connection, a
    // failed secure connection, an HTTP status of 5xx:
    // TallyraManager::serviceUnreachable) shows internetOfflineAlert, every
    // other error commonAlert; the error's own description (or what
    // `client` found wrong with the answer) goes to the diagnostic log and
    // into the alert's details.
    Alert alertFor(const Error& error, const TallyraManager& client) const;
    // The common alert with `cause` logged and in its details.
    Alert commonAlertWith(const std::string& cause) const;
    // Ends an attempt: the alert, then endAttempt.
    void endAttemptWith(const Alert& alert);
    // The end of a save, on the main thread: whether it saved, and why not.
    using SaveDone = std::function<void(bool saved, const Error& failure)>;
    // Saves the whole dictionary in the background, after every save queued
    // before (the snapshot is taken when the save runs); `done` runs on the
    // main queue when it ends, while this controller lives.
    void saveInOrder(SaveDone done);
    // Stores `record` under `printerID`, then saveInOrder.
    void storeAndSave(const std::string& printerID, json::Value record, SaveDone done);
    // A save that the user asked for again: from the close question (which
    // confirms a success with an alert) or from Retry (`confirm` false).
    void retrySave(bool confirm);
    // The printer record of `printerID`: an object stored under it, else nothing.
    std::optional<json::Value> recordOf(const std::string& printerID) const;
    // After a save that succeeded, on the main thread: `saved` is what the
    // file holds now.
    void didSave(const json::Value& saved);
    // Shows or hides "Not saved" for the selected queue, and enables Retry
    // and the queue's menu items as the attempt and the saves allow.
    void showSaveState();

    // showNeededView with the answer of a listing already made: whether any
    // supported queue is left.
    void showNeededView(bool anyQueueListed);
    void showRegisteredView(const json::Value& record);
    void showUnregisteredView();

    Installation installation_;

    QPointer<QWidget> view_;
    QPointer<QPushButton> hereButton_;
    QPointer<QComboBox> printerComboBox_;
    QPointer<QLabel> retailerNameLabel_;
    QPointer<QLabel> deviceNameLabel_;
    QPointer<QLabel> deviceIDLabel_;
    QPointer<QLineEdit> usernameTextField_;
    QPointer<QLineEdit> passwordTextField_;
    QPointer<QLineEdit> insecurePasswordTextField_;
    QPointer<QPushButton> registerButton_;
    QPointer<QPushButton> reloadButton_;
    QPointer<QCheckBox> printDataUploadButton_;
    QPointer<QComboBox> qrCodePrintSizeButton_;
    QPointer<QComboBox> microReceiptSettingButton_;
    QPointer<QWidget> window_;
    QPointer<QWidget> reEnterPasswordWindow_;
    QPointer<QLineEdit> reEnterPasswordTextField_;
    QPointer<QLineEdit> insecureReEnterPasswordTextField_;
    QPointer<WinDelegate> winDelegate_;
    QPointer<QCheckBox> showPasswordButton_;

    std::vector<std::string> printerIDs_;
    std::string selectedPrinterID_;
    // Shared with the background saves, which may outlive the controller.
    std::shared_ptr<SharedDictionary> printerSettings_ = std::make_shared<SharedDictionary>();
    // Every save goes through this queue, one at a time and in order.
    SerialQueue saveQueue_;
    std::optional<Alert> commonAlert_;
    std::optional<Alert> internetOfflineAlert_;
    QPointer<BusyFeedback> busyFeedback_;
    QPointer<QLabel> accessNotice_;
    QPointer<QLabel> saveStateLabel_;
    QPointer<QPushButton> retrySaveButton_;
    QPointer<QWidget> saveStateRow_;
    QPointer<QAction> registerAgainAction_;
    QPointer<QAction> forgetPrinterAction_;
    // The account dictionary as the file holds it: read at launch, then as
    // the last save that succeeded wrote it (main thread only).
    json::Value savedDictionary_ = json::Value::object();
    // Registered queues whose capture waits for a save that succeeds.
    std::set<std::string> captureAfterSave_;
    std::optional<std::string> accessProblem_;
    // What the running attempt does now; empty while it waits for the user.
    QString busyStep_;
    // Saves queued and not yet reported back to the main thread.
    int savesPending_ = 0;
    // The last save that ended failed: the file lacks what the window holds.
    bool unsaved_ = false;
    // Whether a registration or re-login runs (from its button until its
    // last alert, the question and the sheet included). Meanwhile the queue
    // list, the account fields and both buttons stay disabled, so that no
    // second attempt can start and the attempt's queue stays selected.
    bool attemptRunning_ = false;
};

}  // namespace tallyra::app
