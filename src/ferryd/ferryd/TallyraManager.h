// TallyraManager (ferryd): the upload worker. One pass (uploadImage) reads the
// account file and the receipt spool directory afresh, uploads each receipt
// with the printer record of its queue, and deletes each file that the
// service accepted, and no other. Called by the wait loop in main.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Http.h"
#include "Installation.h"
#include "Json.h"

namespace tallyra {

class TallyraManager {
public:
    explicit TallyraManager(Installation installation) : installation_(std::move(installation)) {}

    // One upload pass; returns when the pass has ended.
    void uploadImage();

    // The account dictionary unchanged (no defaults), or nothing when the
    // file is missing or cannot be decrypted or parsed. Logs nothing.
    std::optional<json::Value> loadCurrentAccountSetting() const;

    std::optional<std::vector<std::string>> receiptFilePaths() const;
    std::optional<json::Value> parseReceiptWithPath(const std::string& path) const;
    std::optional<HttpRequest> HTTPRequestWithReceipt(const json::Value* receipt,
                                                      const json::Value* account) const;

    const Installation& installation() const { return installation_; }

private:
    Installation installation_;
};

}  // namespace tallyra
