/*
 * Asks CUPS for its print queues, keeps those of supported models and looks up the text to show
 * for one of them. Both lookups hold what CUPS allocates in an owner that frees it on return, so
 * results leave as std::string copies. Nothing is cached between calls, so an ID listed earlier
 * may no longer resolve.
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
// Extends kSupportedPrefix: "Corvel VK80" passes that test but is refused by this one, while
// "Corvel T5" is accepted. Matching is case-sensitive.
constexpr std::string_view kUnsupportedPrefix = "Corvel VK";

// The destination array of one cupsGetDests call, released on every path,
// also when CUPS gave none.
class DestinationList {
  public:
    DestinationList() { count_ = cupsGetDests(&destinations_); }
    ~DestinationList() {
        if (destinations_) cupsFreeDests(count_, destinations_);
    }
    // A copy would free the same array twice.
    DestinationList(const DestinationList&) = delete;
    DestinationList& operator=(const DestinationList&) = delete;

    int count() const { return destinations_ ? count_ : 0; }
    const cups_dest_t& operator[](int index) const { return destinations_[index]; }

  private:
    cups_dest_t* destinations_ = nullptr;
    int count_ = 0;
};

// cupsGetNamedDest allocates a single destination, freed here as an array of one; unique_ptr skips
// the call for null.
struct DestinationRelease {
    void operator()(cups_dest_t* destination) const { cupsFreeDests(1, destination); }
};
using NamedDestination = std::unique_ptr<cups_dest_t, DestinationRelease>;

bool isSupportedModel(std::string_view makeAndModel) {
    return makeAndModel.starts_with(kSupportedPrefix) &&
           !makeAndModel.starts_with(kUnsupportedPrefix);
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
        const char* makeAndModel =
            cupsGetOption("printer-make-and-model", destination.num_options, destination.options);
        if (!makeAndModel || !isAscii(makeAndModel)) continue;
        // An instance shares its queue's name, so keeping it could list the same ID twice.
        if (!isSupportedModel(makeAndModel) || destination.instance || !destination.name) continue;
        // A printer ID is stored and sent as ASCII text; a queue whose name is
        // not cannot be registered, so it is left out of the list.
        if (!isAscii(destination.name)) {
            diagnosticLog("PrinterManager: queue %s left out: its name is not ASCII text",
                          destination.name);
            continue;
        }
        ids.emplace_back(destination.name);
    }
    return ids;
}

std::optional<std::string> PrinterManager::printerNameWithPrinterID(
    const std::string& printerId) const {
    const NamedDestination destination(
        cupsGetNamedDest(CUPS_HTTP_DEFAULT, printerId.c_str(), nullptr));
    if (!destination) return std::nullopt;
    const char* info =
        cupsGetOption("printer-info", destination->num_options, destination->options);
    // info points into the destination's options, so it must be copied before the destination is
    // freed on return.
    if (info && *info) return std::string(info);
    return std::string(destination->name ? destination->name : printerId);
}

}  // namespace tallyra::app
