// One table of account files for the two readers (the application's
// settings and the daemon's loadCurrentAccountSetting): what each file holds
// and what each reader must return for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Json.h"
#include "TestSupport.h"

namespace tallyra::test {

struct AccountFileCase {
    std::string name;
    // Writes the case's account file at the path (or nothing, for "missing").
    void (*write)(const std::string& path);
    // What settings returns, and the one diagnostic line it writes (empty:
    // none). The line says where and what kind of error, never a byte of the
    // file's plain text.
    json::Value settings;
    std::string settingsLog;
    // What loadCurrentAccountSetting returns (nothing on failure).
    std::optional<json::Value> loaded;
};

std::vector<AccountFileCase> accountFileCases();

// The password in the plain text of the case whose JSON breaks right after
// it: no log line may hold it, nor its first part.
inline constexpr const char kBrokenJsonPassword[] = "hunter2-secret";
inline const bool kBrokenJsonPasswordNeverLogged =
    forbidInLogs(kBrokenJsonPassword) && forbidInLogs("hunter2");

}  // namespace tallyra::test
