// SetAside: the receipts of a queue whose record was removed from the
// account file. They are not deleted: they are moved into the "set-aside/"
// subdirectory of the receipt spool directory, which ferryd's pass does not
// read (it looks only at the spool's top level), so that they no longer stop
// the pass before the receipts of the other queues. Moving one back into the
// spool directory gives it back to the next pass.
//
// The file-writing helper (root) sets them aside after it has replaced the
// account file, for every printer ID whose record the save removed.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Installation.h"

namespace tallyra {

// The name of the set-aside directory inside the spool directory.
constexpr const char kSetAsideDirectoryName[] = "set-aside";

// "<spool directory>set-aside/" (with trailing slash).
std::string setAsideDirectory(const Installation& installation);

struct SetAsideReceipt {
    std::string fileName;
    // The top-level member name of the file's JSON; empty when the file
    // cannot be read or is no receipt.
    std::string printerID;
};

// The receipts in the set-aside directory, sorted by file name. An empty list
// when the directory does not exist; nothing when it cannot be listed.
std::optional<std::vector<SetAsideReceipt>> setAsideReceipts(const Installation& installation);

// Moves every receipt file of the spool directory (a regular "*.json" file
// at its top level) whose printer ID is one of `printerIDs` into the
// set-aside directory, which is made when missing (0750, in the spool
// directory's group: whoever may read the spool may list what was set
// aside). A name taken there already gets a ".N" before its ending. False
// when the spool directory cannot be listed or a receipt cannot be moved;
// then `error` says which and why, and the receipts not moved stay where they
// were. Nothing to move is success. `moved` (when given) counts the receipts
// moved.
bool setAsideReceiptsOf(const std::set<std::string>& printerIDs, const Installation& installation,
                        std::string* error, std::size_t* moved = nullptr);

// The printer ID of a receipt text as ferryd's pass takes it: the name of
// its first top-level member; nothing when the text is not a JSON object with
// a member.
std::optional<std::string> receiptPrinterID(const std::string& text);

}  // namespace tallyra
