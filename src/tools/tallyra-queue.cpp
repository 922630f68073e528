// tallyra-queue: switches the receipt producer of a CUPS queue on and off and
// shows which queues capture receipts. An administrator runs it by hand; the
// package's removal runs `tallyra-queue disable --all` before the producer's
// filter goes, since a PPD naming a missing filter stops every job of its
// queue. The work is QueueProducer's; this file is the command line around it.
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

using tallyra::producer::QueueOutcome;
using tallyra::producer::QueueProducer;
using tallyra::producer::QueueResult;
using tallyra::producer::QueueState;

constexpr const char kProgram[] = "tallyra-queue";

// The exit statuses of sysexits.h, so that scripts can tell the causes apart.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 64,
    kExitUnreachable = 69,
    kExitNotPermitted = 77,
};

constexpr const char kRawJobsNote[] =
    "Raw jobs (lp -o raw, or print data that starts with ESC @) pass no filter and\n"
    "are never captured.\n";

void usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: tallyra-queue enable QUEUE\n"
                 "       tallyra-queue disable QUEUE\n"
                 "       tallyra-queue disable --all\n"
                 "       tallyra-queue status [QUEUE]\n"
                 "       tallyra-queue --help | --version\n"
                 "\n"
                 "Switches the receipt producer of a printer queue on or off: the CUPS\n"
                 "filter %s. With it on, every job of the queue passes\n"
                 "the producer after the rasteriser and before the printer's driver; the\n"
                 "job prints unchanged and a picture of the receipt is spooled for upload.\n"
                 "The switch is a change to the queue's PPD; the queue's other settings\n"
                 "stay.\n"
                 "\n"
                 "  enable QUEUE     switch the producer on for QUEUE\n"
                 "  disable QUEUE    switch it off again: the PPD is as it was before\n"
                 "  disable --all    switch it off for every queue (before the package goes),\n"
                 "                   then read every PPD back and warn of each queue that\n"
                 "                   may still name the producer\n"
                 "  status [QUEUE]   for each queue (or QUEUE): producer on or off, or why it\n"
                 "                   cannot capture, and the queue's printer record with its\n"
                 "                   upload setting\n"
                 "\n"
                 "A queue without a PPD (raw) cannot capture receipts, nor can one whose PPD\n"
                 "has a raster prefilter of its own or no filter for CUPS raster. A class has\n"
                 "no PPD: a job sent to it makes its receipt on the printer that prints it, so\n"
                 "switch its printers instead; --all passes classes by.\n"
                 "%s"
                 "\n"
                 "Only root and members of group %s may use it. The scheduler is the\n"
                 "one libcups uses (CUPS_SERVER, client.conf, else the local one).\n"
                 "\n"
                 "Exit status:\n"
                 "  0   done (also when the queue already was in that state)\n"
                 "  1   failure: no such queue, the queue cannot capture, QUEUE is a class,\n"
                 "      the scheduler did not take the change, a queue's state could not be\n"
                 "      read, or (--all) a queue may still name the producer afterwards\n"
                 "  64  usage error\n"
                 "  69  the CUPS scheduler cannot be reached\n"
                 "  77  not permitted: neither root nor a member of group %s, or the\n"
                 "      scheduler refused the change\n",
                 tallyra::producer::kReceiptFilterName, kRawJobsNote,
                 tallyra::constants::kAdminGroup, tallyra::constants::kAdminGroup);
}

int usageError(const std::string& message) {
    return tallyra::cli::usageError(kProgram, message, kExitUsage);
}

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

Records readRecords() {
    std::string error;
    const std::optional<tallyra::Installation> installation =
        tallyra::Installation::installed(&error);
    if (!installation) return Records{std::nullopt, error};
    return tallyra::readAccountRecords(
        installation->paths.accountFile,
        tallyra::CipherManager(installation->config.cipherKey, installation->config.cipherIv));
}

// "printer record: upload on", "... upload off", "... none", "... unknown".
std::string recordText(const Records& records, const std::string& queue) {
    if (!records.dictionary) return "printer record: unknown";
    const auto it = records.dictionary->find(queue);
    if (it == records.dictionary->end() || !it->is_object()) return "printer record: none";
    // As the window and the upload daemon read it: the number 1 is on.
    const auto upload = it->find("upload");
    const bool on = upload != it->end() && upload->is_number() && upload->get<double>() == 1.0;
    return on ? "printer record: upload on" : "printer record: upload off";
}

std::string stateText(const QueueState& state) {
    // "a class (printers 'A', 'B'): a receipt is made on ..."
    if (state.isClass) return state.reason;
    switch (state.producer) {
        case QueueState::kOn:
            return "producer on";
        case QueueState::kOff:
            return "producer off";
        case QueueState::kCannotCapture:
            return "cannot capture: " + state.reason;
        default:
            return "producer state unknown (" + state.reason + ")";
    }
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
        if (state.producer == QueueState::kUnknown) exitStatus = kExitFailure;
    }
    if (queue && !listed) {
        std::fprintf(stderr, "%s: the CUPS scheduler has no queue '%s'\n", kProgram,
                     tallyra::loggable(*queue).c_str());
        return kExitFailure;
    }
    if (!listed) std::printf("The CUPS scheduler has no printer queue.\n");
    std::printf("%s", kRawJobsNote);
    return exitStatus;
}

int report(const std::string& queue, const QueueResult& result, const char* on, const char* same) {
    if (!result.ok()) {
        std::fprintf(stderr, "%s: %s\n", kProgram, result.error.c_str());
        return exitFor(result.outcome);
    }
    std::printf("%s: %s\n", tallyra::loggable(queue).c_str(), result.changed ? on : same);
    return kExitOk;
}

// Reads every queue's PPD back after `disable --all` and says loudly which
// queues may still name the producer: once the package is gone, every job of
// such a queue stops. kExitOk when none does.
int checkNoQueueNamesTheProducer() {
    const tallyra::producer::QueueListing listing = QueueProducer::queueStates();
    if (listing.outcome != QueueOutcome::kDone) {
        std::fprintf(stderr,
                     "%s: WARNING: cannot check that no queue names the receipt producer any "
                     "more: %s\n",
                     kProgram, listing.error.c_str());
        return exitFor(listing.outcome);
    }
    std::vector<std::string> left;
    for (const QueueState& state : listing.queues) {
        const std::string name = tallyra::loggable(state.name);
        if (state.producer == QueueState::kOn) {
            left.push_back(name + ": its PPD still names it");
        } else if (state.producer == QueueState::kUnknown) {
            left.push_back(name + ": cannot tell (" + state.reason + ")");
        }
    }
    if (left.empty()) return kExitOk;
    std::fprintf(stderr,
                 "%s: WARNING: %zu %s may still name the receipt producer, and every job of "
                 "such a queue stops once %s is gone:\n",
                 kProgram, left.size(), left.size() == 1 ? "queue" : "queues",
                 tallyra::producer::kReceiptFilterName);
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
        // A queue whose state could not be read may still name the producer.
        if (state.producer != QueueState::kOn && state.producer != QueueState::kUnknown) continue;
        const int queueStatus = report(state.name, QueueProducer::disableQueue(state.name),
                                       "producer off", "producer off (it was off)");
        // The first failure decides; the other queues are still switched off.
        if (queueStatus != kExitOk && exitStatus == kExitOk) exitStatus = queueStatus;
    }
    // What each switch said is not enough: only the PPDs the scheduler keeps
    // now tell whether a queue would stop its jobs once the filter is gone.
    const int checkStatus = checkNoQueueNamesTheProducer();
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
    if (command == "enable") {
        return report(queue, QueueProducer::enableQueue(queue), "producer on",
                      "producer on (it was on)");
    }
    return report(queue, QueueProducer::disableQueue(queue), "producer off",
                  "producer off (it was off)");
}
