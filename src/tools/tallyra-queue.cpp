// tallyra-queue: switches the receipt capture of a CUPS queue on and off and
// shows what each queue captures: rendered jobs through the producer, raw
// ones through the receipt monitor, or on a raw queue the receipt backend. An administrator runs it
// by hand; the package's removal runs `tallyra-queue disable --all` before the programs go, since a
// queue whose filter, port monitor or backend is missing stops every job. The work is
// QueueProducer's; this file is the command line around it.
//
// Only root and members of the printer administrator group may use it: the
// scheduler lets the same people change queues, and the printer records it
// shows come from the account file, which only they can read.
#include <InstallationConstants.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AccountFile.h"
#include "Administrators.h"
#include "CipherManager.h"
#include "CommandLine.h"
#include "Installation.h"
#include "Loggable.h"
#include "QueuePpd.h"
#include "QueueProducer.h"

namespace {

using tallyra::producer::Capture;
using tallyra::producer::QueueOutcome;
using tallyra::producer::QueueProducer;
using tallyra::producer::QueueResult;
using tallyra::producer::QueueState;

// Checks the command line, then the caller's rights, and only then lists or changes queues through
// QueueProducer. Each command gets back a QueueOutcome, which exitFor turns into the exit status.
// The status command joins two sources, the scheduler's queue list and the printer records that
// readRecords fetches, matching them by queue name. Enabling and disabling end in report, which
// prints one line per queue, and disableAll repeats that over the whole list.
constexpr const char kProgram[] = "tallyra-queue";

// The exit statuses of sysexits.h, so that scripts can tell the causes apart.
enum ExitStatus : int {
    kExitOk = 0,
    // Not a sysexits.h code but the plain failure value, used where none of the more specific
    // statuses fits.
    kExitFailure = 1,
    kExitUsage = 64,
    kExitUnreachable = 69,
    kExitNotPermitted = 77,
};

void usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: tallyra-queue enable QUEUE\n"
                 "       tallyra-queue disable QUEUE\n"
                 "       tallyra-queue disable --all\n"
                 "       tallyra-queue status [QUEUE]\n"
                 "       tallyra-queue --help | --version\n"
                 "\n"
                 "Switches the receipt capture of a printer queue on or off. Every job\n"
                 "prints unchanged; a picture of its receipt is spooled for upload.\n"
                 "  rendered jobs  the CUPS filter %s, after the\n"
                 "                 rasteriser and before the printer's driver (in the PPD)\n"
                 "  raw jobs       (lp -o raw, ESC/POS data from a till) the port monitor\n"
                 "                 %s (in the PPD and the queue's\n"
                 "                 port-monitor option); on a raw queue (no PPD) the backend\n"
                 "                 %s: wrapping the device URI (%s:URI)\n"
                 "The queue's other settings stay.\n"
                 "\n"
                 "  enable QUEUE     switch on what QUEUE can capture; a queue that can\n"
                 "                   capture only one kind is switched on for it, and the\n"
                 "                   line says why not the other\n"
                 "  disable QUEUE    switch it off again: the PPD, the port-monitor option\n"
                 "                   and the device URI are as they were before\n"
                 "  disable --all    switch it off for every queue (before the package goes),\n"
                 "                   then read every queue back and warn of each one that\n"
                 "                   may still use the capture\n"
                 "  status [QUEUE]   for each queue (or QUEUE): which jobs are captured, or\n"
                 "                   why not, and the queue's printer record with its upload\n"
                 "                   setting\n"
                 "\n"
                 "Rendered jobs cannot be captured on a raw queue, nor when the PPD has a\n"
                 "raster prefilter of its own or no filter for CUPS raster; raw jobs cannot\n"
                 "when the PPD has a port monitor of its own or the queue uses another one.\n"
                 "A class has no PPD: a job sent to it makes its receipt on the printer that\n"
                 "prints it, so switch its printers instead; --all passes classes by.\n"
                 "\n"
                 "Only root and members of group %s may use it. The scheduler is the\n"
                 "one libcups uses (CUPS_SERVER, client.conf, else the local one).\n"
                 "\n"
                 "Exit status:\n"
                 "  0   done (also when the queue already was in that state, or captures\n"
                 "      one kind of job only)\n"
                 "  1   failure: no such queue, the queue can capture nothing, QUEUE is a\n"
                 "      class, the scheduler did not take the change, a queue's state could\n"
                 "      not be read, or (--all) a queue may still use the capture afterwards\n"
                 "  64  usage error\n"
                 "  69  the CUPS scheduler cannot be reached\n"
                 "  77  not permitted: neither root nor a member of group %s, or the\n"
                 "      scheduler refused the change\n",
                 tallyra::producer::kReceiptFilterName, tallyra::producer::kReceiptMonitorName,
                 tallyra::producer::kReceiptBackendScheme, tallyra::producer::kReceiptBackendScheme,
                 tallyra::constants::kAdminGroup, tallyra::constants::kAdminGroup);
}

// Returns the status as well as printing, so a caller can leave main with a single return
// statement.
int usageError(const std::string& message) {
    return tallyra::cli::usageError(kProgram, message, kExitUsage);
}

// The default case gathers the remaining outcomes under status 1. Because of it the compiler does
// not warn when QueueOutcome gains a value; such a value reads as a general failure until it gets
// a case here.
int exitFor(QueueOutcome outcome) {
    switch (outcome) {
        case QueueOutcome::kDone:
            return kExitOk;
        case QueueOutcome::kUnreachable:
            return kExitUnreachable;
        case QueueOutcome::kNotPermitted:
            return kExitNotPermitted;
        default:
            return kExitFailure;
    }
}

// ---- printer records ----------------------------------------------------------

using Records = tallyra::AccountRecords;

// Reports nothing itself. A failure comes back as Records without a dictionary and with the reason
// beside it, so status can print the reason and still list the producer states.
Records readRecords() {
    std::string error;
    const std::optional<tallyra::Installation> installation =
        tallyra::Installation::installed(&error);
    // Without the installation there is neither an account file path nor a key to read it with, so
    // its error becomes the problem text of the empty result.
    if (!installation) return Records{std::nullopt, error};
    return tallyra::readAccountRecords(
        installation->paths.accountFile,
        tallyra::CipherManager(installation->config.cipherKey, installation->config.cipherIv));
}

// "printer record: upload on", "... upload off", "... none", "... unknown".
std::string recordText(const Records& records, const std::string& queue) {
    // Kept apart from "none": without a dictionary nothing can be said about the queue, whereas
    // "none" means that the records were read and hold no object for it.
    if (!records.dictionary) return "printer record: unknown";
    const auto it = records.dictionary->find(queue);
    if (it == records.dictionary->end() || !it->is_object()) return "printer record: none";
    // As the window and the upload daemon read it: the number 1 is on.
    const auto upload = it->find("upload");
    // The type test comes first, so get<double> is applied to numbers alone. An upload of 1 or 1.0
    // reads as on; 0, 2, the text "1" and a missing key all read as off.
    const bool on = upload != it->end() && upload->is_number() && upload->get<double>() == 1.0;
    return on ? "printer record: upload on" : "printer record: upload off";
}

// What of one kind is not captured, for "(raw: ...)".
std::string whyNot(bool off, const std::string& reason) { return off ? "off" : reason; }

// "capture on: rendered and raw jobs", "capture on: raw jobs (raw queue)",
// "capture on: rendered jobs only (raw: WHY)", "capture off", ...
std::string stateText(const QueueState& state) {
    // "a class (printers 'A', 'B'): a receipt is made on ..."
    if (state.isClass) return state.reason;
    if (state.producer == QueueState::kUnknown) {
        return "capture state unknown (" + state.reason + ")";
    }
    if (state.raw == Capture::kUnknown) return "capture state unknown (" + state.rawReason + ")";
    const bool rendered = state.producer == QueueState::kOn;
    const bool raw = state.raw == Capture::kOn;
    const bool renderedOff = state.producer == QueueState::kOff;
    const bool rawOff = state.raw == Capture::kOff;
    if (state.rawQueue) {
        if (raw) return "capture on: raw jobs (raw queue)";
        if (rawOff) return "capture off (raw queue)";
        return "cannot capture: raw queue: " + state.rawReason;
    }
    if (rendered && raw) return "capture on: rendered and raw jobs";
    if (rendered)
        return "capture on: rendered jobs only (raw: " + whyNot(rawOff, state.rawReason) + ")";
    if (raw) {
        return "capture on: raw jobs only (rendered: " + whyNot(renderedOff, state.reason) + ")";
    }
    if (renderedOff && rawOff) return "capture off";
    if (renderedOff) return "capture off (raw jobs cannot be captured: " + state.rawReason + ")";
    if (rawOff) return "capture off (rendered jobs cannot be captured: " + state.reason + ")";
    return "cannot capture: rendered jobs: " + state.reason + "; raw jobs: " + state.rawReason;
}

// ---- commands -----------------------------------------------------------------

int status(const std::optional<std::string>& queue) {
    const tallyra::producer::QueueListing listing = QueueProducer::queueStates();
    if (listing.outcome != QueueOutcome::kDone) {
        std::fprintf(stderr, "%s: %s\n", kProgram, listing.error.c_str());
        return exitFor(listing.outcome);
    }
    const Records records = readRecords();
    if (!records.dictionary) {
        std::printf("The printer records cannot be read: %s\n", records.problem.c_str());
    }
    int exitStatus = kExitOk;
    bool listed = false;
    for (const QueueState& state : listing.queues) {
        if (queue && state.name != *queue) continue;
        listed = true;
        std::printf("%s: %s; %s\n", tallyra::loggable(state.name).c_str(), stateText(state).c_str(),
                    recordText(records, state.name).c_str());
        if (state.producer == QueueState::kUnknown || state.raw == Capture::kUnknown) {
            exitStatus = kExitFailure;
        }
    }
    if (queue && !listed) {
        std::fprintf(stderr, "%s: the CUPS scheduler has no queue '%s'\n", kProgram,
                     tallyra::loggable(*queue).c_str());
        return kExitFailure;
    }
    if (!listed) std::printf("The CUPS scheduler has no printer queue.\n");
    return exitStatus;
}

int report(const std::string& queue, const QueueResult& result, const std::string& done,
           const char* same) {
    if (!result.ok()) {
        std::fprintf(stderr, "%s: %s\n", kProgram, result.error.c_str());
        return exitFor(result.outcome);
    }
    std::printf("%s: %s%s\n", tallyra::loggable(queue).c_str(), done.c_str(),
                result.changed ? "" : same);
    return kExitOk;
}

int reportEnable(const std::string& queue, const QueueResult& result) {
    return report(queue, result, stateText(result.state), " (it was on)");
}

int reportDisable(const std::string& queue, const QueueResult& result) {
    return report(queue, result, "capture off", " (it was off)");
}

// Anything of ours the queue still has, or may have: what disable --all
// takes away and its check looks for.
bool mayStillCapture(const QueueState& state) {
    return state.producer == QueueState::kOn || state.producer == QueueState::kUnknown ||
           state.raw == Capture::kOn || state.raw == Capture::kUnknown || state.ppdOffersMonitor ||
           state.portMonitorIsOurs || state.deviceUriWrapped;
}

// Reads every queue back after `disable --all` and says loudly which queues
// may still use the capture: once the package is gone, every job of such a
// queue stops (a filter, port monitor or backend that is missing). kExitOk
// when none does.
int checkNoQueueStillCaptures() {
    const tallyra::producer::QueueListing listing = QueueProducer::queueStates();
    if (listing.outcome != QueueOutcome::kDone) {
        std::fprintf(stderr,
                     "%s: WARNING: cannot check that no queue uses the receipt capture any "
                     "more: %s\n",
                     kProgram, listing.error.c_str());
        return exitFor(listing.outcome);
    }
    std::vector<std::string> left;
    for (const QueueState& state : listing.queues) {
        if (state.isClass || !mayStillCapture(state)) continue;
        std::vector<std::string> what;
        if (state.producer == QueueState::kUnknown) {
            what.push_back("cannot tell (" + state.reason + ")");
        } else if (state.raw == Capture::kUnknown) {
            what.push_back("cannot tell (" + state.rawReason + ")");
        }
        if (state.producer == QueueState::kOn)
            what.emplace_back("its PPD still names the producer");
        if (state.ppdOffersMonitor) what.emplace_back("its PPD still offers the receipt monitor");
        if (state.portMonitorIsOurs)
            what.emplace_back("its port monitor is still the receipt monitor");
        // Not the URI itself: it may hold a password.
        if (state.deviceUriWrapped) {
            what.emplace_back("its device URI still goes through the receipt backend");
        }
        std::string line = tallyra::loggable(state.name) + ":";
        for (std::size_t i = 0; i < what.size(); ++i) line += (i ? "; " : " ") + what[i];
        left.push_back(std::move(line));
    }
    if (left.empty()) return kExitOk;
    std::fprintf(stderr,
                 "%s: WARNING: %zu %s may still use the receipt capture, and every job of such "
                 "a queue stops once %s, %s and the backend %s are gone:\n",
                 kProgram, left.size(), left.size() == 1 ? "queue" : "queues",
                 tallyra::producer::kReceiptFilterName, tallyra::producer::kReceiptMonitorName,
                 tallyra::producer::kReceiptBackendScheme);
    for (const std::string& line : left) std::fprintf(stderr, "%s:   %s\n", kProgram, line.c_str());
    return kExitFailure;
}

int disableAll() {
    const tallyra::producer::QueueListing listing = QueueProducer::queueStates();
    if (listing.outcome != QueueOutcome::kDone) {
        std::fprintf(stderr, "%s: %s\n", kProgram, listing.error.c_str());
        return exitFor(listing.outcome);
    }
    int exitStatus = kExitOk;
    for (const QueueState& state : listing.queues) {
        // A class has no PPD; its printers are in the list themselves.
        if (state.isClass) continue;
        // A queue whose state could not be read may still use the capture.
        if (!mayStillCapture(state)) continue;
        const int queueStatus = reportDisable(state.name, QueueProducer::disableQueue(state.name));
        // The first failure decides; the other queues are still switched off.
        if (queueStatus != kExitOk && exitStatus == kExitOk) exitStatus = queueStatus;
    }
    // What each switch said is not enough: only what the scheduler keeps now
    // tells whether a queue would stop its jobs once the programs are gone.
    const int checkStatus = checkNoQueueStillCaptures();
    return exitStatus != kExitOk ? exitStatus : checkStatus;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = tallyra::cli::helpOrVersion(argc, argv, kProgram, usage)) {
        return *answered;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usageError("no command given");
    const std::string command = args.front();
    const std::vector<std::string> operands(args.begin() + 1, args.end());
    for (const std::string& operand : operands) {
        if (operand.starts_with('-') && operand != "--all") {
            return usageError("unknown option '" + tallyra::loggable(operand) + "'");
        }
    }
    const bool all = operands.size() == 1 && operands.front() == "--all";
    if (command == "enable") {
        if (operands.size() != 1 || all) return usageError("enable takes one queue name");
    } else if (command == "disable") {
        if (operands.size() != 1) return usageError("disable takes one queue name, or --all");
    } else if (command == "status") {
        if (operands.size() > 1 || all) return usageError("status takes at most one queue name");
    } else {
        return usageError("unknown command '" + tallyra::loggable(command) + "'");
    }

    if (!tallyra::isPrinterAdministrator()) {
        std::fprintf(stderr,
                     "%s: only root and members of group %s may use this command (a user "
                     "just added to the group logs in again first)\n",
                     kProgram, tallyra::constants::kAdminGroup);
        return kExitNotPermitted;
    }

    if (command == "status") {
        return status(operands.empty() ? std::nullopt : std::optional<std::string>(operands[0]));
    }
    if (command == "disable" && all) return disableAll();
    const std::string& queue = operands.front();
    if (command == "enable") return reportEnable(queue, QueueProducer::enableQueue(queue));
    return reportDisable(queue, QueueProducer::disableQueue(queue));
}
