// Feeds bytes through the receipt file reading as the upload pass does it:
// the ASCII-only JSON reading, the printer ID and receipt object taken from
// the first member, and the upload request built from it. The reading must
// take exactly the 7-bit JSON texts of at most 512 levels (decided again by
// the strict reading of StrictJson.h). A request must never be made from a
// receipt without its two values; its body must be the compact JSON text of
// the six members, in their order, each with the value and JSON type of its
// source (the record's four, the receipt's two), and its "Content-Length"
// the exact length of that body. The pass's fast reading
// (ReceiptScanner) must take a text only where the full reading takes it
// too, with the same printer ID and the same two strings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ReceiptScanner.h"
#include "StrictJson.h"
#include "TallyraManager.h"

namespace {

const tallyra::ferryd::TallyraManager& worker() {
    static const tallyra::ferryd::TallyraManager instance([] {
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

// The JSON type of a value: integer numbers are one type whether the library
// holds them signed or unsigned, and apart from floating point ones.
int jsonType(const tallyra::json::Value& v) {
    return v.is_number_integer() ? -1 : static_cast<int>(v.type());
}

// The same value with the same JSON type (the library calls 1 and 1.0 equal).
bool same(const tallyra::json::Value& a, const tallyra::json::Value& b) {
    return jsonType(a) == jsonType(b) && a == b;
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
    const auto parsed = tallyra::ferryd::TallyraManager::receiptWithBytes(bytes);
    checkScanned(bytes, parsed);

    bool sevenBit = true;
    for (const std::uint8_t byte : bytes) sevenBit = sevenBit && byte < 0x80;
    const tallyra::fuzz::StrictJson strict = tallyra::fuzz::readStrictJson(bytes);
    const bool readable = sevenBit && strict.readable() && strict.depth <= 512;
    if (parsed.has_value() != readable) __builtin_trap();
    if (!parsed || !parsed->is_object() || parsed->empty()) return 0;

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

    // The six members in their order, each from its source unchanged.
    const struct {
        const char* name;
        const tallyra::json::Value& value;
    } members[] = {{"Key", record()["retailer_key"]},   {"RetailerId", record()["retailer_id"]},
                   {"DeviceId", record()["device_id"]}, {"Session", record()["device_session"]},
                   {"Content", receipt["content"]},     {"FileName", receipt["receipt_id"]}};
    auto it = body->begin();
    for (const auto& member : members) {
        if (it.key() != member.name || !same(it.value(), member.value)) __builtin_trap();
        ++it;
    }
    return 0;
}
