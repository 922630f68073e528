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

#include "FerrydState.h"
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

    // How the last uploadImage() ended: the receipts it uploaded, the
    // receipt files left in the spool, and for a pass that a failure ended,
    // the text of its log line (endedAt is left to the caller). main.cpp
    // records it for tallyra-status and the service manager.
    const PassRecord& lastPass() const { return lastPass_; }

    // The receipt that stops the next pass before its upload, found by the
    // pass's own listing order and rules without sending anything: its file
    // name in the spool directory and the reason the pass would log. Nothing
    // when every receipt can go to the service. tallyra-status calls it.
    struct Blocker {
        std::string file;   // empty when the pass stops before any receipt
        std::string queue;  // empty when the receipt names none
        std::string reason;
    };
    std::optional<Blocker> blockingReceipt() const;

    // The account dictionary unchanged (no defaults), or nothing when the
    // file is missing or cannot be decrypted or parsed. Logs nothing.
    std::optional<json::Value> loadCurrentAccountSetting() const;

    // Receipt files larger than this are not read (they are reported and
    // kept).
    static constexpr std::size_t kMaxReceiptBytes = kMaxReceiptFileBytes;

    // The upload request of a receipt object with a printer record; when
    // `read` is the document that `receipt` is a node of, the receipt's
    // numbers go out as they were written (else as json::compact writes
    // them).
    std::optional<HttpRequest> HTTPRequestWithReceipt(const json::Value* receipt,
                                                      const json::Value* account,
                                                      const json::Document* read = nullptr) const;

    const Installation& installation() const { return installation_; }

    // The byte-level part of reading a receipt file: the parsed document of
    // its content (each number with the text it was written with), or
    // nothing when it is not 7-bit ASCII, not one JSON value, or nested too
    // deeply to be handled safely.
    static std::optional<json::Document> receiptWithBytes(std::string_view bytes);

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
    // Ends a pass: records its outcome in lastPass_ and returns `ok`;
    // `failure`, `cause`, `file` and `queue` as PassRecord has them.
    bool endPass(bool ok, std::string error, const char* failure = "", std::string cause = {},
                 std::string file = {}, std::string queue = {});

    Installation installation_;
    PassRecord lastPass_;
};

}  // namespace tallyra::ferryd
