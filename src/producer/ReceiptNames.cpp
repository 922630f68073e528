#include "ReceiptNames.h"

#include "ReceiptSpool.h"

namespace tallyra::producer {

namespace {

std::string plainPart(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        out += plain ? c : '_';
    }
    return out;
}

}  // namespace

std::optional<ReceiptNames> receiptNamesForJob(std::string_view queue, std::string_view jobId,
                                               std::time_t when) {
    const std::string random = randomHex16();
    if (random.empty()) return std::nullopt;
    std::string stamp = utcStamp(when);
    if (stamp.empty()) stamp = "00000000T000000";
    // The random part before the queue, as in the names of
    // tallyra-spool-receipt; the ID still ends with the queue and the job.
    // Queue names are at most 127 bytes and job IDs a number: the ID stays
    // far below what a file name takes.
    std::string stem = "receipt-" + stamp + "-" + random + "-" + plainPart(queue.substr(0, 127)) +
                       "-job" + plainPart(jobId.substr(0, 20));
    return ReceiptNames{stem + ".png", stem};
}

std::string spoolFileName(const ReceiptNames& names) { return names.stem + ".json"; }

}  // namespace tallyra::producer
