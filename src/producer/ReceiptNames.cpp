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

ReceiptNames receiptNamesForJob(std::string_view queue, std::string_view jobId, std::time_t when) {
    std::string stamp = utcStamp(when);
    if (stamp.empty()) stamp = "00000000T000000";
    // Queue names are at most 127 bytes and job IDs a number: the ID stays
    // far below what a file name takes.
    std::string stem = "receipt-" + stamp + "-" + plainPart(queue.substr(0, 127)) + "-job" +
                       plainPart(jobId.substr(0, 20));
    return ReceiptNames{stem + ".png", stem};
}

std::string spoolFileName(const ReceiptNames& names, int attempt) {
    if (attempt == 0) return names.stem + ".json";
    return names.stem + "-" + std::to_string(attempt + 1) + ".json";
}

}  // namespace tallyra::producer
