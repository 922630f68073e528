// TallyraManager (ferryd): the upload worker. One pass (uploadImage) reads the
// account file and the receipt spool directory afresh, uploads each receipt
// with the printer record of its queue, and deletes each file that the
// service accepted, and no other. Called by the wait loop in main.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

    // The byte-level part of parseReceiptWithPath: the parsed value of a
    // receipt file's content, or nothing when it is not 7-bit ASCII, not
    // JSON, or nested too deeply to be handled safely.
    static std::optional<json::Value> receiptWithBytes(std::string_view bytes);

    // How the service answered an upload. Only an object without an "error"
    // member accepts the receipt; everything else keeps the file and ends the
    // pass, with `report` as the system log message.
    struct ResponseVerdict {
        enum Kind { kAccepted, kRejected, kNotObject, kNotJson };
        Kind kind = kNotJson;
        std::string report;  // empty for kAccepted
    };
    static ResponseVerdict classifyResponse(long status, std::string_view body);

private:
    Installation installation_;
};

}  // namespace tallyra
