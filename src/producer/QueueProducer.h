// QueueProducer: switches the receipt capture of a CUPS queue on and off,
// and tells what each queue captures. On a queue with a PPD that is the
// producer (rendered jobs) and the receipt monitor (raw jobs), on a raw queue
// the receipt backend (QueuePpd says how each is switched). It fetches the
// queue's PPD and attributes from the scheduler, edits them with QueuePpd and
// loads the result with CUPS-Add-Modify-Printer, which keeps the queue's
// other settings and option defaults.
//
// The scheduler takes a port-monitor value only when the PPD it has at that
// moment offers it, and shows the value it took only once it loads a PPD
// again. So enable loads the PPD that offers the monitor first, then the same
// PPD again with port-monitor set; disable sets port-monitor back and loads
// the PPD without the monitor in one request.
//
// The rule for a queue that can take only one kind of capture: enable
// switches on what it can, succeeds, and its result says what cannot be
// captured and why; only a queue that can take neither is refused
// (kCannotCapture). tallyra-queue and the setup window (after a registration) call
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
    kCannotCapture,  // a queue that can take neither kind of capture
    kClass,          // a class: its printers have PPDs, it has none of its own
    kFailed,         // anything else
};

// One kind of capture (rendered jobs, or raw jobs) of a queue.
enum class Capture {
    kOn,
    kOff,
    kCannotCapture,  // the reason says why
    kUnknown,        // the queue could not be read; the reason says why
};

// A queue's PPD as the scheduler has it.
struct QueuePpdFetch {
    // kDone: `ppd` holds it; kCannotCapture: a raw queue (no PPD); kClass: a
    // class (it has none of its own).
    QueueOutcome outcome = QueueOutcome::kFailed;
    std::string ppd;
    std::string error;
};

// What one queue captures, and why not the rest.
struct QueueState {
    enum Producer {
        kOn,
        kOff,
        kCannotCapture,  // `reason` says why (a raw queue, or its PPD)
        kUnknown,        // the PPD could not be fetched; `reason` says why
    };
    std::string name;
    // Rendered jobs: the producer in the PPD.
    Producer producer = kUnknown;
    std::string reason;
    // Raw jobs: the receipt monitor, or on a raw queue the receipt backend.
    Capture raw = Capture::kUnknown;
    std::string rawReason;
    bool rawQueue = false;  // no PPD
    // What of ours the queue still has, whether or not it adds up to raw
    // capture (what disable must take away, and --all's check looks for).
    bool ppdOffersMonitor = false;
    bool portMonitorIsOurs = false;
    bool deviceUriWrapped = false;
    // A class has no PPD of its own: a job sent to it prints on one of its
    // printers, and that printer's producer makes the receipt. Its producer
    // is kCannotCapture, `reason` saying so.
    bool isClass = false;
    std::vector<std::string> members;  // of a class, in the scheduler's order
};

struct QueueResult {
    QueueOutcome outcome = QueueOutcome::kFailed;
    // The scheduler got a change (false when the queue already was in the
    // state asked for).
    bool changed = false;
    // Empty for kDone.
    std::string error;
    // For kDone of enable and disable: the queue as read back afterwards
    // (its state says what is captured now, and why not the rest).
    QueueState state;

    bool ok() const { return outcome == QueueOutcome::kDone; }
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

    // Switches capture on: the producer and the receipt monitor on a queue
    // with a PPD, as far as it can take them, the receipt backend on a raw
    // queue. kCannotCapture when it can take neither (QueuePpd's reasons),
    // kClass for a class (the error says to enable its printers instead).
    // Done without a change when all it can take is on already.
    static QueueResult enableQueue(const std::string& queue);
    // Switches all of it off: the PPD and the port-monitor option as they
    // were, the device URI unwrapped. Done without a change when nothing of
    // ours is there; kClass for a class. A PPD that cannot be fetched is a
    // failure.
    static QueueResult disableQueue(const std::string& queue);

    // Every queue and class of the scheduler with what it captures.
    static QueueListing queueStates();

    QueueProducer() = delete;
};

}  // namespace tallyra::producer
