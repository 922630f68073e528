// The daemon's reading of the account file: no defaults, nothing logged.
#include "AccountFile.h"
#include "TallyraManager.h"

namespace tallyra::ferryd {

std::optional<json::Value> TallyraManager::loadCurrentAccountSetting() const {
    AccountFileRead read =
        readAccountFile(installation_.paths.accountFile, CipherManager::sharedManager());
    if (read.outcome != AccountFileRead::kRead) return std::nullopt;
    return std::move(read.dictionary);
}

}  // namespace tallyra::ferryd
