// The view states of the setup window and the wiring of its flows: the
// launch, the registered and unregistered views, the attempt lifecycle, the
// save queue and the close question. Registration, re-login, the settings
// and Forget This Printer have files of their own; the alerts' texts are in
// WindowAlerts.
#include "ViewController.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QPalette>
#include <QUrl>
#include <algorithm>

#include "AppDelegate.h"
#include "DiagnosticLog.h"
#include "LaunchAccess.h"
#include "PrinterManager.h"
#include "PrinterRecord.h"
#include "ReadablePalette.h"
#include "ServiceAnswer.h"
#include "TallyraManager.h"
#include "WebPage.h"
#include "WindowAlerts.h"

namespace tallyra::app {

namespace {

constexpr char kPasswordMask[] = "********";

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
    } else {
        state.skippedQueues = PrinterManager::sharedManager().skippedQueues();
    }
    return state;
}

void ViewController::awakeFromNib() { awakeFromNib(readLaunchState(installation_)); }

void ViewController::awakeFromNib(LaunchState state) {
    // The link button: its title in the desktop's link colour, nothing else
    // (also after the desktop's palette changed).
    paintAsLink(hereButton_);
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
        alerts::noSupportedQueue(state.skippedQueues).runModal(window_);
        AppDelegate::terminate();
        // The request ends the event loop at its next turn; until then the
        // remaining steps run and are harmless with an empty list.
    }

    // The view takes the desktop's palette whole: a background of its own
    // under the palette's text colour is unreadable in a dark palette.

    showPrinters(state.printerNames, std::move(state.settings));

    commonAlert_.emplace(alerts::commonAlert());
    internetOfflineAlert_.emplace(alerts::internetOfflineAlert());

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
    // What was read is what the file holds.
    savedDictionary_ = settings;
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
    showSaveState();
}

void ViewController::showSaveState() {
    const std::optional<json::Value> record = recordOf(selectedPrinterID_);
    if (saveStateRow_) {
        // Only after a failed save: while a save runs, the record in the
        // window is ahead of the file without anything being wrong.
        const auto saved = savedDictionary_.find(selectedPrinterID_);
        const bool notSaved =
            unsaved_ && record && (saved == savedDictionary_.end() || *saved != *record);
        saveStateRow_->setVisible(notSaved);
        retrySaveButton_->setEnabled(notSaved && !attemptRunning_ && savesPending_ == 0);
    }
    for (QAction* action : {registerAgainAction_.data(), forgetPrinterAction_.data()}) {
        if (action) action->setEnabled(record && !attemptRunning_);
    }
}

QString ViewController::displayNameOf(const std::string& printerID) const {
    const auto it = std::find(printerIDs_.begin(), printerIDs_.end(), printerID);
    const int index = static_cast<int>(it - printerIDs_.begin());
    if (it == printerIDs_.end() || index >= printerComboBox_->count()) {
        return QString::fromStdString(printerID);
    }
    return printerComboBox_->itemText(index);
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
    // No browser to take it: an alert says so and gives the address.
    openWebPage(url, window_);
}

void ViewController::showWebDashboard(QObject* /*sender*/) {
    // The user name goes in as typed, without escaping; a text that does not
    // make a valid address (a space, for instance) opens nothing.
    const QString text = QString::fromStdString(installation_.config.dashboardOrigin) +
                         QStringLiteral("/login?login=") + usernameTextField_->text();
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) return;
    // No browser to take it: an alert says so and gives the address.
    openWebPage(url, window_);
}

// ---- shared steps of the flows ---------------------------------------------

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
    // No answer came from the service (no connection, no answer in time, a
    // lost connection, its front saying it is down): the service cannot be
    // reached, whatever the user typed. Every answer it gave is the common
    // alert.
    if (!client.serviceUnreachable() && !TallyraManager::isNoAnswerError(error)) {
        return commonAlertWith(cause);
    }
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
    // "Not saved" and its Retry, on one line.
    saveStateRow_ = new QWidget(view_);
    saveStateRow_->setObjectName(QStringLiteral("saveStateRow"));
    auto* rowLayout = new QHBoxLayout(saveStateRow_);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    saveStateLabel_ = new QLabel(QStringLiteral("Not saved"), saveStateRow_);
    saveStateLabel_->setObjectName(QStringLiteral("saveStateLabel"));
    saveStateLabel_->setAccessibleName(QStringLiteral("Save state"));
    saveStateLabel_->setTextFormat(Qt::PlainText);
    saveStateLabel_->setToolTip(QStringLiteral(
        "The last save of the account file failed: this printer's record is kept only in this "
        "window."));
    retrySaveButton_ = new QPushButton(QStringLiteral("Retry"), saveStateRow_);
    retrySaveButton_->setObjectName(QStringLiteral("retrySaveButton"));
    retrySaveButton_->setAccessibleName(QStringLiteral("Retry the save"));
    rowLayout->addWidget(saveStateLabel_);
    rowLayout->addWidget(retrySaveButton_);
    rowLayout->addStretch(1);
    saveStateRow_->hide();
    connect(retrySaveButton_, &QPushButton::clicked, this, [this] { retrySave(false); });
    // Below the form, above the space that takes up the rest of the view.
    if (auto* layout = qobject_cast<QBoxLayout*>(view_->layout())) {
        int at = layout->count();
        if (at > 0 && layout->itemAt(at - 1)->spacerItem()) --at;
        layout->insertWidget(at, saveStateRow_);
        layout->insertWidget(at + 1, accessNotice_);
        layout->insertWidget(at + 2, busyFeedback_);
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
    for (QAction* action : {registerAgainAction_.data(), forgetPrinterAction_.data()}) {
        if (action) action->setEnabled(false);
    }
    if (retrySaveButton_) retrySaveButton_->setEnabled(false);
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
        mainQueue().post([self, done, saved, failure, snapshot = std::move(snapshot)] {
            if (!self) return;
            --self->savesPending_;
            // Every save writes the whole dictionary: the last one to end
            // says whether the file holds what the window does.
            self->unsaved_ = !saved;
            if (saved) self->didSave(snapshot);
            self->showBusyFeedback();
            self->showSaveState();
            if (done) done(saved, failure);
        });
    });
}

void ViewController::didSave(const json::Value& saved) {
    savedDictionary_ = saved;
    // A registration whose own save failed: its record is in the file now,
    // so capture goes on as after a first save.
    for (auto it = captureAfterSave_.begin(); it != captureAfterSave_.end();) {
        const auto record = saved.find(*it);
        if (record != saved.end() && record->is_object()) {
            switchOnReceiptCapture(*it);
            it = captureAfterSave_.erase(it);
        } else {
            ++it;
        }
    }
}

void ViewController::retrySave(bool confirm) {
    saveInOrder([this, confirm](bool saved, const Error& failure) {
        if (!saved) {
            alerts::saveFailed(failure).runModal(window_);
            return;
        }
        if (confirm) alerts::savedAgain().runModal(window_);
    });
}

bool ViewController::windowShouldClose() {
    // An attempt waiting for the user's answer (the password question, the
    // sheet) has nothing in flight.
    const bool attemptAtWork = attemptRunning_ && !busyStep_.isEmpty();
    if (attemptAtWork || savesPending_ > 0) {
        return alerts::stillWorkingQuestion(attemptAtWork).runModal(window_) == 1;
    }
    if (unsaved_) {
        const int answer = alerts::notSavedQuestion().runModal(window_);
        if (answer == 0) retrySave(true);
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

}  // namespace tallyra::app
