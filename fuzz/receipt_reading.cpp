// Feeds bytes through the receipt file reading as the upload pass does it:
// the ASCII-only JSON reading, the printer ID and receipt object taken from
// the first member, and the upload request built from it. The reading must
// take exactly the 7-bit JSON texts of at most 512 levels (decided again by
// the strict reading of StrictJson.h; numbers beyond the range of a double
// included). A request must never be made from a receipt without its two
// values; its body must be the compact JSON text of the six members, in
// their order, each with the value and JSON type of its source (the
// record's four, the receipt's two), the receipt's numbers written as the
// file wrote them, and its "Content-Length" the exact length of that body.
// The pass's fast reading (ReceiptScanner) must take a text only where the
// full reading takes it too, with the same printer ID and the same two
// values (a number receipt ID with the text the full reading keeps for it).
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
void checkScanned(std::string_view bytes, const tallyra::json::Document* document) {
    const tallyra::json::Value* parsed = document ? &document->value() : nullptr;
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
    if (!same(*content, scanned->content)) __builtin_trap();
    // A number receipt ID: the text the full reading keeps for it.
    if (scanned->receiptIdIsNumber ? document->numberText(*receiptId) != scanned->receiptId
                                   : !same(*receiptId, scanned->receiptId)) {
        __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto document = tallyra::ferryd::TallyraManager::receiptWithBytes(bytes);
    const tallyra::json::Value* parsed = document ? &document->value() : nullptr;
    checkScanned(bytes, document ? &*document : nullptr);

    bool sevenBit = true;
    for (const std::uint8_t byte : bytes) sevenBit = sevenBit && byte < 0x80;
    const tallyra::fuzz::StrictJson strict = tallyra::fuzz::readStrictJson(bytes);
    const bool readable = sevenBit && strict.valid && strict.depth <= 512;
    if ((parsed != nullptr) != readable) __builtin_trap();
    if (!parsed || !parsed->is_object() || parsed->empty()) return 0;

    const tallyra::json::Value& receipt = parsed->begin().value();
    const auto request = worker().HTTPRequestWithReceipt(&receipt, &record(), &*document);
    const bool complete =
        receipt.is_object() && receipt.contains("content") && receipt.contains("receipt_id");
    if (!complete) {
        if (request) __builtin_trap();  // never an incomplete upload
        return 0;
    }
    if (!request) __builtin_trap();
    if (request->headers.size() != 2) __builtin_trap();
    if (request->header("Content-Length") != std::to_string(request->body.size())) __builtin_trap();
    const auto sent = tallyra::json::parseDocument(request->body);
    if (!sent || !sent->value().is_object() || sent->value().size() != 6) __builtin_trap();
    const tallyra::json::Value& body = sent->value();
    // Compact, byte for byte as the JSON writer puts it, numbers as written.
    std::string rewritten;
    if (!sent->appendCompact(rewritten, body) || rewritten != request->body) __builtin_trap();

    // The six members in their order, each from its source unchanged: the
    // record's as the writer puts them, the receipt's numbers as the file
    // wrote them.
    const struct {
        const char* name;
        const tallyra::json::Value& value;
        const tallyra::json::Document* source;
    } members[] = {{"Key", record()["retailer_key"], nullptr},
                   {"RetailerId", record()["retailer_id"], nullptr},
                   {"DeviceId", record()["device_id"], nullptr},
                   {"Session", record()["device_session"], nullptr},
                   {"Content", receipt["content"], &*document},
                   {"FileName", receipt["receipt_id"], &*document}};
    auto it = body.begin();
    for (const auto& member : members) {
        if (it.key() != member.name || !same(it.value(), member.value)) __builtin_trap();
        std::string given;
        std::string written;
        if (member.source) {
            if (!member.source->appendCompact(given, member.value)) __builtin_trap();
        } else {
            given = tallyra::json::compact(member.value).value_or("?");
        }
        if (!sent->appendCompact(written, it.value()) || written != given) __builtin_trap();
        ++it;
    }
    return 0;
}
