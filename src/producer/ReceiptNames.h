// ReceiptNames: the names of a printed receipt, made from its print job so
// that a receipt in the cloud leads back to its job and its spool file: the
// receipt ID is "receipt-<UTC yyyymmddThhmmss>-<queue>-job<ID>.png" and the
// spool file the same stem with ".json". Characters of the queue name that
// a receipt ID does not take (anything but letters, digits, '-', '_' and
// '.') become '_'.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tallyra::producer {

struct ReceiptNames {
    std::string receiptId;  // "...png"
    std::string stem;       // the spool file's name without ".json"
};

ReceiptNames receiptNamesForJob(std::string_view queue, std::string_view jobId, std::time_t when);

// The spool file name for the attempt'th try (0: "<stem>.json", then
// "<stem>-2.json", "<stem>-3.json", ...), for a job printed twice within one
// second under the same job ID (a restored scheduler state).
std::string spoolFileName(const ReceiptNames& names, int attempt);

}  // namespace tallyra::producer
