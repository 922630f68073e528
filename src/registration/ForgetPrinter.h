// Forgetting a printer: one piece of code for the setup window's "Forget
// This Printer…" and for tallyra-register --forget. The queue's receipt
// capture is switched off first, so that no new receipt of it is made, and
// then the account dictionary is saved without the queue's record through
// the file-writing helper (the same save as every other). The helper sets
// the queue's waiting receipts aside when it sees the record gone
// (SetAside.h), so that they no longer hold up the other queues' receipts.
#pragma once

#include <optional>
#include <string>

#include "Error.h"
#include "Installation.h"
#include "Json.h"

namespace tallyra {

struct ForgetOutcome {
    bool saved = false;
    std::optional<Error> saveError;  // why the save failed
    bool captureOff = false;
    std::string captureProblem;  // why capture could not be switched off
};

// Blocking (the scheduler and the helper are asked in turn): never on the
// window's main thread. `*saved` (when given) is the dictionary as it was
// saved, or was to be saved: `dictionary` without the record. A queue that
// the scheduler no longer has counts as switched off.
ForgetOutcome forgetPrinter(const json::Value& dictionary, const std::string& printerID,
                            const Installation& installation, json::Value* saved);

}  // namespace tallyra
