// ReceiptSide: the part of a receipt producer that makes receipts, apart
// from the print path. The print filter (page images), the port monitor and
// the backend wrapper (raw ESC/POS jobs) each copy a job on to the printer
// and hand a bounded copy of it to a ReceiptSide, which
//  - runs in a child process of its own, as the spooler's user (never as
//    root: it reads data that anyone who may print can shape), with a limit
//    on its address space, holding none of the job's streams;
//  - asks the upload-setting service whether the queue uploads, and for a
//    queue that does waits for the whole copy, turns it into receipts (the
//    producer's own MakeReceipts), writes one spool file for each and posts
//    the upload notification once;
//  - gets a few seconds once the job went on (kReceiptDeadlineMs) and is
//    killed after that.
// A receipt side that fails, hangs or crashes costs the receipt, never the
// print job: each problem is one WARNING: line on standard error (the job's
// status and the scheduler's log).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ProducerProcess.h"
#include "UniqueFd.h"

namespace tallyra::producer {

// How long of the receipt side's time (kReceiptDeadlineMs, once the whole
// job went on) the upload-setting service has to answer.
constexpr std::chrono::milliseconds kQueryTimeout{2000};

// The job's byte stream is copied in chunks of this size.
constexpr std::size_t kCopyChunk = std::size_t{64} * 1024;

struct ReceiptJob {
    std::string program;  // the producer's name, for its informational lines
    std::string queue;
    std::string id;
    std::string options;  // the job's options (argv[5]), for the fault hook
};

// What a producer makes of the whole kept copy of a job (`copy`, a file
// descriptor read from its start): the PNG of each receipt in the order
// printed, or nothing with `error` saying why in words for a status line.
// An empty list is no receipt and no warning.
using MakeReceipts = std::function<std::optional<std::vector<std::vector<std::uint8_t>>>(
    int copy, std::string* error)>;

class ReceiptSide {
  public:
    // `maxKeptBytes`: a job larger than this prints, but makes no receipt.
    ReceiptSide(ReceiptJob job, MakeReceipts make, std::size_t maxKeptBytes);
    // Kills a receipt side that finish() did not wait for.
    ~ReceiptSide();
    ReceiptSide(const ReceiptSide&) = delete;
    ReceiptSide& operator=(const ReceiptSide&) = delete;

    // Starts the child; without one (said as a warning) the job makes no
    // receipt and keep() does nothing.
    void start();
    // Makes the receipts of a copy that is whole already (`copy`: the job's
    // file, which another process prints) in this process, a receipt side
    // that its parent awaits (awaitReceiptSide): `finished` gets the byte
    // 'f' once all is said. The exit status for the process.
    int runHere(int copy, int finished);
    // Keeps the next `size` bytes of the job, once they went on to the
    // printer. Stops keeping (and tells the child) past the size bound, and
    // once the child has ended (the queue does not upload).
    void keep(const void* data, std::size_t size);
    // The job went on (`whole`: all of it; else it makes no receipt): lets
    // the child finish and waits for it until the deadline, killing it after
    // that. Every failure is a warning.
    void finish(bool whole);

  private:
    bool startChild(int buffer, int done);
    int runSide(int buffer, int done, int finished);
    int makeReceipts(int buffer, int done);
    bool childEnded() const;

    ReceiptJob job_;
    MakeReceipts make_;
    std::size_t maxKeptBytes_;
    UniqueFd buffer_;
    UniqueFd done_;
    // The child's word that it has finished (ReceiptSide.cpp).
    UniqueFd finished_;
    pid_t child_ = -1;
    bool keeping_ = false;
    std::size_t kept_ = 0;
};

// How copyJob ended.
enum class CopyOutcome { kComplete, kReadFailed, kWriteFailed };

// Copies `in` from where it stands to its end into `out`, handing each chunk
// to `side` (when given) once it went on. errno says why on failure.
CopyOutcome copyJob(int in, int out, ReceiptSide* side);

}  // namespace tallyra::producer
