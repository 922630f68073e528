// ReceiptNames: the names of a printed receipt, made from its print job so
// that a receipt in the cloud leads back to its job and its spool file: the
// receipt ID is "receipt-<UTC yyyymmddThhmmss>-<16 random hex digits>-
// <queue>-job<ID>.png" and the spool file the same stem with ".json".
// Characters of the queue name that a receipt ID does not take (anything but
// letters, digits, '-', '_' and '.') become '_'.
//
// The service stores a receipt under its ID and replaces one it holds under
// the same ID, so no two receipts may share one: not the documents of one
// job (the filter runs once for each), not a job printed again under its ID
// (restarted, or a scheduler whose job numbers started again), not the jobs
// of two queues in one second. The random part makes each ID its own; the
// time, queue and job stay in it for the people who look a receipt up.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tallyra::producer {

struct ReceiptNames {
    std::string receiptId;  // "...png"
    std::string stem;       // the spool file's name without ".json"
};

// A fresh pair of names for one receipt of job `jobId` on `queue`; nothing
// when the kernel's random source fails (errno says why).
std::optional<ReceiptNames> receiptNamesForJob(std::string_view queue, std::string_view jobId,
                                               std::time_t when);

// The spool file name: "<stem>.json".
std::string spoolFileName(const ReceiptNames& names);

}  // namespace tallyra::producer
