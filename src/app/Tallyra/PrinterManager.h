// PrinterManager: which local CUPS queues belong to supported printers, and
// what each is called on screen. The setup window's only source of printer IDs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tallyra::app {

// A queue of CUPS that the window does not offer, and why, in words for the
// user ("its make and model \"Generic Text\" does not begin with
// \"Corvel\"").
struct SkippedQueue {
    std::string name;
    std::string reason;
};

class PrinterManager {
  public:
    // The process-wide instance, created on first use (thread-safe).
    static PrinterManager& sharedManager();

    // Queue names whose make-and-model begins with "Corvel" but not
    // "Corvel VK", without user instances, in the order CUPS gives them.
    // Every call asks CUPS anew.
    std::vector<std::string> printerIDs() const;

    // The queues that printerIDs() leaves out (user instances apart: they
    // are the same queues), each with why, in the order CUPS gives them.
    std::vector<SkippedQueue> skippedQueues() const;

    // The queue's description ("printer-info"), its name when that is empty,
    // nothing when CUPS knows no queue of that name.
    std::optional<std::string> printerNameWithPrinterID(const std::string& printerId) const;

  private:
    PrinterManager() = default;
};

}  // namespace tallyra::app
