// The re-login of a registered queue: after a pause with the window live,
// sign in again with the stored user name and password, re-connect the
// stored device and store the refreshed record. A refused password brings
// up the question and the re-enter-password sheet, whose password then
// signs in again. A re-login that ends well says so in the busy row.
#include <QDialog>
#include <QEventLoop>
#include <QTimer>
#include <chrono>

#include "AppDelegate.h"
#include "BusyFeedback.h"
#include "PrinterRecord.h"
#include "Registration.h"
#include "ServiceAnswer.h"
#include "TallyraManager.h"
#include "ViewController.h"
#include "WindowAlerts.h"

namespace tallyra::app {

namespace {

// The re-login waits this long before it signs in, with the window live.
constexpr std::chrono::milliseconds kReloginPause{1000};

// What the busy row says for a while after a re-login stored its record.
constexpr char kSignedInAgainLine[] = "Signed in again";

}  // namespace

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
    // A failure where no answer came is the offline alert, as at the
    // sign-in; every other failure the common alert. The settings come from
    // the record as it is now: the user may have changed one while the
    // answers were on their way, and that change must not be put back.
    const json::Value stored = recordOf(attempt.printerID).value_or(json::Value::object());
    std::optional<json::Value> record;
    if (!error && isAcceptedAnswer(result) && stored.contains("upload") &&
        stored.contains("qr_code_size") && stored.contains("micro_receipt_setting")) {
        record = newDeviceRecord(*attempt.client, attempt.username, attempt.password, &stored);
    }
    if (!error && isRefusal(result)) {
        // Signed in, but the device is refused: the record cannot be
        // refreshed, and only a new device gets the queue going again.
        offerRegisterAgain(attempt, refusalCause(result, "the device connection"));
        return;
    }
    if (!record) {
        endAttemptWith(error ? alertFor(*error, *attempt.client)
                             : commonAlertWith(refusalCause(result, "the device connection")));
        return;
    }
    setBusyStep(QString::fromUtf8(kSavingLine));
    storeAndSave(attempt.printerID, std::move(*record), [this](bool saved, const Error& failure) {
        busyStep_.clear();
        showBusyFeedback();
        if (!saved) alerts::saveFailed(failure).runModal(window_);
        endAttempt();
        // No confirmation interrupts the user; the busy row says it.
        if (saved && busyFeedback_) busyFeedback_->sayDone(QString::fromUtf8(kSignedInAgainLine));
    });
}

void ViewController::askForTheCorrectPassword(const std::string& printerID) {
    const int answer = alerts::incorrectPasswordQuestion().runModal(window_);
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

}  // namespace tallyra::app
