// QueueProducer: switches the receipt producer of a CUPS queue on and off,
// and tells which queues have it. It fetches the queue's PPD from the
// scheduler, edits it with QueuePpd and loads the result with
// CUPS-Add-Modify-Printer, which keeps the queue's other settings and option
// defaults. tallyra-queue and the setup window (after a registration) call
// it; the package's removal switches every queue off through tallyra-queue,
// since a PPD naming a filter that is gone stops every job of its queue.
//
// Every call opens its own connection to the scheduler that libcups names
// (cupsServer(): cupsSetServer of the calling thread, else CUPS_SERVER, else
// client.conf, else the local socket), and closes it before it returns. Calls
// block for the scheduler's answers: the window runs them on a background
// thread. A result's error text names the queue and the cause, for the
// user's eyes.
#pragma once

#include <string>
#include <vector>

namespace tallyra::producer {

// How a call ended.
enum class QueueOutcome {
    kDone,          // done, or nothing was to be done
    kUnreachable,   // no scheduler answered
    kNotPermitted,  // the scheduler refused the change to this user
    kNoSuchQueue,
    kCannotCapture,  // raw queue, or a PPD that cannot take the producer
    kFailed,         // anything else
};

struct QueueResult {
    QueueOutcome outcome = QueueOutcome::kFailed;
    // The scheduler got an edited PPD (false when the queue already was in
    // the state asked for).
    bool changed = false;
    // Empty for kDone.
    std::string error;

    bool ok() const { return outcome == QueueOutcome::kDone; }
};

// A queue's PPD as the scheduler has it.
struct QueuePpdFetch {
    // kDone: `ppd` holds it; kCannotCapture: a raw queue (no PPD).
    QueueOutcome outcome = QueueOutcome::kFailed;
    std::string ppd;
    std::string error;
};

// What one queue can do with the producer.
struct QueueState {
    enum Producer {
        kOn,
        kOff,
        kCannotCapture,  // `reason` says why (a raw queue, or its PPD)
        kUnknown,        // the PPD could not be fetched; `reason` says why
    };
    std::string name;
    Producer producer = kUnknown;
    std::string reason;
};

struct QueueListing {
    // kDone, kUnreachable or kFailed; `queues` is filled for kDone.
    QueueOutcome outcome = QueueOutcome::kFailed;
    std::vector<QueueState> queues;  // in the scheduler's order, no instances
    std::string error;
};

class QueueProducer {
  public:
    // The PPD of `queue`.
    static QueuePpdFetch fetchPpd(const std::string& queue);
    // Loads `ppd` as the PPD of `queue` (CUPS-Add-Modify-Printer).
    static QueueResult loadPpd(const std::string& queue, const std::string& ppd);

    // Switches the producer on: kCannotCapture for a raw queue or a PPD that
    // cannot take it (QueuePpd's reasons). Done without a change when it is
    // on already.
    static QueueResult enableQueue(const std::string& queue);
    // Switches it off; done without a change when it is off or the queue is
    // raw.
    static QueueResult disableQueue(const std::string& queue);

    // Every queue of the scheduler with its producer state.
    static QueueListing queueStates();

    QueueProducer() = delete;
};

}  // namespace tallyra::producer
