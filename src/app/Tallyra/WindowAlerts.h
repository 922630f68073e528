// WindowAlerts: the catalogue of the setup window's alerts and questions,
// each with its texts, style and buttons. The flows decide when one comes
// up and what goes into its details; the texts live here only.
#pragma once

#include <QString>
#include <string>
#include <vector>

#include "Alert.h"
#include "Error.h"
#include "PrinterManager.h"

namespace tallyra::app::alerts {

// The shared login alert for every failed registration or re-login that is
// not "not connected" (ViewController builds it once).
Alert commonAlert();
// The shared login alert for a call that found no connection to the internet.
Alert internetOfflineAlert();

// At launch, when no supported printer queue is listed; its details name the
// queues found, why each does not count, and how to add one.
Alert noSupportedQueue(const std::vector<SkippedQueue>& found);

// A saved registration: the retailer's name and the device ID, each on one
// line.
Alert registrationSuccessful(const QString& retailerName, const QString& deviceID);

// The service signed the retailer in but refused the connection of the
// stored cloud device of `printerName` (it may no longer know it): button 0
// "Register Again" creates a new device for the queue, 1 "Cancel" (also Esc)
// leaves the record as it is.
Alert deviceRefused(const QString& printerName);
// The menu's Register Again for `printerName`: button 0 "Register Again",
// 1 "Cancel" (also Esc).
Alert registerAgainQuestion(const QString& printerName);

// Forget This Printer for `printerName`: button 0 "Forget", 1 "Cancel"
// (also Esc).
Alert forgetQuestion(const QString& printerName);
// The forgetting's save failed: the record stays (`failure` as saveFailed
// has it).
Alert forgetFailed(const QString& printerName, const Error& failure);
// The record is gone, but capture could not be switched off (`problem`).
Alert forgottenWithCaptureOn(const QString& printerName, const std::string& problem);

// The sign-in refused the stored password: button 0 "YES" opens the
// re-enter-password sheet, 1 "NO" ends the re-login.
Alert incorrectPasswordQuestion();

// A save failed and why (for the user's eyes), the system's name of the
// cause in its details.
Alert saveFailed(const Error& failure);
// A save made again from the close question ended well.
Alert savedAgain();

// Receipts of a registered queue cannot be captured (`reason` names the
// queue and the cause); the registration stays.
Alert captureFailed(const std::string& reason);

// The close question while work runs (an attempt at work when
// `attemptAtWork`, else a save): button 0 "Wait" (also Esc), 1 "Quit Anyway".
Alert stillWorkingQuestion(bool attemptAtWork);
// The close question after a failed save: button 0 "Retry Save", 1 "Quit
// Anyway", 2 "Cancel".
Alert notSavedQuestion();

}  // namespace tallyra::app::alerts
