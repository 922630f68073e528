// QueueProducer: switches the receipt producer of a CUPS queue on and off,
// and tells which queues have it. It fetches the queue's PPD from the
// scheduler, edits it with QueuePpd and loads the result with
// CUPS-Add-Modify-Printer, which keeps the queue's other settings and option
// defaults. tallyra-queue and the setup window (after a registration) call
// it; the package's removal switches every queue off through tallyra-queue,
// since a PPD naming a filter that is gone stops every job of its queue.
//
// A class is no queue with a PPD: its jobs print on its printers, whose
// producers make the receipts. Calls that would switch a class say so
// (kClass) and change nothing; the listing names classes as such.
//
// Every request about a queue names it by its printer URI, the queue's name
// encoded once, so that every name the scheduler takes (bytes outside ASCII,
// '%', '<', '+', ...) reaches the queue it names. The PPD is fetched with
// CUPS-Get-PPD: "this queue has no PPD" (a raw queue) is only what the
// scheduler says for a queue it still has; any other failure to fetch one is
// a failure, never a raw queue.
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
    kClass,          // a class: its printers have PPDs, it has none of its own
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
    // kDone: `ppd` holds it; kCannotCapture: a raw queue (no PPD); kClass: a
    // class (it has none of its own).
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
    // A class has no PPD of its own: a job sent to it prints on one of its
    // printers, and that printer's producer makes the receipt. Its producer
    // is kCannotCapture, `reason` saying so.
    bool isClass = false;
    std::vector<std::string> members;  // of a class, in the scheduler's order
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
    // Loads `ppd` as the PPD of `queue` (CUPS-Add-Modify-Printer); the queue
    // must exist and be no class.
    static QueueResult loadPpd(const std::string& queue, const std::string& ppd);

    // Switches the producer on: kCannotCapture for a raw queue or a PPD that
    // cannot take it (QueuePpd's reasons), kClass for a class (the error says
    // to enable its printers instead). Done without a change when it is on
    // already.
    static QueueResult enableQueue(const std::string& queue);
    // Switches it off; done without a change when it is off or the queue is
    // raw, kClass for a class. A PPD that cannot be fetched is a failure.
    static QueueResult disableQueue(const std::string& queue);

    // Every queue and class of the scheduler with its producer state.
    static QueueListing queueStates();

    QueueProducer() = delete;
};

}  // namespace tallyra::producer
