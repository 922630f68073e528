// Forget This Printer: after a question that names the queue, its receipt
// capture is switched off and the account dictionary saved without its
// record (forgetPrinter, on the save queue after the saves queued before);
// the file-writing helper then sets the queue's waiting receipts aside, so
// that they no longer hold up the other queues' receipts.
#include "DiagnosticLog.h"
#include "ForgetPrinter.h"
#include "ViewController.h"
#include "WindowAlerts.h"

namespace tallyra::app {

void ViewController::forgetPrinter(QObject* /*sender*/) {
    if (attemptRunning_) return;
    const std::string printerID = selectedPrinterID_;
    std::optional<json::Value> record = recordOf(printerID);
    if (!record) return;
    const QString name = displayNameOf(printerID);
    if (alerts::forgetQuestion(name).runModal(window_) != 0) return;
    // The queue may have changed while the question was up.
    if (attemptRunning_ || printerID != selectedPrinterID_) return;

    // Out of the window's dictionary at once: a settings save queued from
    // now on cannot write the record back.
    withPrinterSettings([&](json::Value& settings) { settings.erase(printerID); });
    captureAfterSave_.erase(printerID);
    beginAttempt(QString::fromUtf8(kForgettingLine));
    ++savesPending_;
    showBusyFeedback();
    saveQueue_.async([settings = printerSettings_, installation = installation_,
                      self = QPointer<ViewController>(this), printerID, name,
                      record = std::move(*record)] {
        json::Value snapshot;
        {
            MutexLock lock(settings->mutex);
            snapshot = settings->value;
        }
        json::Value saved;
        const ForgetOutcome outcome =
            tallyra::forgetPrinter(snapshot, printerID, installation, &saved);
        mainQueue().post([self, outcome, saved = std::move(saved), printerID, name, record] {
            if (self) self->printerForgotten(outcome, saved, printerID, name, record);
        });
    });
}

void ViewController::printerForgotten(const ForgetOutcome& outcome, const json::Value& saved,
                                      const std::string& printerID, const QString& name,
                                      const json::Value& record) {
    --savesPending_;
    busyStep_.clear();
    showBusyFeedback();
    if (outcome.saved) {
        unsaved_ = false;
        didSave(saved);
        if (!outcome.captureOff) {
            diagnosticLog("ViewController: %s", outcome.captureProblem.c_str());
            alerts::forgottenWithCaptureOn(name, outcome.captureProblem).runModal(window_);
        }
    } else {
        // The file keeps the record: so does the window, and the queue's
        // capture goes back on.
        withPrinterSettings([&](json::Value& settings) {
            if (!settings.contains(printerID)) settings[printerID] = record;
        });
        if (outcome.captureOff) switchOnReceiptCapture(printerID);
        alerts::forgetFailed(name, outcome.saveError.value_or(Error{})).runModal(window_);
    }
    endAttempt();
}

}  // namespace tallyra::app
