#include "ViewController.h"

#include <InstallationConstants.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QDesktopServices>
#include <QDialog>
#include <QEventLoop>
#include <QPalette>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "AppDelegate.h"
#include "DiagnosticLog.h"
#include "LaunchAccess.h"
#include "PrinterManager.h"
#include "QueueProducer.h"
#include "TallyraManager.h"

namespace tallyra::app {

namespace {

constexpr char kPasswordMask[] = "********";

// The re-login waits this long before it signs in, with the window live.
constexpr std::chrono::milliseconds kReloginPause{1000};
// A settings control comes back this long after its save.
constexpr useconds_t kSettingPause = 1000000;

// What the busy line says while each step runs.
constexpr char kSigningInLine[] = "Signing in to Corvel Cloud Services\u2026";
constexpr char kCreatingDeviceLine[] = "Creating the cloud device\u2026";
constexpr char kConnectingDeviceLine[] = "Connecting the cloud device\u2026";
constexpr char kSavingLine[] = "Saving the account file\u2026";

constexpr char kIncorrectPasswordText[] =
    "Unable to login to Corvel Cloud Services\n\nPassword is incorrect.\n"
    "Please confirm then enter correct password.";

// The text of a record's string member; empty when absent or not a string.
QString recordText(const json::Value& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return QString();
    return QString::fromStdString(it->get<std::string>());
}

// The integer value of a record's number member, truncated toward zero as an
// integer reading of a number would be; nothing for absent members, other
// types and numbers beyond the integer range.
std::optional<long long> recordInteger(const json::Value& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<unsigned long long>();
        if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
            return std::nullopt;
        }
        return static_cast<long long>(v);
    }
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_float()) {
        const double d = it->get<double>();
        if (!std::isfinite(d) || std::fabs(d) >= 9.0e18) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    return std::nullopt;
}

// Whether the member is the number 1 (1 and 1.0 alike; true, "1" and the
// rest are not).
bool isNumberOne(const json::Value& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return false;
    if (it->is_number_integer() || it->is_number_unsigned()) return it->get<long long>() == 1;
    if (it->is_number_float()) return it->get<double>() == 1.0;
    return false;
}

}  // namespace

ViewController::ViewController(Installation installation, QObject* parent)
    : QObject(parent), installation_(std::move(installation)) {}

ViewController::~ViewController() = default;

json::Value ViewController::printerSettings() const {
    MutexLock lock(printerSettings_->mutex);
    return printerSettings_->value;
}

void ViewController::setPrinterSettings(json::Value settings) {
    MutexLock lock(printerSettings_->mutex);
    printerSettings_->value = std::move(settings);
}

namespace {

// The display names of the queues `ids`: a queue whose name cannot be found
// still gets its item, its queue name (items are matched to IDs by index).
std::vector<std::string> displayNames(const std::vector<std::string>& ids) {
    std::vector<std::string> names;
    names.reserve(ids.size());
    for (const std::string& id : ids) {
        names.push_back(PrinterManager::sharedManager().printerNameWithPrinterID(id).value_or(id));
    }
    return names;
}

}  // namespace

ViewController::LaunchState ViewController::readLaunchState(const Installation& installation) {
    LaunchState state;
    state.printerIDs = PrinterManager::sharedManager().printerIDs();
    if (!state.printerIDs.empty()) {
        state.printerNames = displayNames(state.printerIDs);
        state.settings = TallyraManager::settings(installation);
        state.accessProblem = launchAccessProblem(installation.paths, UserIdentity::current());
    }
    return state;
}

void ViewController::awakeFromNib() { awakeFromNib(readLaunchState(installation_)); }

void ViewController::awakeFromNib(LaunchState state) {
    // The link button: its title in the desktop's link colour, nothing else.
    QPalette herePalette = hereButton_->palette();
    const QColor linkColour = QApplication::palette().color(QPalette::Link);
    herePalette.setColor(QPalette::ButtonText, linkColour);
    herePalette.setColor(QPalette::WindowText, linkColour);
    hereButton_->setPalette(herePalette);
    hereButton_->setText(QStringLiteral("Here"));

    setPrinterSettings(json::Value::object());
    setPrinterIDs(std::move(state.printerIDs));
    accessProblem_ = std::move(state.accessProblem);
    buildStatusWidgets();
    // Closing the window asks the controller first: work may still run, or
    // the account file may lack what the window holds.
    winDelegate_->setCloseQuestion(
        [self = QPointer<ViewController>(this)] { return !self || self->windowShouldClose(); });

    if (printerIDs_.empty()) {
        Alert(QStringLiteral("Error"),
              QStringLiteral(
                  "Please create the printer queue of Corvel printer, first.Close application."),
              Alert::kWarningStyle, {QStringLiteral("OK")})
            .runModal(window_);
        AppDelegate::terminate();
        // The request ends the event loop at its next turn; until then the
        // remaining steps run and are harmless with an empty list.
    }

    // The view takes the desktop's palette whole: a background of its own
    // under the palette's text colour is unreadable in a dark palette.

    showPrinters(state.printerNames, std::move(state.settings));

    commonAlert_.emplace(QStringLiteral("Register Device"),
                         QStringLiteral("Unable to login to Corvel Cloud Services\n\n"
                                        "Username(E-mail) and/or Password is incorrect.\n"
                                        "Please try again or confirm them on your dashboard."),
                         Alert::kWarningStyle, QStringList{QStringLiteral("OK")});
    internetOfflineAlert_.emplace(
        QStringLiteral("Register Device"),
        QStringLiteral("Unable to login to Corvel Cloud Services\n\n"
                       "You are not connected to the internet or Corvel Cloud Services is "
                       "down.Please check your internet connection or try again later."),
        Alert::kWarningStyle, QStringList{QStringLiteral("OK")});

    // Enter in the form registers, as the default button would in a dialog;
    // only while the button is enabled, so never during an attempt or for a
    // registered queue.
    for (QLineEdit* field : {usernameTextField_.data(), passwordTextField_.data(),
                             insecurePasswordTextField_.data()}) {
        connect(field, &QLineEdit::returnPressed, this, [this] {
            if (registerButton_->isEnabled()) registerDevice(registerButton_);
        });
    }

    // The listing just made is fresh: no second one at start-up.
    showNeededView(!printerIDs_.empty());
}

void ViewController::loadPrinters() {
    if (printerIDs_.empty()) {
        showPrinters({}, json::Value::object());
        return;
    }
    showPrinters(displayNames(printerIDs_), TallyraManager::settings(installation_));
}

void ViewController::showPrinters(const std::vector<std::string>& names, json::Value settings) {
    printerComboBox_->clear();
    if (printerIDs_.empty()) return;
    QStringList items;
    for (const std::string& name : names) items << QString::fromStdString(name);
    printerComboBox_->addItems(items);
    printerComboBox_->setCurrentIndex(0);
    setPrinterSettings(std::move(settings));
}

void ViewController::showNeededView() {
    // A fresh listing only tells whether any supported queue is left; the
    // combo box keeps the queues loaded at launch.
    showNeededView(!PrinterManager::sharedManager().printerIDs().empty());
}

void ViewController::showNeededView(bool anyQueueListed) {
    if (!anyQueueListed) {
        printerComboBox_->hide();
        diagnosticLog("No printer queue");
        return;
    }
    const int index = printerComboBox_->currentIndex();
    if (index < 0 || static_cast<std::size_t>(index) >= printerIDs_.size()) {
        // Only when no queue was listed at launch (the application is
        // ending): there is no item to show.
        printerComboBox_->hide();
        return;
    }
    setSelectedPrinterID(printerIDs_[static_cast<std::size_t>(index)]);

    // Only an object is a printer record; anything else stored under the ID
    // cannot be shown and the queue can be registered anew.
    const std::optional<json::Value> record = recordOf(selectedPrinterID_);

    // Shown, never hidden and shown again: hiding the list would throw the
    // focus out of it while the user goes through it with the arrow keys.
    printerComboBox_->show();
    printerComboBox_->setEnabled(true);
    if (record) {
        showRegisteredView(*record);
    } else {
        showUnregisteredView();
    }
    reloadButton_->setEnabled(true);
    // A refresh during an attempt (a settings control coming back) keeps
    // the form locked.
    if (attemptRunning_) lockFormForAttempt();
}

void ViewController::showRegisteredView(const json::Value& record) {
    // The service's texts, on one line each and bounded.
    retailerNameLabel_->setText(oneLineText(recordText(record, "retailer_name")));
    deviceNameLabel_->setText(oneLineText(recordText(record, "device_name")));
    deviceIDLabel_->setText(oneLineText(recordText(record, "device_id")));

    usernameTextField_->setEnabled(false);
    usernameTextField_->setText(recordText(record, "username"));

    showPasswordButton_->setEnabled(false);
    showPasswordButton_->setChecked(false);

    passwordTextField_->show();
    passwordTextField_->setEnabled(false);
    insecurePasswordTextField_->hide();
    insecurePasswordTextField_->setEnabled(false);

    // The stored password is never shown: the fields show a mask. Not while
    // the sheet is up: its fields show the one password too, and the mask
    // would go into them and out with OK.
    if (!reEnterPasswordSheetShown()) winDelegate_->setPassword(kPasswordMask);

    registerButton_->setEnabled(false);
    reloadButton_->show();

    const bool upload = isNumberOne(record, "upload");
    printDataUploadButton_->setEnabled(true);
    printDataUploadButton_->setChecked(upload);

    qrCodePrintSizeButton_->setEnabled(upload);
    if (const auto size = recordInteger(record, "qr_code_size"); size && *size >= 3 && *size <= 5) {
        qrCodePrintSizeButton_->setCurrentIndex(static_cast<int>(*size - 3));
    }

    microReceiptSettingButton_->setEnabled(upload);
    if (const auto micro = recordInteger(record, "micro_receipt_setting");
        micro && *micro >= 0 && *micro <= 2) {
        microReceiptSettingButton_->setCurrentIndex(static_cast<int>(*micro));
    }
}

void ViewController::showUnregisteredView() {
    retailerNameLabel_->clear();
    deviceNameLabel_->clear();
    deviceIDLabel_->clear();

    usernameTextField_->setEnabled(true);
    usernameTextField_->clear();

    passwordTextField_->setEnabled(true);
    insecurePasswordTextField_->setEnabled(true);

    if (!reEnterPasswordSheetShown()) winDelegate_->setPassword(std::string());

    showPasswordButton_->setEnabled(true);
    // A user who may not read or save the account cannot register: the
    // record could not be stored, and the button says why.
    registerButton_->setEnabled(!accessProblem_);
    registerButton_->setToolTip(accessProblem_ ? QString::fromStdString(*accessProblem_)
                                               : QString());

    reloadButton_->hide();

    // What a new registration stores: upload on, QR code size 4, micro
    // receipt setting 0.
    printDataUploadButton_->setEnabled(false);
    printDataUploadButton_->setChecked(true);
    qrCodePrintSizeButton_->setEnabled(false);
    qrCodePrintSizeButton_->setCurrentIndex(1);
    microReceiptSettingButton_->setEnabled(false);
    microReceiptSettingButton_->setCurrentIndex(0);

    // Ready for typing; but a user going through the printer list keeps the
    // focus there, or the next arrow key would go to the field.
    if (printerComboBox_->window()->focusWidget() != printerComboBox_) {
        usernameTextField_->setFocus(Qt::OtherFocusReason);
    }
}

void ViewController::changedSelectedPrinter(QObject* /*sender*/) {
    showPasswordButton_->setChecked(false);
    passwordTextField_->show();
    insecurePasswordTextField_->hide();
    showNeededView();
}

void ViewController::changePasswordVisibility(QAbstractButton* sender) {
    // Only the visibility changes: both fields show the one password text.
    const bool on = sender && sender->isChecked();
    passwordTextField_->setVisible(!on);
    insecurePasswordTextField_->setVisible(on);
}

void ViewController::showCorvelCloudServicesSite(QObject* /*sender*/) {
    const QUrl url(QString::fromStdString(installation_.config.serviceSiteUrl), QUrl::StrictMode);
    if (!url.isValid()) return;
    QDesktopServices::openUrl(url);
}

void ViewController::showWebDashboard(QObject* /*sender*/) {
    // The user name goes in as typed, without escaping; a text that does not
    // make a valid address (a space, for instance) opens nothing.
    const QString text = QString::fromStdString(installation_.config.dashboardOrigin) +
                         QStringLiteral("/login?login=") + usernameTextField_->text();
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) return;
    QDesktopServices::openUrl(url);
}

// ---- shared steps of the flows ---------------------------------------------

namespace {

// A printer record of exactly the twelve members: the attempt's user name
// and password, the client's nine values from the service's answers, and the
// three settings. Nothing when an answer left one of the client values unset.
std::optional<json::Value> makePrinterRecord(const TallyraManager& client,
                                             const std::string& username,
                                             const std::string& password, json::Value upload,
                                             json::Value qrCodeSize,
                                             json::Value microReceiptSetting) {
    const std::optional<std::string>* values[] = {
        &client.deviceId(),     &client.deviceSession(),   &client.deviceName(),
        &client.retailerName(), &client.retailerSession(), &client.retailerKey(),
        &client.retailerId()};
    for (const auto* value : values) {
        if (!value->has_value()) return std::nullopt;
    }
    json::Value record = json::Value::object();
    record["username"] = username;
    record["password"] = password;
    record["device_id"] = *client.deviceId();
    record["device_session"] = *client.deviceSession();
    record["device_name"] = *client.deviceName();
    record["retailer_name"] = *client.retailerName();
    record["retailer_session"] = *client.retailerSession();
    record["retailer_key"] = *client.retailerKey();
    record["retailer_id"] = *client.retailerId();
    record["upload"] = std::move(upload);
    record["qr_code_size"] = std::move(qrCodeSize);
    record["micro_receipt_setting"] = std::move(microReceiptSetting);
    return record;
}

// A service answer the flows can go on with: a JSON object without an
// "error" member (whatever its value, null included).
bool isAcceptedAnswer(const std::optional<json::Value>& result) {
    return result && result->is_object() && !result->contains("error");
}

// Whether the sign-in answer says the password is wrong: an "error" object
// whose "code" is the number 401 (a string "401" is not).
bool saysIncorrectPassword(const json::Value& error) {
    if (!error.is_object()) return false;
    const auto code = error.find("code");
    return code != error.end() && code->is_number() && code->get<double>() == 401.0;
}

}  // namespace

Alert ViewController::saveFailedAlert(const Error& failure) {
    Alert alert(QStringLiteral("Unable to save the account file"),
                QString::fromStdString(failure.description) +
                    QStringLiteral("\n\nUntil the account file is saved, receipts of this printer "
                                   "are not uploaded with these values. The change is kept in "
                                   "this window and is saved with the next successful save."),
                Alert::kWarningStyle, {QStringLiteral("OK")});
    // The system's own name of the cause ("Permission denied"), for a reader
    // who looks it up or reports it.
    if (failure.code > 0) {
        const int code = static_cast<int>(failure.code);
        QString cause = QStringLiteral("Cause: %1 (error %2)")
                            .arg(QString::fromUtf8(std::strerror(code)))
                            .arg(code);
        // The helper refuses a user outside its group by closing the
        // connection unread: that reset is a refusal of the user's rights.
        if (failure.domain == kSaveErrorDomain && (code == EPIPE || code == ECONNRESET)) {
            cause = QStringLiteral(
                        "Cause: Permission denied: the file-writing helper closed the "
                        "connection at once, as it does for a user who is neither "
                        "root nor a member of group %1 (%2, error %3)")
                        .arg(QString::fromUtf8(constants::kAdminGroup),
                             QString::fromUtf8(std::strerror(code)))
                        .arg(code);
        }
        alert.setDetailedText(cause);
    }
    return alert;
}

namespace {

// An error as the diagnostic log and an alert's details tell it: its own
// description with its domain and code.
std::string describeError(const Error& error) {
    return error.description + " (" + error.domain + " " + std::to_string(error.code) + ")";
}

// Why a service answer that parsed could not be used: the refusal's code
// when it has one (never its message, which is the service's text).
std::string refusalCause(const std::optional<json::Value>& result, const char* call) {
    std::string cause = std::string("The service did not accept ") + call;
    if (result && result->is_object()) {
        const auto refusal = result->find("error");
        if (refusal != result->end() && refusal->is_object()) {
            const auto code = refusal->find("code");
            if (code != refusal->end() && code->is_number()) {
                cause += " (error code " + json::compact(*code).value_or("?") + ")";
            }
        } else if (refusal == result->end()) {
            cause += ": its answer lacks values the device record needs";
        }
    } else {
        cause += ": its answer is not a JSON object";
    }
    return cause + ".";
}

}  // namespace

Alert ViewController::commonAlertWith(const std::string& cause) const {
    diagnosticLog("Unable to login to Corvel Cloud Services: %s", cause.c_str());
    Alert alert = *commonAlert_;
    alert.setDetailedText(QString::fromStdString(cause));
    return alert;
}

Alert ViewController::alertFor(const Error& error, const TallyraManager& client) const {
    // The client's own error stands for every unusable answer; what was
    // wrong with this one the client noted.
    const std::string cause =
        error.domain == kCloudClientErrorDomain && !client.failureCause().empty()
            ? client.failureCause()
            : describeError(error);
    if (!error.is(kURLErrorDomain, kURLErrorNotConnectedToInternet)) return commonAlertWith(cause);
    diagnosticLog("Unable to login to Corvel Cloud Services: %s", cause.c_str());
    Alert alert = *internetOfflineAlert_;
    alert.setDetailedText(QString::fromStdString(cause));
    return alert;
}

void ViewController::endAttemptWith(const Alert& alert) {
    // Nothing runs while the alert is up: no busy line, no wait cursor.
    busyStep_.clear();
    showBusyFeedback();
    alert.runModal(window_);
    endAttempt();
}

void ViewController::beginAttempt(const QString& step) {
    attemptRunning_ = true;
    lockFormForAttempt();
    setBusyStep(step);
}

void ViewController::endAttempt() {
    attemptRunning_ = false;
    busyStep_.clear();
    showBusyFeedback();
    showNeededView();
}

void ViewController::setBusyStep(const QString& step) {
    busyStep_ = step;
    showBusyFeedback();
}

void ViewController::showBusyFeedback() {
    QString line = attemptRunning_ ? busyStep_ : QString();
    if (line.isEmpty() && savesPending_ > 0) line = QString::fromUtf8(kSavingLine);
    if (busyFeedback_) busyFeedback_->setActivity(line);
    if (!window_) return;
    // On the window, not as the application's override cursor: the alerts
    // that come up meanwhile keep their ordinary pointer.
    if (line.isEmpty()) {
        window_->unsetCursor();
    } else {
        window_->setCursor(Qt::WaitCursor);
    }
}

void ViewController::buildStatusWidgets() {
    busyFeedback_ = new BusyFeedback(view_);
    accessNotice_ = new QLabel(view_);
    accessNotice_->setObjectName(QStringLiteral("accessNoticeLabel"));
    accessNotice_->setAccessibleName(QStringLiteral("Account access"));
    accessNotice_->setTextFormat(Qt::PlainText);
    accessNotice_->setWordWrap(true);
    accessNotice_->setVisible(accessProblem_.has_value());
    if (accessProblem_) {
        accessNotice_->setText(QString::fromStdString(*accessProblem_));
        diagnosticLog("%s", accessProblem_->c_str());
    }
    // Below the form, above the space that takes up the rest of the view.
    if (auto* layout = qobject_cast<QBoxLayout*>(view_->layout())) {
        int at = layout->count();
        if (at > 0 && layout->itemAt(at - 1)->spacerItem()) --at;
        layout->insertWidget(at, accessNotice_);
        layout->insertWidget(at + 1, busyFeedback_);
    }
}

void ViewController::lockFormForAttempt() {
    printerComboBox_->setEnabled(false);
    usernameTextField_->setEnabled(false);
    passwordTextField_->setEnabled(false);
    insecurePasswordTextField_->setEnabled(false);
    showPasswordButton_->setEnabled(false);
    registerButton_->setEnabled(false);
    reloadButton_->setEnabled(false);
}

bool ViewController::reEnterPasswordSheetShown() const {
    return reEnterPasswordWindow_ && reEnterPasswordWindow_->isVisible();
}

std::optional<json::Value> ViewController::recordOf(const std::string& printerID) const {
    MutexLock lock(printerSettings_->mutex);
    const auto it = printerSettings_->value.find(printerID);
    if (it == printerSettings_->value.end() || !it->is_object()) return std::nullopt;
    return *it;
}

void ViewController::storeAndSave(const std::string& printerID, json::Value record, SaveDone done) {
    withPrinterSettings([&](json::Value& settings) { settings[printerID] = std::move(record); });
    saveInOrder(std::move(done));
}

void ViewController::saveInOrder(SaveDone done) {
    ++savesPending_;
    showBusyFeedback();
    // The save waits for the saves queued before it, so the file never goes
    // back to an older dictionary; the snapshot is taken when the save runs
    // and the lock is not held while the helper is talking. The main thread
    // goes on meanwhile: a helper that takes its time must not freeze the
    // window.
    saveQueue_.async([settings = printerSettings_, installation = installation_,
                      self = QPointer<ViewController>(this), done = std::move(done)] {
        json::Value snapshot;
        {
            MutexLock lock(settings->mutex);
            snapshot = settings->value;
        }
        Error failure;
        const bool saved = TallyraManager::writeParam(snapshot, installation, &failure);
        mainQueue().post([self, done, saved, failure] {
            if (!self) return;
            --self->savesPending_;
            // Every save writes the whole dictionary: the last one to end
            // says whether the file holds what the window does.
            self->unsaved_ = !saved;
            self->showBusyFeedback();
            if (done) done(saved, failure);
        });
    });
}

void ViewController::retrySave() {
    saveInOrder([this](bool saved, const Error& failure) {
        if (!saved) {
            saveFailedAlert(failure).runModal(window_);
            return;
        }
        Alert(QStringLiteral("The account file is saved"),
              QStringLiteral("What this window kept after the failed save is in the account "
                             "file now."),
              Alert::kInformationalStyle)
            .runModal(window_);
    });
}

bool ViewController::windowShouldClose() {
    // An attempt waiting for the user's answer (the password question, the
    // sheet) has nothing in flight.
    const bool attemptAtWork = attemptRunning_ && !busyStep_.isEmpty();
    if (attemptAtWork || savesPending_ > 0) {
        Alert question(
            attemptAtWork ? QStringLiteral("The printer is still being set up")
                          : QStringLiteral("The account file is still being saved"),
            attemptAtWork
                ? QStringLiteral("A registration or sign-in with Corvel Cloud Services is still "
                                 "running. If you quit now, its result is lost: a new cloud "
                                 "device may exist at the service without a record for this "
                                 "printer.\n\nWait lets it finish; the window stays open.")
                : QStringLiteral("If you quit now, the save may not end and its outcome is not "
                                 "shown.\n\nWait lets it finish; the window stays open."),
            Alert::kWarningStyle, {QStringLiteral("Wait"), QStringLiteral("Quit Anyway")});
        // Esc waits: quitting must be chosen.
        question.setEscapeButton(0);
        return question.runModal(window_) == 1;
    }
    if (unsaved_) {
        const int answer =
            Alert(QStringLiteral("The account file is not saved"),
                  QStringLiteral("The last save of the account file failed, so what was changed "
                                 "in this window (a registration, a sign-in or a setting) is "
                                 "kept only here. If you quit now, it is lost.\n\nRetry Save "
                                 "saves it again now; the window stays open."),
                  Alert::kWarningStyle,
                  {QStringLiteral("Retry Save"), QStringLiteral("Quit Anyway"),
                   QStringLiteral("Cancel")})
                .runModal(window_);
        if (answer == 0) retrySave();
        return answer == 1;
    }
    return true;
}

CloudCompletion ViewController::completionFor(Attempt attempt, AttemptStep step) {
    // The attempt, and so its client, lives as long as the completion.
    return [self = QPointer<ViewController>(this), attempt = std::move(attempt), step](
               const std::optional<json::Value>& result, const std::optional<Error>& error) {
        if (self) ((*self).*step)(attempt, result, error);
    };
}

// ---- registration -----------------------------------------------------------

void ViewController::registerDevice(QObject* /*sender*/) {
    if (attemptRunning_) return;
    // Both password fields show the one password, so the masked field also
    // holds what was typed into the plain one.
    const std::string username = usernameTextField_->text().toStdString();
    const std::string password = passwordTextField_->text().toStdString();
    if (username.empty() || password.empty()) return;

    beginAttempt(QString::fromUtf8(kSigningInLine));
    // The record goes to the queue selected now, whatever is selected when
    // the answers come.
    Attempt attempt{TallyraManager::create(installation_), username, password, selectedPrinterID_};
    const std::shared_ptr<TallyraManager> client = attempt.client;
    client->loginWithName(
        username, password,
        completionFor(std::move(attempt), &ViewController::registrationDidSignIn));
}

void ViewController::registrationDidSignIn(const Attempt& attempt,
                                           const std::optional<json::Value>& result,
                                           const std::optional<Error>& error) {
    if (error) {
        endAttemptWith(alertFor(*error, *attempt.client));
        return;
    }
    if (!isAcceptedAnswer(result)) {
        endAttemptWith(commonAlertWith(refusalCause(result, "the sign-in")));
        return;
    }
    setBusyStep(QString::fromUtf8(kCreatingDeviceLine));
    if (!attempt.client->creationAndConnectionWithCompletion(
            completionFor(attempt, &ViewController::registrationDidCreateDevice))) {
        // The sign-in left the client without retailer values: no request
        // went out and no answer will come.
        endAttemptWith(commonAlertWith("The sign-in answer lacks the retailer's name or session."));
    }
}

void ViewController::registrationDidCreateDevice(const Attempt& attempt,
                                                 const std::optional<json::Value>& result,
                                                 const std::optional<Error>& error) {
    if (error) {
        endAttemptWith(alertFor(*error, *attempt.client));
        return;
    }
    const TallyraManager& client = *attempt.client;
    std::optional<json::Value> record =
        isAcceptedAnswer(result)
            ? makePrinterRecord(client, attempt.username, attempt.password, 1, 4, 0)
            : std::nullopt;
    if (!record) {
        endAttemptWith(commonAlertWith(refusalCause(result, "the device creation")));
        return;
    }

    // The attempt lasts until the save has ended: the form stays locked and
    // the outcome is shown then.
    setBusyStep(QString::fromUtf8(kSavingLine));
    storeAndSave(
        attempt.printerID, std::move(*record), [this, attempt](bool saved, const Error& failure) {
            busyStep_.clear();
            showBusyFeedback();
            if (saved) {
                // Before the confirmation: its answer, if any, comes
                // after it, since posted tasks wait while an alert is up.
                switchOnReceiptCapture(attempt.printerID);
                // The service's values on one line each: they cannot
                // add lines of their own to the confirmation or make
                // it huge.
                const TallyraManager& done = *attempt.client;
                Alert(
                    QStringLiteral("Register Device"),
                    QStringLiteral("Device registration successful\n\nRetailer : %1\nDeviceID : %2")
                        .arg(oneLineText(QString::fromStdString(*done.retailerName())),
                             oneLineText(QString::fromStdString(*done.deviceId()))),
                    Alert::kInformationalStyle)
                    .runModal(window_);
            } else {
                saveFailedAlert(failure).runModal(window_);
            }
            endAttempt();
        });
}

Alert ViewController::captureFailedAlert(const std::string& reason) {
    QString text = QString::fromStdString(reason);
    if (!text.isEmpty()) text[0] = text[0].toUpper();
    return Alert(QStringLiteral("Receipts of this printer cannot be captured"),
                 text + QStringLiteral("\n\nThe printer stays registered. An administrator can "
                                       "switch capture on later with \"tallyra-queue enable\"."),
                 Alert::kWarningStyle, {QStringLiteral("OK")});
}

void ViewController::switchOnReceiptCapture(const std::string& printerID) {
    // The scheduler's answers take their time: never on the main thread.
    dispatchGlobal([self = QPointer<ViewController>(this), printerID] {
        const producer::QueueResult result = producer::QueueProducer::enableQueue(printerID);
        if (result.ok()) return;
        diagnosticLog("ViewController: %s", result.error.c_str());
        mainQueue().post([self, reason = result.error] {
            if (self) captureFailedAlert(reason).runModal(self->window_);
        });
    });
}

// ---- re-login ----------------------------------------------------------------

void ViewController::reload(QObject* /*sender*/) {
    if (attemptRunning_) return;
    const std::optional<json::Value> stored = recordOf(selectedPrinterID_);
    if (!stored) return;
    reloadWithUserName(recordText(*stored, "username").toStdString(),
                       recordText(*stored, "password").toStdString(), selectedPrinterID_);
}

void ViewController::reloadWithUserName(const std::string& username, const std::string& password) {
    if (attemptRunning_) return;
    reloadWithUserName(username, password, selectedPrinterID_);
}

void ViewController::reloadWithUserName(std::string username, std::string password,
                                        std::string printerID) {
    if (username.empty() || password.empty()) {
        // An attempt that went on from the sheet ends here.
        if (attemptRunning_) endAttempt();
        return;
    }
    beginAttempt(QString::fromUtf8(kSigningInLine));

    // The window stays live meanwhile: the disabled button is drawn, a sheet
    // that has just ended finishes closing, and the user may act.
    QPointer<ViewController> self(this);
    {
        QEventLoop pause;
        QTimer::singleShot(kReloginPause, &pause, &QEventLoop::quit);
        pause.exec();
    }
    // The window may have been closed during the pause.
    if (!self || AppDelegate::terminationRequested()) return;

    Attempt attempt{TallyraManager::create(installation_), std::move(username), std::move(password),
                    std::move(printerID)};
    const std::shared_ptr<TallyraManager> client = attempt.client;
    const std::string name = attempt.username;
    const std::string secret = attempt.password;
    client->loginWithName(name, secret,
                          completionFor(std::move(attempt), &ViewController::reloadDidSignIn));
}

void ViewController::reloadDidSignIn(const Attempt& attempt,
                                     const std::optional<json::Value>& result,
                                     const std::optional<Error>& error) {
    if (error) {
        endAttemptWith(alertFor(*error, *attempt.client));
        return;
    }
    if (!result || !result->is_object()) {
        endAttemptWith(commonAlertWith(refusalCause(result, "the sign-in")));
        return;
    }
    if (const auto refusal = result->find("error"); refusal != result->end()) {
        if (!refusal->is_object()) {
            endAttemptWith(commonAlertWith(refusalCause(result, "the sign-in")));
            return;
        }
        if (saysIncorrectPassword(*refusal)) {
            // Nothing runs while the user answers.
            setBusyStep(QString());
            // The question runs once this completion has returned.
            QPointer<ViewController> self(this);
            mainQueue().post([self, printerID = attempt.printerID] {
                if (self) self->askForTheCorrectPassword(printerID);
            });
            return;
        }
        // Any other refusal goes on to the connection, which the client
        // declines for want of retailer values (reported below).
    }

    const json::Value stored = recordOf(attempt.printerID).value_or(json::Value::object());
    const auto deviceId = stored.find("device_id");
    if (deviceId != stored.end() && deviceId->is_string()) {
        attempt.client->setDeviceId(deviceId->get<std::string>());
    }
    setBusyStep(QString::fromUtf8(kConnectingDeviceLine));
    if (!attempt.client->connectionWithCompletion(
            completionFor(attempt, &ViewController::reloadDidConnect))) {
        // No retailer values or no stored device ID: nothing went out and no
        // answer will come.
        endAttemptWith(commonAlertWith(
            result->contains("error")
                ? refusalCause(result, "the sign-in")
                : std::string("The sign-in answer lacks the retailer's values, or the printer "
                              "record its device ID.")));
    }
}

void ViewController::reloadDidConnect(const Attempt& attempt,
                                      const std::optional<json::Value>& result,
                                      const std::optional<Error>& error) {
    // Every failure of the connection, not connected included, is the
    // common alert. The settings come from the record as it is now: the
    // user may have changed one while the answers were on their way, and
    // that change must not be put back.
    const json::Value stored = recordOf(attempt.printerID).value_or(json::Value::object());
    std::optional<json::Value> record;
    if (!error && isAcceptedAnswer(result) && stored.contains("upload") &&
        stored.contains("qr_code_size") && stored.contains("micro_receipt_setting")) {
        record =
            makePrinterRecord(*attempt.client, attempt.username, attempt.password, stored["upload"],
                              stored["qr_code_size"], stored["micro_receipt_setting"]);
    }
    if (!record) {
        endAttemptWith(commonAlertWith(error ? describeError(*error)
                                             : refusalCause(result, "the device connection")));
        return;
    }
    setBusyStep(QString::fromUtf8(kSavingLine));
    storeAndSave(attempt.printerID, std::move(*record), [this](bool saved, const Error& failure) {
        busyStep_.clear();
        showBusyFeedback();
        if (!saved) saveFailedAlert(failure).runModal(window_);
        endAttempt();
    });
}

void ViewController::askForTheCorrectPassword(const std::string& printerID) {
    // The text is shown literally, as the one argument of a plain format.
    const int answer = Alert(QStringLiteral("Corvel Cloud Services"),
                             QStringLiteral("%1").arg(QString::fromUtf8(kIncorrectPasswordText)),
                             Alert::kWarningStyle, {QStringLiteral("YES"), QStringLiteral("NO")})
                           .runModal(window_);
    if (answer != 0) {
        endAttempt();
        return;
    }
    // Empties the sheet's fields (and the window's, which showNeededView
    // fills again later).
    winDelegate_->setPassword(std::string());
    auto* sheet = qobject_cast<QDialog*>(reEnterPasswordWindow_.data());
    if (!sheet) {
        endAttempt();
        return;
    }
    // Esc and the title bar's close button reject the sheet: code 0, a cancel.
    connect(
        sheet, &QDialog::finished, this,
        [this, printerID](int returnCode) { reEnterPasswordSheetDidEnd(returnCode, printerID); },
        Qt::SingleShotConnection);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}

void ViewController::reEnterPasswordSheetDidEnd(int returnCode, const std::string& printerID) {
    if (returnCode == 0) {
        endAttempt();
        return;
    }
    const std::optional<json::Value> stored = recordOf(printerID);
    const std::string username =
        stored ? recordText(*stored, "username").toStdString() : std::string();
    const std::string password = reEnterPasswordTextField_->text().toStdString();
    if (username.empty()) {
        // The record is gone: nothing to sign in with.
        endAttempt();
        return;
    }
    reloadWithUserName(username, password, printerID);
}

void ViewController::enteredPassword(QObject* /*sender*/) {
    if (reEnterPasswordTextField_->text().isEmpty()) return;
    if (auto* sheet = qobject_cast<QDialog*>(reEnterPasswordWindow_.data())) sheet->done(1);
}

void ViewController::canceledReEnterpassword(QObject* /*sender*/) {
    if (auto* sheet = qobject_cast<QDialog*>(reEnterPasswordWindow_.data())) sheet->done(0);
}

void ViewController::changedReEnteredPasswordVisibility(QAbstractButton* sender) {
    const bool on = sender && sender->isChecked();
    reEnterPasswordTextField_->setVisible(!on);
    insecureReEnterPasswordTextField_->setVisible(on);
}

// ---- per-printer settings ------------------------------------------------------

void ViewController::changedUploadSetting(QAbstractButton* sender) {
    if (!sender) return;
    changeSetting(sender, "upload", sender->isChecked() ? 1 : 0, true);
}

void ViewController::changedQRCodePrintSize(QComboBox* sender) {
    if (!sender) return;
    const int item = sender->currentIndex();
    changeSetting(sender, "qr_code_size",
                  item >= 0 && item <= 2 ? std::optional<int>(item + 3) : std::nullopt, false);
}

void ViewController::changeMicroReceiptSetting(QComboBox* sender) {
    if (!sender) return;
    const int item = sender->currentIndex();
    changeSetting(sender, "micro_receipt_setting",
                  item >= 0 && item <= 2 ? std::optional<int>(item) : std::nullopt, false);
}

void ViewController::changeSetting(QWidget* sender, const char* key, std::optional<int> value,
                                   bool refreshView) {
    // The change goes into the record at once, on this thread, under the
    // queue it was made for: a later change copies a record that already
    // holds it, and no save can drop it.
    const std::string printerID = selectedPrinterID_;
    withPrinterSettings([&](json::Value& settings) {
        const auto it = settings.find(printerID);
        if (value && it != settings.end() && it->is_object()) (*it)[key] = *value;
    });

    QPointer<QWidget> control(sender);
    mainQueue().post([control] {
        if (control) control->setEnabled(false);
    });
    // Every action saves, also when nothing changed. The save writes the
    // dictionary as it is when the save runs, so it holds every change made
    // so far.
    saveInOrder([this, control, refreshView, printerID](bool saved, const Error& failure) {
        // The pause runs apart from the saves, so the next save need not
        // wait for it, and it starts before a failure's alert holds this
        // thread.
        dispatchGlobal([control, self = QPointer<ViewController>(this), refreshView, printerID] {
            ::usleep(kSettingPause);
            mainQueue().post([control, self, refreshView, printerID] {
                if (control && self) self->settingDidComeBack(control, printerID, refreshView);
            });
        });
        if (!saved) saveFailedAlert(failure).runModal(window_);
    });
}

void ViewController::settingDidComeBack(QWidget* control, const std::string& printerID,
                                        bool refreshView) {
    // After an upload change the view follows the check box; but when the
    // user has chosen another queue meanwhile, its view is already shown and
    // a refresh would empty what they may be typing there.
    if (refreshView && printerID == selectedPrinterID_) {
        showNeededView();
        return;
    }
    // The control comes back as the view of the queue shown now has it: the
    // check box for a registered queue, a pop-up only while upload is on.
    const bool registered = recordOf(selectedPrinterID_).has_value();
    control->setEnabled(registered &&
                        (control == printDataUploadButton_ || printDataUploadButton_->isChecked()));
}

}  // namespace tallyra::app
