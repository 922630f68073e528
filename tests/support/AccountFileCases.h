// One table of account files for the two readers (the application's
// settings and the daemon's loadCurrentAccountSetting): what each file holds
// and what each reader must return for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Json.h"

namespace tallyra::test {

struct AccountFileCase {
    std::string name;
    // Writes the case's account file at the path (or nothing, for "missing").
    void (*write)(const std::string& path);
    // What settings returns, and whether it writes the diagnostic line
    // "Couldn't convert json to dictionary: ...".
    json::Value settings;
    bool settingsLogs;
    // What loadCurrentAccountSetting returns (nothing on failure).
    std::optional<json::Value> loaded;
};

std::vector<AccountFileCase> accountFileCases();

}  // namespace tallyra::test
