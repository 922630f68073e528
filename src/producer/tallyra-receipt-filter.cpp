// tallyra-receipt-filter: the receipt producer. CUPS runs it as a prefilter
// on the page images (application/vnd.cups-raster) of every job on a queue
// whose PPD names it (tallyra-queue enable), between the rasteriser and the
// printer's own driver, as the spooler's user.
//
// The print path comes first: the job is copied to standard output unchanged
// and the filter exits 0 once all of it went on, whatever happens to the
// receipt. The receipt is made by a child process apart from the copy: it
// asks the upload-setting service whether the queue uploads (the filter may
// not read the account file), and for a queue that does it decodes the page
// images of the finished copy, writes one PNG into a receipt spool file and
// posts the upload notification. The child gets a few seconds; a child that
// fails, hangs or crashes costs the receipt, never the print job, and is
// reported as a WARNING: line (the job's status and the scheduler's log).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "InstallationConstants.h"
#include "ReceiptImage.h"
#include "ReceiptSide.h"
#include "UniqueFd.h"

namespace {

using tallyra::producer::statusLine;

constexpr const char kProgram[] = "tallyra-receipt-filter";

// The page images of a receipt are a few megabytes at most; a job larger
// than this still prints, but makes no receipt.
constexpr std::size_t kMaxBufferedBytes = std::size_t{128} << 20;

void printUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: %s JOB-ID USER TITLE COPIES OPTIONS [FILE]\n"
                 "\n"
                 "The receipt producer, a CUPS filter on the page images of a queue whose\n"
                 "PPD names it (see tallyra-queue(8)). It copies the job (FILE, or standard\n"
                 "input) to standard output unchanged and, when the queue's printer record\n"
                 "uploads, spools one PNG of the receipt into\n"
                 "  %s\n"
                 "for the upload daemon. Jobs sent raw pass no filter: the receipt monitor\n"
                 "and the receipt backend capture them (tallyra-receipt-monitor(8)).\n",
                 kProgram, tallyra::constants::kSpoolDirectory);
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto done =
            tallyra::producer::answerProducerCommandLine(argc, argv, kProgram, printUsage, 1)) {
        return *done;
    }
    ::signal(SIGPIPE, SIG_IGN);

    tallyra::producer::ReceiptJob job;
    job.program = kProgram;
    const char* printer = std::getenv("PRINTER");
    job.queue = printer && *printer ? printer : argv[0];
    job.id = argv[1];
    const int copies = std::max(1, std::min(std::atoi(argv[4]), 9999));
    job.options = argv[5];

    tallyra::UniqueFd input;
    int inputFd = STDIN_FILENO;
    if (argc == 7) {
        input.reset(::open(argv[6], O_RDONLY | O_CLOEXEC));
        if (!input.valid()) {
            statusLine("ERROR", "%s: cannot open %s: %s", kProgram, argv[6], std::strerror(errno));
            return 1;
        }
        inputFd = input.get();
    }

    // The receipt side decodes the page images of the finished copy into
    // one picture.
    tallyra::producer::ReceiptSide side(
        job,
        [copies](int copy,
                 std::string* error) -> std::optional<std::vector<std::vector<std::uint8_t>>> {
            const auto image = tallyra::producer::readReceiptRaster(copy, copies, error);
            if (!image) return std::nullopt;
            auto png = tallyra::producer::encodePng(*image, error);
            if (!png) return std::nullopt;
            return std::vector<std::vector<std::uint8_t>>{std::move(*png)};
        },
        kMaxBufferedBytes);
    side.start();

    // The print path.
    switch (tallyra::producer::copyJob(inputFd, STDOUT_FILENO, &side)) {
        case tallyra::producer::CopyOutcome::kComplete:
            break;
        case tallyra::producer::CopyOutcome::kReadFailed:
            statusLine("ERROR", "%s: cannot read the job: %s", kProgram, std::strerror(errno));
            return 1;
        case tallyra::producer::CopyOutcome::kWriteFailed:
            statusLine("ERROR", "%s: cannot pass the job on: %s", kProgram, std::strerror(errno));
            return 1;
    }
    // The driver may finish while the receipt is made.
    if (::close(STDOUT_FILENO) != 0) {
        statusLine("ERROR", "%s: cannot pass the job on: %s", kProgram, std::strerror(errno));
        return 1;
    }
    side.finish(true);
    return 0;
}
