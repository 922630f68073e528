// PrinterManager: which local CUPS queues belong to supported printers, and
// what each is called on screen. The setup window's only source of printer IDs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tallyra::app {

class PrinterManager {
  public:
    // The process-wide instance, created on first use (thread-safe).
    static PrinterManager& sharedManager();

    // Queue names whose make-and-model begins with "Corvel" but not
    // "Corvel VK", without user instances, in the order CUPS gives them.
    // Every call asks CUPS anew.
    std::vector<std::string> printerIDs() const;

    // The queue's description ("printer-info"), its name when that is empty,
    // nothing when CUPS knows no queue of that name.
    std::optional<std::string> printerNameWithPrinterID(const std::string& printerId) const;

  private:
    PrinterManager() = default;
};

}  // namespace tallyra::app
