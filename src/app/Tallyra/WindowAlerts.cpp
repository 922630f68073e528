/*
 * Builds the alerts and questions as plain values and hands them back without running them, so the
 * caller decides when one is shown and reads the answer. Nothing is shared between calls; each
 * alert depends on its arguments alone. An answer is known by its button's position in the list,
 * so the order of the buttons is part of the contract with the callers. Printer, queue and
 * retailer names pass through oneLineText before they enter a text, while failure descriptions and
 * problems go in as they come.
 */
#include "WindowAlerts.h"

#include <InstallationConstants.h>

#include <cerrno>
#include <cstring>

#include "TallyraManager.h"

namespace tallyra::app::alerts {

namespace {

// Kept as UTF-8 bytes and decoded when the alert is built; the line breaks split it into a
// headline, the cause and the advice.
constexpr char kIncorrectPasswordText[] =
    "Unable to login to Corvel Cloud Services\n\nPassword is incorrect.\n"
    "Please confirm then enter correct password.";

}  // namespace

// The text names both the user name and the password, since it does not tell which of the two was
// refused.
Alert commonAlert() {
    return Alert(QStringLiteral("Register Device"),
                 QStringLiteral("Unable to login to Corvel Cloud Services\n\n"
                                "Username(E-mail) and/or Password is incorrect.\n"
                                "Please try again or confirm them on your dashboard."),
                 Alert::kWarningStyle, QStringList{QStringLiteral("OK")});
}

// Shares title, style and button with commonAlert, so only the body tells the user whether to
// check the credentials or the connection.
Alert internetOfflineAlert() {
    return Alert(QStringLiteral("Register Device"),
                 QStringLiteral("Unable to login to Corvel Cloud Services\n\n"
                                "You are not connected to the internet or Corvel Cloud Services is "
                                "down.Please check your internet connection or try again later."),
                 Alert::kWarningStyle, QStringList{QStringLiteral("OK")});
}

// The body stays the same whatever was found; the details carry the diagnosis, built in two steps:
// what CUPS listed, then how to add a queue.
Alert noSupportedQueue(const std::vector<SkippedQueue>& found) {
    Alert alert(QStringLiteral("Error"),
                QStringLiteral(
                    "Please create the printer queue of Corvel printer, first.Close application."),
                Alert::kWarningStyle, {QStringLiteral("OK")});
    QString details;
    // An empty list gets its own sentence, because no printer set up at all calls for another
    // remedy than queues that were passed over.
    if (found.empty()) {
        details = QStringLiteral("CUPS lists no printer queue.\n");
    } else {
        details = QStringLiteral("The printer queues found, none of which counts:\n");
        for (const SkippedQueue& queue : found) {
            // Both values go into one arg() call, which fills the places in a single pass: a queue
            // name that itself contains "%2" stays as it is instead of taking in the reason. A
            // queue "Counter" with the reason "no driver" gives the line "  Counter: no driver".
            details += QStringLiteral("  %1: %2\n")
                           .arg(oneLineText(QString::fromStdString(queue.name), 64),
                                oneLineText(QString::fromStdString(queue.reason)));
        }
    }
    // Added in both cases, so the instructions also follow an empty list. The rule quoted here
    // describes the queue selection made elsewhere and must change along with it.
    details += QStringLiteral(
        "\nA queue counts when the make and model of its driver begins with \"Corvel\" (the "
        "Corvel VK series excepted).\n\nTo add one, install the printer maker's CUPS driver, "
        "then create the queue with it in the desktop's printer settings, or:\n"
        "  lpinfo -m | grep Corvel   (the driver's name)\n"
        "  lpinfo -v                 (the printer's device URI)\n"
        "  sudo lpadmin -p Counter -E -v DEVICE-URI -m DRIVER\n"
        "Then start Corvel Cloud Services again.");
    alert.setDetailedText(details);
    return alert;
}

// No button list is passed, so the alert shows whatever Alert provides by default. Name and ID are
// filled in together, so a percent sign in the retailer's name cannot disturb the ID.
Alert registrationSuccessful(const QString& retailerName, const QString& deviceID) {
    return Alert(QStringLiteral("Register Device"),
                 QStringLiteral("Device registration successful\n\nRetailer : %1\nDeviceID : %2")
                     .arg(oneLineText(retailerName), oneLineText(deviceID)),
                 Alert::kInformationalStyle);
}

Alert deviceRefused(const QString& printerName) {
    Alert alert(QStringLiteral("The service refused this printer's cloud device"),
                QStringLiteral("Corvel Cloud Services signed you in, but refused the cloud device "
                               "of \"%1\": it may no longer know it. Receipts of this printer "
                               "cannot be uploaded under it.\n\nRegister Again creates a new "
                               "cloud device for this printer and keeps its settings; the "
                               "receipts waiting for it are then uploaded under the new device.")
                    .arg(oneLineText(printerName)),
                Alert::kWarningStyle, {QStringLiteral("Register Again"), QStringLiteral("Cancel")});
    // The number is the position of "Cancel" in the list above. Esc must not land on button 0,
    // which would replace the cloud device; reordering the buttons means changing this number too.
    alert.setEscapeButton(1);
    return alert;
}

// Uses the same button order as deviceRefused, so 0 means going ahead in both.
Alert registerAgainQuestion(const QString& printerName) {
    Alert alert(QStringLiteral("Register \"%1\" again?").arg(oneLineText(printerName)),
                QStringLiteral("A new cloud device is created for this printer with the account "
                               "it is registered with, and replaces the one it has now. Its "
                               "settings are kept; the receipts waiting for it are uploaded "
                               "under the new device."),
                Alert::kWarningStyle, {QStringLiteral("Register Again"), QStringLiteral("Cancel")});
    alert.setEscapeButton(1);
    return alert;
}

// The text promises what happens to the registration, the capture and the waiting receipts, so it
// has to change whenever the forgetting itself does.
Alert forgetQuestion(const QString& printerName) {
    Alert alert(
        QStringLiteral("Forget \"%1\"?").arg(oneLineText(printerName)),
        QStringLiteral("Its registration is removed from the account file and its receipt capture "
                       "is switched off. The receipts still waiting for it are set aside, not "
                       "deleted: \"tallyra-status\" lists them and says how to give them back or "
                       "delete them. The cloud device stays at Corvel Cloud Services."),
        Alert::kWarningStyle, {QStringLiteral("Forget"), QStringLiteral("Cancel")});
    alert.setEscapeButton(1);
    return alert;
}

// Tells the user that the record stays and capture is on again; it does neither itself, so it fits
// only where the caller sees to both.
Alert forgetFailed(const QString& printerName, const Error& failure) {
    Alert alert(QStringLiteral("\"%1\" is not forgotten").arg(oneLineText(printerName)),
                QString::fromStdString(failure.description) +
                    QStringLiteral("\n\nIts registration stays in the account file and its "
                                   "receipt capture is switched on again."),
                Alert::kWarningStyle, {QStringLiteral("OK")});
    // The cause as a failed save tells it.
    alert.setDetailedText(saveFailed(failure).detailedText());
    return alert;
}

// The registration is already gone at this point, so there is nothing to cancel or undo: the alert
// has a single button and names the command that finishes the job.
Alert forgottenWithCaptureOn(const QString& printerName, const std::string& problem) {
    return Alert(
        QStringLiteral("Receipt capture of \"%1\" is still on").arg(oneLineText(printerName)),
        QString::fromStdString(problem) +
            QStringLiteral("\n\nIts registration is removed. An administrator can switch "
                           "capture off with \"tallyra-queue disable\"."),
        Alert::kWarningStyle, {QStringLiteral("OK")});
}

Alert incorrectPasswordQuestion() {
    // The text is shown literally, as the one argument of a plain format.
    return Alert(QStringLiteral("Corvel Cloud Services"),
                 QStringLiteral("%1").arg(QString::fromUtf8(kIncorrectPasswordText)),
                 Alert::kWarningStyle, {QStringLiteral("YES"), QStringLiteral("NO")});
}

// The body gives the failure's description and what it means for receipts; the system's cause goes
// into the details, and only for a code above zero. forgetFailed takes its details from here too.
Alert saveFailed(const Error& failure) {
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
        // The strerror text is copied into a QString at once, as a later call may reuse its
        // buffer. On Linux, code 13 gives "Cause: Permission denied (error 13)".
        QString cause = QStringLiteral("Cause: %1 (error %2)")
                            .arg(QString::fromUtf8(std::strerror(code)))
                            .arg(code);
        // The helper refuses a user outside its group by closing the
        // connection unread: that reset is a refusal of the user's rights.
        if (failure.domain == kSaveErrorDomain && (code == EPIPE || code == ECONNRESET)) {
            // Replaces the plain cause, which would read "Broken pipe" and hide the real reason.
            // The domain is checked as well, since the same codes from another source do not point
            // to the helper. The first arg() fills the group and the system's text, the second
            // puts the code into the place left, %3.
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

Alert savedAgain() {
    return Alert(QStringLiteral("The account file is saved"),
                 QStringLiteral("What this window kept after the failed save is in the account "
                                "file now."),
                 Alert::kInformationalStyle);
}

Alert captureFailed(const std::string& reason) {
    QString text = QString::fromStdString(reason);
    // The reason becomes the start of the body, so its first letter is raised: "queue Counter"
    // turns into "Queue Counter". An empty reason has no first character to touch.
    if (!text.isEmpty()) text[0] = text[0].toUpper();
    return Alert(QStringLiteral("Receipts of this printer cannot be captured"),
                 text + QStringLiteral("\n\nThe printer stays registered. An administrator can "
                                       "switch capture on later with \"tallyra-queue enable\"."),
                 Alert::kWarningStyle, {QStringLiteral("OK")});
}

// The flag picks title and body together, so the two always speak of the same work. What is lost
// differs: an attempt may leave a device at the service without a record here, a save only leaves
// its outcome unseen.
Alert stillWorkingQuestion(bool attemptAtWork) {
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
    return question;
}

// "Quit Anyway" is button 1 here as in stillWorkingQuestion, whereas 1 means "Cancel" in the
// questions about registering again and forgetting.
Alert notSavedQuestion() {
    return Alert(
        QStringLiteral("The account file is not saved"),
        QStringLiteral("The last save of the account file failed, so what was changed "
                       "in this window (a registration, a sign-in or a setting) is "
                       "kept only here. If you quit now, it is lost.\n\nRetry Save "
                       "saves it again now; the window stays open."),
        Alert::kWarningStyle,
        {QStringLiteral("Retry Save"), QStringLiteral("Quit Anyway"), QStringLiteral("Cancel")});
}

}  // namespace tallyra::app::alerts
