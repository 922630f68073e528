// The registration of a queue: sign in with the typed user name and
// password, create a cloud device, store the new printer record, save the
// account file, confirm, and switch the queue's receipt capture on. And
// Register Again: a new cloud device for a registered queue, from the menu
// or after the service refused the stored one, its settings kept.
#include "DiagnosticLog.h"
#include "PrinterRecord.h"
#include "QueueProducer.h"
#include "Registration.h"
#include "ServiceAnswer.h"
#include "TallyraManager.h"
#include "ViewController.h"
#include "WindowAlerts.h"

namespace tallyra::app {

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
    createNewDevice(attempt);
}

void ViewController::createNewDevice(const Attempt& attempt) {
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
    // Register Again keeps the settings as the record has them now: one
    // changed during the attempt stays changed.
    const std::optional<json::Value> kept =
        attempt.again ? recordOf(attempt.printerID) : std::nullopt;
    std::optional<json::Value> record =
        isAcceptedAnswer(result) ? newDeviceRecord(*attempt.client, attempt.username,
                                                   attempt.password, kept ? &*kept : nullptr)
                                 : std::nullopt;
    if (!record) {
        endAttemptWith(commonAlertWith(refusalCause(result, "the device creation")));
        return;
    }
    // Register Again leaves the queue's capture as it is: an administrator
    // may have switched it off.
    saveNewDevice(attempt, std::move(*record), !attempt.again);
}

void ViewController::saveNewDevice(const Attempt& attempt, json::Value record,
                                   bool firstRegistration) {
    // The attempt lasts until the save has ended: the form stays locked and
    // the outcome is shown then.
    setBusyStep(QString::fromUtf8(kSavingLine));
    storeAndSave(attempt.printerID, std::move(record),
                 [this, attempt, firstRegistration](bool saved, const Error& failure) {
                     busyStep_.clear();
                     showBusyFeedback();
                     if (saved) {
                         // Before the confirmation: its answer, if any, comes
                         // after it, since posted tasks wait while an alert is up.
                         if (firstRegistration) switchOnReceiptCapture(attempt.printerID);
                         // The service's values on one line each: they cannot
                         // add lines of their own to the confirmation or make
                         // it huge.
                         const TallyraManager& done = *attempt.client;
                         alerts::registrationSuccessful(
                             QString::fromStdString(*done.retailerName()),
                             QString::fromStdString(*done.deviceId()))
                             .runModal(window_);
                     } else {
                         // The record is kept in the window, shown as not
                         // saved; the save that stores it switches capture on.
                         if (firstRegistration) captureAfterSave_.insert(attempt.printerID);
                         alerts::saveFailed(failure).runModal(window_);
                     }
                     endAttempt();
                 });
}

// ---- Register Again -----------------------------------------------------------

void ViewController::registerAgain(QObject* /*sender*/) {
    if (attemptRunning_) return;
    const std::string printerID = selectedPrinterID_;
    const std::optional<json::Value> stored = recordOf(printerID);
    if (!stored) return;
    const std::string username = recordText(*stored, "username").toStdString();
    const std::string password = recordText(*stored, "password").toStdString();
    if (username.empty() || password.empty()) return;
    if (alerts::registerAgainQuestion(displayNameOf(printerID)).runModal(window_) != 0) return;
    // The queue may have changed while the question was up.
    if (attemptRunning_ || printerID != selectedPrinterID_) return;

    beginAttempt(QString::fromUtf8(kSigningInLine));
    Attempt attempt{TallyraManager::create(installation_), username, password, printerID, true};
    const std::shared_ptr<TallyraManager> client = attempt.client;
    client->loginWithName(
        username, password,
        completionFor(std::move(attempt), &ViewController::registrationDidSignIn));
}

void ViewController::offerRegisterAgain(const Attempt& attempt, const std::string& cause) {
    diagnosticLog("The service refused the cloud device of %s: %s", attempt.printerID.c_str(),
                  cause.c_str());
    // Nothing runs while the user answers.
    busyStep_.clear();
    showBusyFeedback();
    Alert alert = alerts::deviceRefused(displayNameOf(attempt.printerID));
    alert.setDetailedText(QString::fromStdString(cause));
    if (alert.runModal(window_) != 0) {
        endAttempt();
        return;
    }
    Attempt again = attempt;
    again.again = true;
    createNewDevice(again);
}

void ViewController::switchOnReceiptCapture(const std::string& printerID) {
    // The scheduler's answers take their time: never on the main thread.
    dispatchGlobal([self = QPointer<ViewController>(this), printerID] {
        const producer::QueueResult result = producer::QueueProducer::enableQueue(printerID);
        if (result.ok()) return;
        diagnosticLog("ViewController: %s", result.error.c_str());
        mainQueue().post([self, reason = result.error] {
            if (self) alerts::captureFailed(reason).runModal(self->window_);
        });
    });
}

}  // namespace tallyra::app
