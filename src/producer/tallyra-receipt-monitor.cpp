// tallyra-receipt-monitor: the raw receipt capture of a queue with a PPD. The
// scheduler runs this port monitor (named in the queue's PPD and chosen with
// the printer option port-monitor) as the spooler's user between every job
// and the backend, also for jobs sent raw, which pass no filter and so never
// reach the print filter.
//
// The print path comes first: the job is copied to standard output (the
// backend) unchanged and the monitor exits 0 once all of it went on. A job
// given as a file is copied as many times as it has copies, as a backend
// given the file would print it. Only a raw job (CONTENT_TYPE
// application/vnd.cups-raw or application/octet-stream) is captured: a
// rendered one has its receipt from the print filter already. Its bounded
// copy goes to the receipt side (ReceiptSide.h), which asks whether the queue
// uploads and renders the ESC/POS bytes at the paper's width of the queue's
// PPD: one receipt spool file for each receipt of the stream. Data that is
// not ESC/POS prints as it is and makes a warning, no receipt.
//
// The backend wrapper of a raw queue (tallyra-receipt-backend) starts it
// too, beside the wrapped backend. For a job given as a file, which the
// backend prints, it sets TALLYRA_RECEIPTS_ONLY to a pipe of its own: the
// monitor is then the receipt side itself, renders the file at once and
// says on the pipe when it has finished; the wrapper's child awaits it as
// the monitor awaits its own receipt side.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "EscPosReceipts.h"
#include "InstallationConstants.h"
#include "RawJobs.h"
#include "ReceiptSide.h"
#include "UniqueFd.h"

namespace {

using tallyra::producer::CopyOutcome;
using tallyra::producer::statusLine;

constexpr const char kProgram[] = "tallyra-receipt-monitor";

void printUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: %s JOB-ID USER TITLE COPIES OPTIONS [FILE]\n"
                 "\n"
                 "The raw receipt capture, a CUPS port monitor of a queue whose PPD names\n"
                 "it. It copies the job (FILE, COPIES times, or standard input) to standard\n"
                 "output unchanged and, for a raw job on a queue whose printer record\n"
                 "uploads, renders its ESC/POS commands and spools one PNG per receipt into\n"
                 "  %s\n"
                 "for the upload daemon. See tallyra-receipt-monitor(8).\n",
                 kProgram, tallyra::constants::kSpoolDirectory);
}

bool fail(CopyOutcome outcome) {
    if (outcome == CopyOutcome::kComplete) return false;
    statusLine("ERROR", "%s: cannot %s: %s", kProgram,
               outcome == CopyOutcome::kReadFailed ? "read the job" : "pass the job on",
               std::strerror(errno));
    return true;
}

// The pipe the backend wrapper gave a job file's receipt side to say it has
// finished on (kReceiptsOnlyVariable), or -1 for a monitor in the print path.
int receiptsOnlyPipe(int argc) {
    const char* value = std::getenv(tallyra::producer::kReceiptsOnlyVariable);
    if (argc != 7 || !value || !*value) return -1;
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    if (*end != '\0' || fd < 3 || fd > 1023 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) {
        return -1;
    }
    return static_cast<int>(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto done =
            tallyra::producer::answerProducerCommandLine(argc, argv, kProgram, printUsage, 1)) {
        return *done;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // The backend wrapper of a raw queue starts this monitor as root; the
    // scheduler starts it as the spooler's user. It reads only what that
    // user may, and a monitor that cannot become that user passes the job
    // on without a receipt.
    bool capture = true;
    char why[256];
    if (!tallyra::producer::becomeSpoolerUser(why, sizeof why)) {
        statusLine("WARNING", "no receipt for job %s: %s", argv[1], why);
        capture = false;
    }

    // A job file that the backend wrapper of a raw queue prints itself: this
    // process is its receipt side, awaited by the wrapper, which gave it the
    // pipe to say it has finished on. A problem costs the receipt, never the
    // job.
    if (const int finished = receiptsOnlyPipe(argc); finished >= 0) {
        if (!capture) return 0;
        const tallyra::UniqueFd job(::open(argv[6], O_RDONLY | O_CLOEXEC));
        if (!job.valid()) {
            statusLine("WARNING", "no receipt for job %s: cannot open %s: %s", argv[1], argv[6],
                       std::strerror(errno));
            return 0;
        }
        const auto side = tallyra::producer::rawReceiptSide(kProgram, argv[1], argv[5], argv[0]);
        return side ? side->runHere(job.get(), finished) : 0;
    }

    tallyra::UniqueFd input;
    int inputFd = STDIN_FILENO;
    // A job on standard input comes with its copies made; a file is this
    // monitor's to repeat.
    int copies = 1;
    if (argc == 7) {
        input.reset(::open(argv[6], O_RDONLY | O_CLOEXEC));
        if (!input.valid()) {
            statusLine("ERROR", "%s: cannot open %s: %s", kProgram, argv[6], std::strerror(errno));
            return 1;
        }
        inputFd = input.get();
        copies = std::max(1, std::min(std::atoi(argv[4]), 9999));
    }

    const std::unique_ptr<tallyra::producer::ReceiptSide> side =
        capture ? tallyra::producer::startRawReceiptSide(kProgram, argv[1], argv[5], argv[0])
                : nullptr;

    // The print path; the receipt side keeps the first copy.
    if (fail(tallyra::producer::copyJob(inputFd, STDOUT_FILENO, side.get()))) return 1;
    for (int copy = 2; copy <= copies; ++copy) {
        if (::lseek(inputFd, 0, SEEK_SET) != 0) {
            statusLine("ERROR", "%s: cannot read the job again for copy %d: %s", kProgram, copy,
                       std::strerror(errno));
            return 1;
        }
        if (fail(tallyra::producer::copyJob(inputFd, STDOUT_FILENO, nullptr))) return 1;
    }
    // The backend may finish while the receipts are made.
    if (::close(STDOUT_FILENO) != 0) {
        statusLine("ERROR", "%s: cannot pass the job on: %s", kProgram, std::strerror(errno));
        return 1;
    }
    if (side) side->finish(true);
    // Everything is said: the job's status ends here, so that the job may
    // complete while the receipt side's process goes.
    ::close(STDERR_FILENO);
    return 0;
}
