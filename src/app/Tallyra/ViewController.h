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
// except the saves of the settings handlers, which snapshot the account
// dictionary under its lock on a background queue, and the producer's
// switch, which talks to the scheduler on a background thread.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Alert.h"
#include "Dispatch.h"
#include "Error.h"
#include "Installation.h"
#include "Json.h"
#include "TallyraManager.h"
#include "ThreadSafety.h"
#include "WinDelegate.h"

class QAbstractButton;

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

    // The three per-printer settings: the record changes at once, the whole
    // account dictionary is saved in the background, and the control is
    // disabled until a second after its save.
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

    // The alert that says a save failed and why (for the user's eyes).
    static Alert saveFailedAlert(const Error& failure);
    // The alert that says receipts of a registered queue cannot be captured
    // (`reason` names the queue and the cause); the registration stays.
    static Alert captureFailedAlert(const std::string& reason);

  private:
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
    // and password it was given, and the queue it began with.
    struct Attempt {
        std::shared_ptr<TallyraManager> client;
        std::string username;
        std::string password;
        std::string printerID;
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

    void registrationDidSignIn(const Attempt& attempt, const std::optional<json::Value>& result,
                               const std::optional<Error>& error);
    void registrationDidCreateDevice(const Attempt& attempt,
                                     const std::optional<json::Value>& result,
                                     const std::optional<Error>& error);
    // After a registration was saved: switches the queue's receipt producer
    // on in the background; a failure comes back as captureFailedAlert.
    void switchOnReceiptCapture(const std::string& printerID);

    // Stores `value` under `key` in the record of the selected queue (when
    // there is a value) and saves in the background; `refreshView` calls
    // showNeededView when the control comes back.
    void changeSetting(QWidget* sender, const char* key, std::optional<int> value,
                       bool refreshView);
    // A second after the save of a change of `printerID`: the control comes
    // back as the shown view has it, and the view follows an upload change
    // while that queue is still shown.
    void settingDidComeBack(QWidget* control, const std::string& printerID, bool refreshView);

    // An attempt begins: the form is locked (attemptRunning) until
    // endAttempt, which shows the view for the selected queue again.
    void beginAttempt();
    void endAttempt();
    // Disables what could start another attempt or change its queue.
    void lockFormForAttempt();
    // Whether the re-enter-password sheet is up: a view refresh then leaves
    // the password alone, which its fields show.
    bool reEnterPasswordSheetShown() const;

    // The alert rule: not connected to the internet shows
    // internetOfflineAlert, every other error commonAlert.
    const Alert& alertFor(const Error& error) const;
    // Ends an attempt: the alert, then endAttempt.
    void endAttemptWith(const Alert& alert);
    // Stores `record` under `printerID` and saves the whole dictionary now,
    // after every save queued before; false (with the reason) when it failed.
    bool storeAndSave(const std::string& printerID, json::Value record, Error* failure);
    // The printer record of `printerID`: an object stored under it, else nothing.
    std::optional<json::Value> recordOf(const std::string& printerID) const;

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
    // Whether a registration or re-login runs (from its button until its
    // last alert, the question and the sheet included). Meanwhile the queue
    // list, the account fields and both buttons stay disabled, so that no
    // second attempt can start and the attempt's queue stays selected.
    bool attemptRunning_ = false;
};

}  // namespace tallyra::app
