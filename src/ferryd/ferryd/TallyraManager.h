// TallyraManager (ferryd): the upload worker. One pass (uploadImage) reads the
// account file and the receipt spool directory afresh, uploads each receipt
// with the printer record of its queue, and deletes each file that the
// service accepted, and no other. Called by the wait loop in main.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Http.h"
#include "Installation.h"
#include "Json.h"

namespace tallyra::ferryd {

class TallyraManager {
  public:
    explicit TallyraManager(Installation installation) : installation_(std::move(installation)) {}

    // One upload pass; returns when the pass has ended: true when it went
    // through every receipt, false when a failure ended it (or a removal
    // failed), so that the caller can hold back the next pass.
    bool uploadImage();

    // The account dictionary unchanged (no defaults), or nothing when the
    // file is missing or cannot be decrypted or parsed. Logs nothing.
    std::optional<json::Value> loadCurrentAccountSetting() const;

    // Receipt files larger than this are not read (they are reported and
    // kept).
    static constexpr std::size_t kMaxReceiptBytes = kMaxReceiptFileBytes;

    std::optional<HttpRequest> HTTPRequestWithReceipt(const json::Value* receipt,
                                                      const json::Value* account) const;

    const Installation& installation() const { return installation_; }

    // The byte-level part of reading a receipt file: the parsed value of its
    // content, or nothing when it is not 7-bit ASCII, not one JSON value, or
    // nested too deeply to be handled safely.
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

}  // namespace tallyra::ferryd
