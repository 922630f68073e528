// ReceiptScanner: the fast reading of the upload pass, over simdjson. A
// receipt file is almost always plain: 7-bit JSON without a single escape,
// one object whose first member holds "content" (Base64) as a string and
// "receipt_id" as a string or a number. For such a text the scanner hands out
// the printer ID and the two values as views, without building a value of
// the whole file; the JSON writer would put the strings out exactly as they
// stand, and a number goes out as it was written, so the pass copies them
// into the body as they are. Every other text gets nothing, and the pass
// reads it the full way (TallyraManager::receiptWithBytes), which decides
// what it is. Both readings accept the same texts: the scanner takes only a
// text that simdjson accepts, and on 7-bit text without escapes simdjson
// rejects everything that nlohmann/json rejects (and more: integers beyond
// 64 bits and numbers beyond a double, which then take the full reading).
//
// One scanner serves a whole pass: its parser keeps its buffers from one
// receipt to the next. Not for several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace tallyra {

class ReceiptScanner {
  public:
    // How many readable bytes must follow a text given to scanReceipt (their
    // values do not matter).
    static constexpr std::size_t kPadding = 64;
    // A longer text is left to the full reading, so that the scanner's
    // buffers stay small.
    static constexpr std::size_t kMaxScannedBytes = std::size_t{1} << 20;

    // Views into the scanner, valid until its next call.
    struct Receipt {
        std::string_view printerId;  // the name of the file's first member
        std::string_view content;    // the string's characters, without quotes
        // The string's characters without quotes, or the number as written.
        std::string_view receiptId;
        bool receiptIdIsNumber = false;
    };

    // `maxNesting`: the deepest nesting of arrays and objects that a text
    // may have and still be read.
    explicit ReceiptScanner(std::size_t maxNesting);
    ~ReceiptScanner();
    ReceiptScanner(const ReceiptScanner&) = delete;
    ReceiptScanner& operator=(const ReceiptScanner&) = delete;

    // The receipt of a plain receipt text, as the full reading would take it
    // (a member named twice counts with its last value, at its first place);
    // nothing when the text is not plain. `text.data()` is followed by
    // kPadding readable bytes.
    std::optional<Receipt> scanReceipt(std::string_view text);

    // True when `body` is a 7-bit JSON object without escapes (nor NUL
    // bytes) and without an "error" member: an acceptance by the rule of
    // TallyraManager::classifyResponse. False decides nothing: the full
    // classification does.
    bool acceptsUpload(std::string_view body);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tallyra
