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
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "InstallationConstants.h"
#include "Notify.h"
#include "ReceiptImage.h"
#include "ReceiptNames.h"
#include "ReceiptSpool.h"
#include "UniqueFd.h"
#include "UploadQuery.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kProgram[] = "tallyra-receipt-filter";

// How long the receipt side may take once the whole job went on, and how
// long of that the upload-setting service has to answer. A receipt takes
// some tens of milliseconds; these only bound a side that is stuck.
constexpr std::chrono::milliseconds kReceiptDeadline{5000};
constexpr std::chrono::milliseconds kQueryTimeout{2000};

// The page images of a receipt are a few megabytes at most; a job larger
// than this still prints, but makes no receipt.
constexpr std::size_t kMaxBufferedBytes = std::size_t{128} << 20;

// The job's byte stream in chunks of this size.
constexpr std::size_t kCopyChunk = std::size_t{64} * 1024;

// One status line for the scheduler: one write, so that the lines of the
// filter and its child never interleave.
void statusLine(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void statusLine(const char* level, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // A status line ends at the first line feed: a cause with one in it
    // must not start a second line of its own.
    for (char* c = text; *c; ++c) {
        if (*c == '\n' || *c == '\r') *c = ' ';
    }
    char line[1100];
    const int n = std::snprintf(line, sizeof line, "%s: %s\n", level, text);
    if (n > 0) {
        const auto length = std::min(static_cast<std::size_t>(n), sizeof line - 1);
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, length);
    }
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

struct Job {
    std::string queue;
    std::string id;
    int copies = 1;
    std::string options;
};

#ifdef TALLYRA_RECEIPT_FAULTS
// A sandbox build lets the tests make the receipt side fail on purpose, with
// the job option tallyra-receipt-fault=crash (abort) or =hang, once the copy
// is complete.
void injectFault(const Job& job) {
    if (job.options.find("tallyra-receipt-fault=crash") != std::string::npos) std::abort();
    if (job.options.find("tallyra-receipt-fault=hang") != std::string::npos) {
        for (;;) ::pause();
    }
}
#else
void injectFault(const Job&) {}
#endif

// The receipt side reads job data that anyone who may print can shape; a
// header that promises gigabytes must fail an allocation in the child, not
// take the machine's memory. (Not under AddressSanitizer, which reserves
// far more address space for itself.)
constexpr rlim_t kReceiptSideAddressSpace = rlim_t{1} << 30;

void limitReceiptSide() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const struct rlimit limit = {kReceiptSideAddressSpace, kReceiptSideAddressSpace};
    ::setrlimit(RLIMIT_AS, &limit);
#endif
}

// The receipt side, in the child: `buffer` holds the job's page images once
// `done` delivers one byte ('c': the copy is complete); without it the job
// went on without a whole copy here and makes no receipt.
int makeReceipt(const Job& job, int buffer, int done) {
    std::string error;
    const auto setting = tallyra::askUploadSetting(tallyra::constants::kQuerySocket, job.queue,
                                                   kQueryTimeout, &error);
    if (!setting) {
        statusLine("WARNING", "no receipt for job %s: %s", job.id.c_str(), error.c_str());
        return 0;
    }
    if (*setting != tallyra::UploadSetting::kUploads) {
        statusLine("DEBUG", "%s: queue %s %s; no receipt", kProgram, job.queue.c_str(),
                   *setting == tallyra::UploadSetting::kNoRecord ? "has no printer record"
                                                                 : "does not upload");
        return 0;
    }

    char complete = 0;
    ssize_t n;
    do {
        n = ::read(done, &complete, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1 || complete != 'c') {
        statusLine("WARNING", "no receipt for job %s: the page images were not kept (%s)",
                   job.id.c_str(), n == 1 ? "the job is too large" : "the copy did not end");
        return 0;
    }
    injectFault(job);

    if (::lseek(buffer, 0, SEEK_SET) != 0) {
        statusLine("WARNING", "no receipt for job %s: cannot read the page images back: %s",
                   job.id.c_str(), std::strerror(errno));
        return 0;
    }
    const auto image = tallyra::producer::readReceiptRaster(buffer, job.copies, &error);
    if (!image) {
        statusLine("WARNING", "no receipt for job %s: %s", job.id.c_str(), error.c_str());
        return 0;
    }
    const auto png = tallyra::producer::encodePng(*image, &error);
    if (!png) {
        statusLine("WARNING", "no receipt for job %s: %s", job.id.c_str(), error.c_str());
        return 0;
    }

    // Each receipt gets names of its own, whatever else this job has made:
    // the scheduler runs the filter once for each document of a job, and a
    // restarted or reprinted job runs it again under the same job ID.
    const auto names = tallyra::producer::receiptNamesForJob(job.queue, job.id, std::time(nullptr));
    if (!names) {
        statusLine("WARNING", "no receipt for job %s: cannot make a receipt name: %s",
                   job.id.c_str(), std::strerror(errno));
        return 0;
    }
    const auto path = tallyra::writeReceiptSpoolFile(
        tallyra::constants::kSpoolDirectory,
        tallyra::receiptSpoolText(job.queue, names->receiptId, *png),
        // A name that is taken already belongs to a receipt whose ID is this
        // one's too (64 random bits make it all but impossible): no second
        // name under a numbered stem, which would send two receipts under
        // one ID.
        [&names](int attempt) -> std::optional<std::string> {
            if (attempt > 0) return std::nullopt;
            return tallyra::producer::spoolFileName(*names);
        },
        &error);
    if (!path) {
        statusLine("WARNING", "no receipt for job %s: %s", job.id.c_str(), error.c_str());
        return 0;
    }
    const int posted = tallyra::notify_post(tallyra::constants::kNotifyDirectory,
                                            tallyra::constants::kNotificationName);
    if (posted != tallyra::kNotifyStatusOK) {
        // The receipt is spooled: the upload daemon's next pass (or its
        // retry timer) takes it.
        statusLine("WARNING",
                   "receipt %s of job %s is spooled, but the upload daemon was not notified: %s",
                   names->receiptId.c_str(), job.id.c_str(), std::strerror(errno));
        return 0;
    }
    statusLine("INFO", "%s: receipt %s spooled as %s", kProgram, names->receiptId.c_str(),
               path->c_str());
    return 0;
}

// Whether the receipt side has ended, without reaping it: its exit status
// is still for awaitReceiptSide to report.
bool receiptSideEnded(pid_t child) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child;
}

// Waits for the receipt side until `deadline`; kills it after that. Says
// what went wrong as a warning; never fails the job.
void awaitReceiptSide(pid_t child, const Job& job, Clock::time_point deadline) {
    const tallyra::UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        if (ended < 0 && errno != EINTR) return;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            statusLine("WARNING", "no receipt for job %s: the receipt was not made within %lld s",
                       job.id.c_str(), static_cast<long long>(kReceiptDeadline.count() / 1000));
            return;
        }
        if (pidFd.valid()) {
            struct pollfd fd = {pidFd.get(), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(2)));
        }
    }
    if (WIFSIGNALED(status)) {
        statusLine("WARNING", "no receipt for job %s: the receipt side ended on signal %d (%s)",
                   job.id.c_str(), WTERMSIG(status), ::strsignal(WTERMSIG(status)));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        statusLine("WARNING", "no receipt for job %s: the receipt side failed (exit status %d)",
                   job.id.c_str(), WEXITSTATUS(status));
    }
}

void printUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: %s JOB-ID USER TITLE COPIES OPTIONS [FILE]\n"
                 "\n"
                 "The receipt producer, a CUPS filter on the page images of a queue whose\n"
                 "PPD names it (see tallyra-queue(8)). It copies the job (FILE, or standard\n"
                 "input) to standard output unchanged and, when the queue's printer record\n"
                 "uploads, spools one PNG of the receipt into\n"
                 "  %s\n"
                 "for the upload daemon. Jobs sent raw pass no filter and make no receipt.\n",
                 kProgram, tallyra::constants::kSpoolDirectory);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        printUsage(stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s %s\n", kProgram, tallyra::constants::kVersion);
        return 0;
    }
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr, "ERROR: %s: expected JOB-ID USER TITLE COPIES OPTIONS [FILE]\n",
                     kProgram);
        printUsage(stderr);
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);

    Job job;
    const char* printer = std::getenv("PRINTER");
    job.queue = printer && *printer ? printer : argv[0];
    job.id = argv[1];
    job.copies = std::max(1, std::min(std::atoi(argv[4]), 9999));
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

    // The page images are kept in memory for the receipt side; without a
    // buffer the job still prints.
    tallyra::UniqueFd buffer(::memfd_create("tallyra-receipt", MFD_CLOEXEC));
    int donePipe[2] = {-1, -1};
    pid_t child = -1;
    if (buffer.valid() && ::pipe2(donePipe, O_CLOEXEC) == 0) {
        child = ::fork();
        if (child == 0) {
            // The child must not hold the job's streams: the driver reads
            // to the end of this filter's output.
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null >= 0) {
                ::dup2(null, STDIN_FILENO);
                ::dup2(null, STDOUT_FILENO);
            }
            ::close(donePipe[1]);
            if (input.valid()) input.reset();
            limitReceiptSide();
            ::_exit(makeReceipt(job, buffer.get(), donePipe[0]));
        }
        ::close(donePipe[0]);
        if (child < 0) {
            statusLine("WARNING", "no receipt for job %s: cannot start the receipt side: %s",
                       job.id.c_str(), std::strerror(errno));
            ::close(donePipe[1]);
            donePipe[1] = -1;
        }
    } else {
        statusLine("WARNING", "no receipt for job %s: cannot keep the page images: %s",
                   job.id.c_str(), std::strerror(errno));
    }
    tallyra::UniqueFd done(donePipe[1]);
    bool keeping = child > 0;

    // The print path.
    std::string chunk(kCopyChunk, '\0');
    std::size_t kept = 0;
    for (;;) {
        const ssize_t n = ::read(inputFd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            statusLine("ERROR", "%s: cannot read the job: %s", kProgram, std::strerror(errno));
            return 1;
        }
        if (n == 0) break;
        const auto size = static_cast<std::size_t>(n);
        if (!writeAll(STDOUT_FILENO, chunk.data(), size)) {
            statusLine("ERROR", "%s: cannot pass the job on: %s", kProgram, std::strerror(errno));
            return 1;
        }
        // A receipt side that has ended already (the queue does not upload)
        // needs no page images: the rest of the job is only copied.
        if (keeping && receiptSideEnded(child)) keeping = false;
        if (keeping) {
            if (kept + size > kMaxBufferedBytes || !writeAll(buffer.get(), chunk.data(), size)) {
                // The receipt side learns it from the missing byte below.
                keeping = false;
                [[maybe_unused]] const ssize_t w = ::write(done.get(), "x", 1);
            }
            kept += size;
        }
    }
    // The driver may finish while the receipt is made.
    if (::close(STDOUT_FILENO) != 0) {
        statusLine("ERROR", "%s: cannot pass the job on: %s", kProgram, std::strerror(errno));
        return 1;
    }
    if (child > 0) {
        if (keeping) {
            [[maybe_unused]] const ssize_t w = ::write(done.get(), "c", 1);
        }
        done.reset();
        awaitReceiptSide(child, job, Clock::now() + kReceiptDeadline);
    }
    return 0;
}
