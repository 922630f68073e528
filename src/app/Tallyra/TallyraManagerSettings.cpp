// TallyraManager::settings: the application's reading of the account file.
#include "AccountFile.h"
#include "DiagnosticLog.h"
#include "TallyraManager.h"

namespace tallyra::app {

json::Value TallyraManager::settings(const Installation& installation) {
    const AccountFileRead read =
        readAccountFile(installation.paths.accountFile, CipherManager::sharedManager());
    switch (read.outcome) {
        case AccountFileRead::kUnreadable:
        case AccountFileRead::kUndecryptable:
            return json::Value::object();
        case AccountFileRead::kNotJson:
        case AccountFileRead::kNotObject:
            diagnosticLog("Couldn't convert json to dictionary: %s", read.error.c_str());
            return json::Value::object();
        case AccountFileRead::kRead:
            break;
    }
    json::Value dictionary = read.dictionary;
    for (auto& [printerId, record] : dictionary.items()) {
        // Only object records can take defaults; anything else is kept as it is.
        if (!record.is_object()) continue;
        if (!record.contains("qr_code_size")) record["qr_code_size"] = 4;
        if (!record.contains("micro_receipt_setting")) record["micro_receipt_setting"] = 0;
    }
    return dictionary;
}

}  // namespace tallyra::app
