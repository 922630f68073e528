// Feeds bytes through the receipt file reading as the upload pass does it:
// the ASCII-only JSON reading, the printer ID and receipt object taken from
// the first member, and the upload request built from it. A request must
// never be made from a receipt without its two values, its body must be the
// compact JSON text of the six values, and its "Content-Length" the exact
// length of that body. The pass's fast reading (ReceiptScanner) must take a
// text only where the full reading takes it too, with the same printer ID
// and the same two strings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ReceiptScanner.h"
#include "TallyraManager.h"
#include "Utf8.h"

namespace {

const tallyra::TallyraManager& worker() {
    static const tallyra::TallyraManager instance([] {
        tallyra::Installation installation;
        installation.config.deviceApiOrigin = "https://devices.example.test";
        return installation;
    }());
    return instance;
}

const tallyra::json::Value& record() {
    static const tallyra::json::Value value = {{"retailer_key", "K-1"},
                                               {"retailer_id", 42},
                                               {"device_id", "D-1"},
                                               {"device_session", nullptr}};
    return value;
}

}  // namespace

// The scanner's reading agrees with the full one wherever it reads at all.
void checkScanned(std::string_view bytes, const std::optional<tallyra::json::Value>& parsed) {
    static tallyra::ReceiptScanner scanner(512);
    std::string padded(bytes);
    padded.append(tallyra::ReceiptScanner::kPadding, '\0');
    const auto scanned = scanner.scanReceipt(std::string_view(padded.data(), bytes.size()));
    if (!scanned) return;
    if (!parsed || !parsed->is_object() || parsed->empty()) __builtin_trap();
    const auto first = parsed->begin();
    const tallyra::json::Value& receipt = first.value();
    if (first.key() != scanned->printerId || !receipt.is_object()) __builtin_trap();
    const auto content = receipt.find("content");
    const auto receiptId = receipt.find("receipt_id");
    if (content == receipt.end() || receiptId == receipt.end()) __builtin_trap();
    auto same = [](const tallyra::json::Value& value, std::string_view text) {
        return value.is_string() && value.get_ref<const std::string&>() == text;
    };
    if (!same(*content, scanned->content) || !same(*receiptId, scanned->receiptId)) {
        __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto parsed = tallyra::TallyraManager::receiptWithBytes(bytes);
    checkScanned(bytes, parsed);
    if (!parsed) return 0;
    if (!tallyra::isAscii(bytes)) __builtin_trap();  // only 7-bit text is ever read
    if (!parsed->is_object() || parsed->empty()) return 0;

    const tallyra::json::Value& receipt = parsed->begin().value();
    const auto request = worker().HTTPRequestWithReceipt(&receipt, &record());
    const bool complete =
        receipt.is_object() && receipt.contains("content") && receipt.contains("receipt_id");
    if (!complete) {
        if (request) __builtin_trap();  // never an incomplete upload
        return 0;
    }
    if (!request) __builtin_trap();
    if (request->headers.size() != 2) __builtin_trap();
    if (request->header("Content-Length") != std::to_string(request->body.size())) __builtin_trap();
    const auto body = tallyra::json::parse(request->body);
    if (!body || !body->is_object() || body->size() != 6) __builtin_trap();
    // Compact, byte for byte as the JSON writer puts it.
    if (tallyra::json::compact(*body) != request->body) __builtin_trap();
    if ((*body)["Content"] != receipt["content"] || (*body)["FileName"] != receipt["receipt_id"]) {
        __builtin_trap();  // values travel unchanged
    }
    return 0;
}
