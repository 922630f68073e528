#include "ReceiptSide.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "InstallationConstants.h"
#include "Notify.h"
#include "ReceiptNames.h"
#include "ReceiptSpool.h"
#include "UploadQuery.h"

namespace tallyra::producer {

namespace {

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

#ifdef TALLYRA_RECEIPT_FAULTS
// A sandbox build lets the tests make the receipt side fail on purpose, with
// the job option tallyra-receipt-fault=crash (abort) or =hang, once the copy
// is complete.
void injectFault(const ReceiptJob& job) {
    if (job.options.find("tallyra-receipt-fault=crash") != std::string::npos) std::abort();
    if (job.options.find("tallyra-receipt-fault=hang") != std::string::npos) {
        for (;;) ::pause();
    }
}
#else
void injectFault(const ReceiptJob&) {}
#endif

// In the child: standard input and output become /dev/null, the kept copy
// fd 3, the pipe on which the child says it has finished fd 4 and the
// end-of-copy pipe fd 5, and every other descriptor is closed (the job's
// streams, a backend's back and side channels, the pipe to the printer):
// the printer side reads to the end of what the parent writes and must not
// wait for this child.
bool keepOnlyChildDescriptors(int* buffer, int* finished, int* done) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return false;
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    const int above = std::max({*buffer, *finished, *done, null, 5}) + 1;
    int next = 3;
    for (int* fd : {buffer, finished, done}) {
        const int moved = ::fcntl(*fd, F_DUPFD, above);
        if (moved < 0 || ::dup2(moved, next) != next) return false;
        *fd = next++;
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(next), ~0U, 0U);
    return true;
}

}  // namespace

ReceiptSide::ReceiptSide(ReceiptJob job, MakeReceipts make, std::size_t maxKeptBytes)
    : job_(std::move(job)), make_(std::move(make)), maxKeptBytes_(maxKeptBytes) {}

ReceiptSide::~ReceiptSide() {
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

void ReceiptSide::start() {
    // The copy is kept in memory for the receipt side; without a buffer the
    // job still prints.
    buffer_.reset(::memfd_create("tallyra-receipt", MFD_CLOEXEC));
    int pipeFds[2] = {-1, -1};
    if (!buffer_.valid() || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        statusLine("WARNING", "no receipt for job %s: cannot keep a copy of the job: %s",
                   job_.id.c_str(), std::strerror(errno));
        buffer_.reset();
        return;
    }
    const UniqueFd doneRead(pipeFds[0]);
    done_.reset(pipeFds[1]);
    if (!startChild(buffer_.get(), doneRead.get())) {
        done_.reset();
        buffer_.reset();
        return;
    }
    keeping_ = true;
}

int ReceiptSide::runHere(int copy, int finished) { return runSide(copy, -1, finished); }

int ReceiptSide::runSide(int buffer, int done, int finished) {
    limitReceiptSide();
    char why[256];
    if (!becomeSpoolerUser(why, sizeof why)) {
        statusLine("WARNING", "no receipt for job %s: %s", job_.id.c_str(), why);
        return 0;
    }
    const int status = makeReceipts(buffer, done);
    // All said: the job's status may end before this process has gone.
    ::close(STDERR_FILENO);
    if (status == 0) {
        [[maybe_unused]] const ssize_t w = ::write(finished, "f", 1);
    }
    return status;
}

bool ReceiptSide::startChild(int buffer, int done) {
    int finishedFds[2] = {-1, -1};
    if (::pipe2(finishedFds, O_CLOEXEC) != 0) {
        statusLine("WARNING", "no receipt for job %s: cannot start the receipt side: %s",
                   job_.id.c_str(), std::strerror(errno));
        return false;
    }
    UniqueFd finishedWrite(finishedFds[1]);
    finished_.reset(finishedFds[0]);
    child_ = ::fork();
    if (child_ == 0) {
        ::signal(SIGTERM, SIG_DFL);
        int finished = finishedWrite.get();
        if (!keepOnlyChildDescriptors(&buffer, &finished, &done)) {
            statusLine("WARNING", "no receipt for job %s: cannot set up the receipt side: %s",
                       job_.id.c_str(), std::strerror(errno));
            ::_exit(0);
        }
        ::_exit(runSide(buffer, done, finished));
    }
    if (child_ < 0) {
        statusLine("WARNING", "no receipt for job %s: cannot start the receipt side: %s",
                   job_.id.c_str(), std::strerror(errno));
        finished_.reset();
        return false;
    }
    return true;
}

// Whether the receipt side has ended, without reaping it: its exit status
// is still for finish() to report.
bool ReceiptSide::childEnded() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child_;
}

void ReceiptSide::keep(const void* data, std::size_t size) {
    // A receipt side that has ended already (the queue does not upload)
    // needs no copy: the rest of the job is only passed on.
    if (keeping_ && childEnded()) keeping_ = false;
    if (!keeping_) return;
    if (kept_ + size > maxKeptBytes_ || !writeAll(buffer_.get(), data, size)) {
        // The receipt side learns it from the missing byte in finish().
        keeping_ = false;
        [[maybe_unused]] const ssize_t w = ::write(done_.get(), "x", 1);
    }
    kept_ += size;
}

void ReceiptSide::finish(bool whole) {
    if (child_ <= 0) return;
    if (keeping_ && whole) {
        [[maybe_unused]] const ssize_t w = ::write(done_.get(), "c", 1);
    }
    keeping_ = false;
    done_.reset();
    const UniqueFd finished(finished_.release());
    // A side that said it has finished is reaped by the destructor.
    if (!awaitReceiptSide(child_, finished.get(), job_.id.c_str(), kReceiptDeadlineMs)) {
        child_ = -1;
    }
}

int ReceiptSide::makeReceipts(int buffer, int done) {
    std::string error;
    // The question goes out first: the service looks the queue up while the
    // copy comes in and, once the copy is whole, while it is rendered.
    // Nothing is spooled or said of the job's data before the answer is
    // that the queue uploads.
    auto question = UploadQuestion::ask(constants::kQuerySocket, job_.queue, kQueryTimeout, &error);
    if (!question) {
        statusLine("WARNING", "no receipt for job %s: %s", job_.id.c_str(), error.c_str());
        return 0;
    }
    std::optional<UploadSetting> setting;
    // Reads the answer; false when it is not that the queue uploads (said
    // as a warning when there is no clear answer).
    const auto uploads = [&]() {
        setting = question->answer(&error);
        if (!setting) {
            statusLine("WARNING", "no receipt for job %s: %s", job_.id.c_str(), error.c_str());
            return false;
        }
        if (*setting == UploadSetting::kUploads) return true;
        statusLine(
            "DEBUG", "%s: queue %s %s; no receipt", job_.program.c_str(), job_.queue.c_str(),
            *setting == UploadSetting::kNoRecord ? "has no printer record" : "does not upload");
        return false;
    };
    // Until the copy has ended: an answer that comes first and is not that
    // the queue uploads ends the receipt side at once (and with it the
    // keeping of the copy); an answer that does not come within its time
    // ends it with a warning. A copy that was whole from the start is
    // bounded as a kept one is.
    if (done < 0) {
        struct stat st {};
        if (::fstat(buffer, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > maxKeptBytes_) {
            if (!uploads()) return 0;
            statusLine("WARNING", "no receipt for job %s: the job was not kept (%s)",
                       job_.id.c_str(), "the job is too large");
            return 0;
        }
    }
    while (done >= 0) {
        struct pollfd fds[2] = {{done, POLLIN, 0}, {question->fd(), POLLIN, 0}};
        const bool waitingForAnswer = !setting;
        const int ready =
            ::poll(fds, waitingForAnswer ? 2 : 1, waitingForAnswer ? question->pollTimeout() : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[0].revents != 0) break;
        if (waitingForAnswer && !uploads()) return 0;
    }

    char complete = 'c';
    ssize_t n = 1;
    while (done >= 0 && (n = ::read(done, &complete, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1 || complete != 'c') {
        if (!setting && !uploads()) return 0;
        statusLine("WARNING", "no receipt for job %s: the job was not kept (%s)", job_.id.c_str(),
                   n == 1 ? "the job is too large" : "the copy did not end");
        return 0;
    }
    injectFault(job_);

    if (::lseek(buffer, 0, SEEK_SET) != 0) {
        statusLine("WARNING", "no receipt for job %s: cannot read the kept job back: %s",
                   job_.id.c_str(), std::strerror(errno));
        return 0;
    }
    std::string why;
    const auto pngs = make_(buffer, &why);
    if (!setting && !uploads()) return 0;
    if (!pngs) {
        statusLine("WARNING", "no receipt for job %s: %s", job_.id.c_str(), why.c_str());
        return 0;
    }
    if (pngs->empty()) return 0;

    std::size_t spooled = 0;
    std::string lastId;
    for (std::size_t i = 0; i < pngs->size(); ++i) {
        // Each receipt gets names of its own, whatever else this job has
        // made: the scheduler runs a filter once for each document of a job,
        // and a restarted or reprinted job runs it again under the same job
        // ID. The receipts of one stream are numbered after the job.
        const std::string part =
            pngs->size() == 1 ? job_.id : job_.id + "-" + std::to_string(i + 1);
        const auto names = receiptNamesForJob(job_.queue, part, std::time(nullptr));
        if (!names) {
            statusLine("WARNING", "no receipt for job %s: cannot make a receipt name: %s",
                       part.c_str(), std::strerror(errno));
            continue;
        }
        const auto path = writeReceiptSpoolFile(
            constants::kSpoolDirectory, receiptSpoolText(job_.queue, names->receiptId, (*pngs)[i]),
            // A name that is taken already belongs to a receipt whose ID is
            // this one's too (64 random bits make it all but impossible): no
            // second name under a numbered stem, which would send two
            // receipts under one ID.
            [&names](int attempt) -> std::optional<std::string> {
                if (attempt > 0) return std::nullopt;
                return spoolFileName(*names);
            },
            &error);
        if (!path) {
            statusLine("WARNING", "no receipt for job %s: %s", part.c_str(), error.c_str());
            continue;
        }
        statusLine("INFO", "%s: receipt %s spooled as %s", job_.program.c_str(),
                   names->receiptId.c_str(), path->c_str());
        lastId = names->receiptId;
        ++spooled;
    }
    if (spooled == 0) return 0;
    if (notify_post(constants::kNotifyDirectory, constants::kNotificationName) != kNotifyStatusOK) {
        // The receipts are spooled: the upload daemon's next pass (or its
        // retry timer) takes them.
        statusLine("WARNING",
                   "receipt %s of job %s is spooled, but the upload daemon was not notified: %s",
                   lastId.c_str(), job_.id.c_str(), std::strerror(errno));
    }
    return 0;
}

CopyOutcome copyJob(int in, int out, ReceiptSide* side) {
    std::string chunk(kCopyChunk, '\0');
    for (;;) {
        const ssize_t n = ::read(in, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return CopyOutcome::kReadFailed;
        }
        if (n == 0) return CopyOutcome::kComplete;
        const auto size = static_cast<std::size_t>(n);
        if (!writeAll(out, chunk.data(), size)) return CopyOutcome::kWriteFailed;
        if (side) side->keep(chunk.data(), size);
    }
}

}  // namespace tallyra::producer
