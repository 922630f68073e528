/*
 * Sorts the local CUPS queues into those on offer and those left out, and looks up display names.
 * printerIDs() and skippedQueues() each walk a fresh destination list and put every named queue
 * without an instance through whyLeftOut(), so for the same CUPS answer no queue lands in both
 * results. Nothing is cached between calls, so two calls can disagree when a queue is added or
 * removed in between.
 */
#include "PrinterManager.h"

#include <cups/cups.h>

#include <memory>
#include <string_view>

#include "DiagnosticLog.h"
#include "Utf8.h"

namespace tallyra::app {
namespace {

constexpr std::string_view kSupportedPrefix = "Corvel";
constexpr std::string_view kUnsupportedPrefix = "Corvel VK";

// The destination array of one cupsGetDests call, released on every path,
// also when CUPS gave none.
class DestinationList {
  public:
    // Both members already hold their null and zero initial values when this body runs, so a call
    // that leaves the pointer unset gives an empty list.
    DestinationList() { count_ = cupsGetDests(&destinations_); }
    ~DestinationList() {
        if (destinations_) cupsFreeDests(count_, destinations_);
    }
    // A copy would free the same array a second time.
    DestinationList(const DestinationList&) = delete;
    DestinationList& operator=(const DestinationList&) = delete;

    int count() const { return destinations_ ? count_ : 0; }
    const cups_dest_t& operator[](int index) const { return destinations_[index]; }

  private:
    cups_dest_t* destinations_ = nullptr;
    int count_ = 0;
};

// cupsGetNamedDest() allocates a single destination, which is freed as an array of one; unique_ptr
// skips this for null.
struct DestinationRelease {
    void operator()(cups_dest_t* destination) const { cupsFreeDests(1, destination); }
};
using NamedDestination = std::unique_ptr<cups_dest_t, DestinationRelease>;

// Why the queue `destination` (no user instance) is not offered; nothing
// when it is.
std::optional<std::string> whyLeftOut(const cups_dest_t& destination) {
    const char* makeAndModel =
        cupsGetOption("printer-make-and-model", destination.num_options, destination.options);
    if (!makeAndModel || !*makeAndModel) {
        return std::string("it has no make and model: a queue with no driver (a raw queue)");
    }
    // Comes before the tests that quote the text, so the reasons below quote ASCII only.
    if (!isAscii(makeAndModel)) return std::string("its make and model is not ASCII text");
    const std::string_view model = makeAndModel;
    if (!model.starts_with(kSupportedPrefix)) {
        return "its make and model \"" + std::string(model) + "\" does not begin with \"" +
               std::string(kSupportedPrefix) + "\"";
    }
    // Needed although the wider prefix has matched: "Corvel VK 20" also begins with "Corvel" and
    // is stopped only here.
    if (model.starts_with(kUnsupportedPrefix)) {
        return "its make and model \"" + std::string(model) + "\": the " +
               std::string(kUnsupportedPrefix) + " series is not supported";
    }
    // A printer ID is stored and sent as ASCII text; a queue whose name is
    // not cannot be registered.
    if (!isAscii(destination.name)) return std::string("its name is not ASCII text");
    return std::nullopt;
}

}  // namespace

PrinterManager& PrinterManager::sharedManager() {
    static PrinterManager instance;
    return instance;
}

std::vector<std::string> PrinterManager::printerIDs() const {
    std::vector<std::string> ids;
    const DestinationList destinations;
    for (int i = 0; i < destinations.count(); ++i) {
        const cups_dest_t& destination = destinations[i];
        // whyLeftOut() hands the name to isAscii(), so entries without one are dropped first.
        if (destination.instance || !destination.name) continue;
        if (const auto why = whyLeftOut(destination)) {
            if (!isAscii(destination.name)) {
                diagnosticLog("PrinterManager: queue %s left out: %s", destination.name,
                              why->c_str());
            }
            continue;
        }
        ids.emplace_back(destination.name);
    }
    return ids;
}

std::vector<SkippedQueue> PrinterManager::skippedQueues() const {
    std::vector<SkippedQueue> skipped;
    const DestinationList destinations;
    for (int i = 0; i < destinations.count(); ++i) {
        const cups_dest_t& destination = destinations[i];
        if (destination.instance || !destination.name) continue;
        if (auto why = whyLeftOut(destination)) {
            skipped.push_back(SkippedQueue{destination.name, std::move(*why)});
        }
    }
    return skipped;
}

// Asks CUPS for the one queue and does not apply whyLeftOut(), so a queue that is not offered
// still gets its name. The text is copied into the result before the destination that holds it is
// freed.
std::optional<std::string> PrinterManager::printerNameWithPrinterID(
    const std::string& printerId) const {
    const NamedDestination destination(
        cupsGetNamedDest(CUPS_HTTP_DEFAULT, printerId.c_str(), nullptr));
    if (!destination) return std::nullopt;
    const char* info =
        cupsGetOption("printer-info", destination->num_options, destination->options);
    if (info && *info) return std::string(info);
    return std::string(destination->name ? destination->name : printerId);
}

}  // namespace tallyra::app
