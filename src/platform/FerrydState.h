// FerrydState: what ferryd tells about itself once it is set up and after
// each upload pass. It keeps the record in a small JSON file (the build's
// constants::kStateFile, in the unit's runtime directory), which
// tallyra-status reads, and gives the service manager a one-line status
// (systemctl status ferryd). Written by ferryd's main, read by
// tallyra-status; nothing here changes what a pass uploads or deletes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyra {

// How one upload pass ended.
struct PassRecord {
    std::int64_t endedAt = 0;  // seconds since the epoch
    std::size_t uploaded = 0;  // receipts the service accepted
    std::size_t waiting = 0;   // receipt files in the spool after the pass
    bool ok = true;            // went through every receipt
    std::string error;         // !ok: the log line that ended it
    // !ok: what ended it, for tallyra-status to say what to do:
    // "service-unreachable" (no answer: no network, a time-out, TLS),
    // "service-refused" (an answer that did not accept the receipt),
    // "receipt" (a receipt that cannot go: no record for its queue, not
    // readable), "account" (the account file cannot be read), "spool" (the
    // spool directory cannot be read), "removal" (an accepted receipt could
    // not be removed); empty when not known.
    std::string failure;
    std::string cause;  // the log line without the note on what waits
    std::string file;   // the receipt at which it ended, its name in the spool
    std::string queue;  // ... and the queue that receipt names
};

struct FerrydState {
    pid_t pid = 0;
    std::int64_t startedAt = 0;  // seconds since the epoch
    // While a pass runs: when it started (seconds since the epoch).
    std::optional<std::int64_t> passStartedAt;
    std::optional<PassRecord> lastPass;
};

// The file's text, and back; nothing when `text` is not such a record.
std::string ferrydStateText(const FerrydState& state);
std::optional<FerrydState> parseFerrydState(std::string_view text);

// Replaces the file at `path` as a whole (a file of its own, renamed over
// it), making its directory when it is missing; readable by everyone, since
// it holds nothing that the system log does not. False with the reason in
// `error` when it could not be written.
bool writeFerrydState(const std::string& path, const FerrydState& state, std::string* error);

// The record at `path`; nothing, with the reason in `error`, when the file
// is missing ("no such file") or not such a record.
std::optional<FerrydState> readFerrydState(const std::string& path, std::string* error);

// The line the service manager shows: "waiting for the first upload pass",
// "last pass 10:02: 3 uploaded", "last pass 10:02: could not connect; 5
// waiting" (the time in the machine's local time, the error cut short).
std::string ferrydStatusLine(const FerrydState& state);

// Sends "STATUS=<line>" to the service manager over the datagram socket
// named by NOTIFY_SOCKET (a path, or '@' for the abstract namespace), as
// sd_notify does; with `ready`, "READY=1" before it (set-up is over: the
// notification is registered). True when it was sent or no service manager
// asked for it.
bool notifyServiceStatus(std::string_view line, bool ready = false);

}  // namespace tallyra
