#include "ReceiptScanner.h"

#include <simdjson.h>

#include <string>

namespace tallyra {

static_assert(ReceiptScanner::kPadding >= simdjson::SIMDJSON_PADDING);

namespace {

// 7-bit text without a backslash or a NUL byte: every string in it, if it is
// JSON, is written back by the JSON writer as it stands.
bool plain(std::string_view text) {
    unsigned bad = 0;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        bad |= (u & 0x80u) | static_cast<unsigned>(u == '\\') | static_cast<unsigned>(u == 0);
    }
    return bad == 0;
}

}  // namespace

struct ReceiptScanner::Impl {
    explicit Impl(std::size_t maxNesting) : maxNesting(maxNesting) {}

    // True when the parser can take `text` (it is plain and not too long),
    // with room for it allocated and the depth limit set.
    bool takes(std::string_view text) {
        if (text.size() > kMaxScannedBytes || !plain(text)) return false;
        if (parser.capacity() >= text.size()) return true;
        // Room for the next few kilobytes too, so that receipts of about one
        // size share one allocation.
        const std::size_t room = (text.size() / 4096 + 1) * 4096;
        return parser.allocate(room, maxNesting) == simdjson::SUCCESS;
    }

    std::size_t maxNesting;
    simdjson::dom::parser parser{kMaxScannedBytes + 4096};
    std::string answer;  // an answer with the padding the parser reads
};

ReceiptScanner::ReceiptScanner(std::size_t maxNesting)
    : impl_(std::make_unique<Impl>(maxNesting)) {}

ReceiptScanner::~ReceiptScanner() = default;

std::optional<ReceiptScanner::Receipt> ReceiptScanner::scanReceipt(std::string_view text) {
    if (!impl_->takes(text)) return std::nullopt;
    simdjson::dom::object file;
    if (impl_->parser.parse(text.data(), text.size(), false).get_object().get(file)) {
        return std::nullopt;
    }
    auto first = file.begin();
    if (first == file.end()) return std::nullopt;
    const std::string_view printerId = first.key();
    simdjson::dom::element receipt;
    simdjson::dom::element content;
    simdjson::dom::element receiptId;
    // A name given twice keeps its last value.
    for (const simdjson::dom::key_value_pair field : file) {
        if (field.key == printerId) receipt = field.value;
    }
    simdjson::dom::object members;
    if (receipt.get_object().get(members)) return std::nullopt;
    bool haveContent = false;
    bool haveReceiptId = false;
    for (const simdjson::dom::key_value_pair field : members) {
        if (field.key == "content") {
            content = field.value;
            haveContent = true;
        } else if (field.key == "receipt_id") {
            receiptId = field.value;
            haveReceiptId = true;
        }
    }
    Receipt found{printerId, {}, {}};
    if (!haveContent || !haveReceiptId || content.get_string().get(found.content) ||
        receiptId.get_string().get(found.receiptId)) {
        return std::nullopt;
    }
    return found;
}

bool ReceiptScanner::acceptsUpload(std::string_view body) {
    if (body.empty() || !impl_->takes(body)) return false;
    impl_->answer.assign(body);
    impl_->answer.append(kPadding, ' ');
    simdjson::dom::object answer;
    if (impl_->parser.parse(impl_->answer.data(), body.size(), false).get_object().get(answer)) {
        return false;
    }
    for (const simdjson::dom::key_value_pair field : answer) {
        if (field.key == "error") return false;
    }
    return true;
}

}  // namespace tallyra
